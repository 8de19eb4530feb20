#pragma once
// The game's HUD scale and minimap scale, from its settings file (the
// "game.cfg" entry, section "HUD"), which the in-game overlay lines up with.
// No state; any thread (the shell calls it on the UI thread).
#include <string>

struct LolHudConfig {
    double globalScale = -1;   // -1 when not found
    double minimapScale = -1;  // -1 when not found
    bool found = false;        // the global scale was read
    std::string source;        // "PersistedSettings.json" when the file opened
};

namespace yonu {

// Parses the settings file's text; numbers are read with a dot whatever the
// process locale. The source stays empty.
LolHudConfig parse_hud_config(std::string const& text);
// Finds the install folder, reads and parses its settings file, logs it.
LolHudConfig load_lol_hud_config();

}  // namespace yonu
