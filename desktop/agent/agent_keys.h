#pragma once
// The key names of the agent's "tecla" command: an optional modifier, "+",
// and a key ("CTRL+F5", "a", "SPACE"). Names are upper case and compared
// exactly; only the first "+" separates. Pure, any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace yonu {

struct TeclaDoAgente {
    std::uint16_t modificador = 0;  // virtual key held around the press; 0 = none
    std::uint16_t tecla = 0;        // virtual-key code
    bool estendida = false;         // an extended key (arrows, navigation block)
};

// The key the text names; nullopt when the key is not in the table (the
// caller reports "Tecla desconhecida: " + text). A modifier other than
// "CTRL", "SHIFT" or "ALT" is dropped. "F" + number names F1 to F24 only.
std::optional<TeclaDoAgente> tecla_do_agente(std::string const& texto);

}  // namespace yonu
