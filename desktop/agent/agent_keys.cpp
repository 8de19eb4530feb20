#include "desktop/agent/agent_keys.h"

#include <cstring>

namespace yonu {

namespace {

struct Nomeada {
    char const* nome;
    std::uint16_t vk;
    bool estendida;
};

constexpr Nomeada kTeclas[] = {
    {"SPACE", 0x20, false}, {"TAB", 0x09, false},      {"ESC", 0x1B, false}, {"PLUS", 0xBB, false},
    {"MINUS", 0xBD, false}, {"BACKTICK", 0xC0, false}, {"UP", 0x26, true},   {"DOWN", 0x28, true},
    {"LEFT", 0x25, true},   {"RIGHT", 0x27, true},     {"HOME", 0x24, true}, {"END", 0x23, true},
    {"PAGEUP", 0x21, true}, {"PAGEDOWN", 0x22, true},
};

std::uint16_t modificador_de(std::string const& nome) {
    if (nome == "CTRL") return 0x11;
    if (nome == "SHIFT") return 0x10;
    if (nome == "ALT") return 0x12;
    return 0;
}

bool letra_ou_digito(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "F1" .. "F24": the digits after "F" and nothing else. Anything longer
// (which could not fit the table) or outside the range names no key.
std::uint16_t funcao_de(std::string const& nome) {
    if (nome.size() < 2 || nome.size() > 3 || nome[0] != 'F') return 0;
    int n = 0;
    for (std::size_t i = 1; i < nome.size(); ++i) {
        if (nome[i] < '0' || nome[i] > '9') return 0;
        n = n * 10 + (nome[i] - '0');
    }
    if (n < 1 || n > 24) return 0;
    return static_cast<std::uint16_t>(111 + n);
}

}  // namespace

std::optional<TeclaDoAgente> tecla_do_agente(std::string const& texto) {
    TeclaDoAgente out;
    std::string nome = texto;
    if (auto const mais = texto.find('+'); mais != std::string::npos) {
        out.modificador = modificador_de(texto.substr(0, mais));
        nome = texto.substr(mais + 1);
    }
    if (nome.size() == 1 && letra_ou_digito(nome[0])) {
        char c = nome[0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        out.tecla = static_cast<unsigned char>(c);
    } else if (auto const f = funcao_de(nome); f != 0) {
        out.tecla = f;
    } else {
        for (auto const& t : kTeclas) {
            if (nome == t.nome) {
                out.tecla = t.vk;
                out.estendida = t.estendida;
                break;
            }
        }
    }
    if (out.tecla == 0) return std::nullopt;
    return out;
}

}  // namespace yonu
