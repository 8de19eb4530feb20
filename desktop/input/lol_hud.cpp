#include "desktop/input/lol_hud.h"

#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "desktop/input/c_locale.h"
#include "desktop/input/lol_keybinds.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "desktop/util/strings.h"
#include "platform/json_text.h"

namespace yonu {

namespace {

using ojson = nlohmann::ordered_json;

std::string nome(ojson const& entry) {
    if (!entry.is_object()) throw std::runtime_error("entrada nao e objeto");
    auto const it = entry.find("name");
    return it == entry.end() ? std::string() : it->get<std::string>();
}

bool le_double(ojson const& section, char const* name, double& out) {
    if (!section.is_object() || !section.contains("settings")) return false;
    for (auto const& setting : section.at("settings")) {
        if (nome(setting) != name) continue;
        auto const it = setting.find("value");
        if (it != setting.end() && !it->is_string()) return false;
        auto const v = input_detail::stod_c(it == setting.end() ? std::string() : it->get<std::string>());
        if (!v) return false;
        out = *v;
        return true;
    }
    return false;
}

}  // namespace

LolHudConfig parse_hud_config(std::string const& text) {
    LolHudConfig start;
    try {
        ojson const root = yonu::platform::parse_ordered_json(text);
        if (!root.is_object() || !root.contains("files")) return start;
        ojson const* cfg = nullptr;
        for (auto const& file : root.at("files")) {
            if (nome(file) == "game.cfg") {
                cfg = &file;
                break;
            }
        }
        if (!cfg || !cfg->is_object() || !cfg->contains("sections")) return start;
        ojson const* hud = nullptr;
        for (auto const& section : cfg->at("sections")) {
            if (nome(section) == "HUD") {
                hud = &section;
                break;
            }
        }
        if (!hud) return start;
        LolHudConfig r = start;
        r.found = le_double(*hud, "GlobalScale", r.globalScale);
        le_double(*hud, "MinimapScale", r.minimapScale);
        return r;
    } catch (std::exception const& e) {
        dbg_log((std::string("[Hud] game.cfg ilegivel (") + e.what() + ")").c_str());
        return start;
    }
}

LolHudConfig load_lol_hud_config() {
    std::wstring const folder = find_league_install_dir(std::wstring());
    if (folder.empty()) {
        dbg_log("[Hud] sem pasta do LoL; escala do HUD fica no padrao");
        return LolHudConfig{};
    }
    std::string text;
    if (!read_file(wide_to_utf8(folder + L"/Config/PersistedSettings.json"), text)) {
        dbg_log("[Hud] PersistedSettings.json nao abriu; escala no padrao");
        return LolHudConfig{};
    }
    LolHudConfig r = parse_hud_config(text);
    r.source = "PersistedSettings.json";
    dbg_log(input_detail::format_c("[Hud] GlobalScale=%f MinimapScale=%f %s", r.globalScale, r.minimapScale,
                                   r.found ? "(do jogo)" : "(nao achado)")
                .c_str());
    return r;
}

}  // namespace yonu
