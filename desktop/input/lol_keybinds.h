#pragma once
// The game's install folder and the player's key bindings, read from the
// game's own settings ("Config/PersistedSettings.json", its "Input.ini"
// sections), so that key capture records only the keys the player really
// uses, each labelled as the player knows it.
//
// Folders are UTF-16 text; on this system a folder separator is "/", and a
// "\" the user or a file gives is read as one. Every function keeps no state
// and may run on any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace yonu {

// One physical key.
struct KeyDef {
    bool mouse = false;  // a mouse button rather than a keyboard key
    int32_t code = 0;    // Windows virtual-key code, or mouse button 1 to 5
    std::string label;   // "Q", "Space", "M1"
};

// One game action on one key combination.
struct Bind {
    std::string event;  // "evtCastSpell1"
    int32_t mods = 0;   // Ctrl 1, Alt 2, Shift 4
    int32_t key = 0;    // index into Keybinds::keys
};

struct Keybinds {
    std::vector<KeyDef> keys;  // a key's position is its key index
    std::vector<Bind> binds;
    bool fromConfig = false;  // read from the game's settings file
    std::string source;       // "padrao", "PersistedSettings.json" or empty

    // Index of the first keyboard key with that code, else -1.
    int32_t index_for_vk(unsigned vk) const;
    // Index of the first mouse key with that button, else -1.
    int32_t index_for_mouse(int button) const;
};

// The install folder of the League client or game running now, else empty.
std::wstring find_league_install_dir_running();
// The install folder: the running one, else the first of the preferred
// folder, the Riot product settings file and the uninstall registry entry
// that holds the game; empty when none does.
std::wstring find_league_install_dir(std::wstring const& preferred);
// The install folder a folder picked by the user leads to, else empty.
std::wstring league_install_dir_from_pick(std::wstring const& picked);

Keybinds default_keybinds();
// Bindings read from the settings file's text; an empty result (fromConfig
// false) when nothing could be read.
Keybinds parse_persisted_settings(std::string const& text);
// The bindings of the game in `folder` (may be empty), else the defaults.
Keybinds load_lol_keybinds(std::wstring const& folder);
Keybinds load_lol_keybinds();

namespace detail {
// Folder clean-up: "\" becomes "/", trailing "/" and blanks go.
std::wstring sem_barra_final(std::wstring folder);
// Parses one bind value into `kb` (exposed for tests).
void le_bind(Keybinds& kb, std::string const& event, std::string const& value);
}  // namespace detail

}  // namespace yonu
