#include "desktop/input/lol_keybinds.h"

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "desktop/util/debug_log.h"
#include "desktop/util/process.h"
#include "desktop/util/strings.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/registry.h"
#include "platform/virtual_keys.h"
#include "platform/wine_launch.h"
#include "platform/wine_path.h"

namespace yonu {

namespace {

using ojson = nlohmann::ordered_json;

struct Tecla {
    char const* event;
    char const* label;
    int32_t code;
};
constexpr Tecla kTeclas[] = {
    {"evtCastSpell1", "Q", 81}, {"evtCastSpell2", "W", 87},       {"evtCastSpell3", "E", 69},
    {"evtCastSpell4", "R", 82}, {"evtCastAvatarSpell1", "D", 68}, {"evtCastAvatarSpell2", "F", 70},
    {"evtUseItem1", "1", 49},   {"evtUseItem2", "2", 50},         {"evtUseItem3", "3", 51},
    {"evtUseItem4", "4", 52},   {"evtUseItem5", "5", 53},         {"evtUseItem6", "6", 54},
    {"evtUseItem7", "7", 55},   {"evtPlayerRecall", "B", 66},     {"evtPlayerStopPosition", "S", 83},
};
constexpr char const* kEvMouse[] = {"evtPlayerAttackOnlyClick", "evtPlayerMoveClick", "evtOnUIMouse4Pan", "evtMouse4",
                                    "evtMouse5"};
constexpr char const* kMouse[] = {"M1", "M2", "M3", "M4", "M5"};
constexpr char const* const* kRotMouse = kMouse;
constexpr char const* kSecoes[] = {"GameEvents", "HUDEvents", "ShopEvents"};

struct Nomeada {
    char const* name;
    int32_t code;
};
constexpr Nomeada kNomeadas[] = {
    {"Space", 32},     {"Esc", 27},      {"Tab", 9},         {"Return", 13},     {"Enter", 13},       {"Backspace", 8},
    {"Insert", 45},    {"Delete", 46},   {"Home", 36},       {"End", 35},        {"Page Up", 33},     {"Page Down", 34},
    {"Caps Lock", 20}, {"Up Arrow", 38}, {"Down Arrow", 40}, {"Left Arrow", 37}, {"Right Arrow", 39}, {"Num/", 111},
    {"Num*", 106},     {"Num-", 109},    {"Num+", 107},      {"Num.", 110},
};

constexpr wchar_t const* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Riot Game league_of_legends.live";

std::wstring join(std::wstring const& a, std::wstring const& b) { return a + L"/" + b; }

std::string narrow(std::wstring const& w) { return wide_to_utf8(w); }

bool tem_o_jogo(std::wstring const& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    auto const st = std::filesystem::symlink_status(narrow(join(join(folder, L"Game"), L"League of Legends.exe")), ec);
    return !ec && std::filesystem::exists(st);
}

std::string trim(std::string const& s) {
    auto const blank = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

int32_t indice_da_tecla(Keybinds& kb, bool mouse, int32_t code, std::string const& label) {
    for (std::size_t i = 0; i < kb.keys.size(); ++i)
        if (kb.keys[i].mouse == mouse && kb.keys[i].code == code) return static_cast<int32_t>(i);
    kb.keys.push_back(KeyDef{mouse, code, label});
    return static_cast<int32_t>(kb.keys.size() - 1);
}

// The folder part of a path (before its last "/" or "\"); nullopt without one.
std::optional<std::wstring> pasta_de(std::wstring const& path) {
    auto const cut = path.find_last_of(L"/\\");
    if (cut == std::wstring::npos) return std::nullopt;
    return path.substr(0, cut);
}

// A setting file's text value: the members the reader needs are objects with
// text members; anything else makes the file unreadable.
std::string texto(ojson const& entry, char const* member) {
    if (!entry.is_object()) throw std::runtime_error(std::string("entrada sem objeto ao ler \"") + member + "\"");
    auto const it = entry.find(member);
    if (it == entry.end()) return {};
    return it->get<std::string>();
}

ojson const& lista(ojson const& parent, char const* member) {
    if (!parent.is_object()) throw std::runtime_error(std::string("entrada sem objeto ao ler \"") + member + "\"");
    ojson const& list = parent.at(member);
    if (!list.is_array() && !list.is_object()) throw std::runtime_error(std::string("\"") + member + "\" nao e lista");
    return list;
}

// Regular files only, without waiting: a FIFO put in the game's or the
// prefix's place of a settings file must not hold the caller.
std::optional<std::string> read_bytes(std::string const& path) {
    std::string text;
    if (platform::read_whole_file(path, text) != platform::ReadResult::Ok) return std::nullopt;
    return text;
}
std::optional<std::string> read_bytes(std::wstring const& path) { return read_bytes(narrow(path)); }

// The Wine prefixes the game may be installed in, without a running client
// to tell: ours (WINEPREFIX, else ~/.wine), ~/.wine, and the one that holds
// the folder the user chose before. Only folders laid out as a prefix count.
std::vector<std::string> prefixos_do_usuario(std::wstring const& preferred) {
    std::vector<std::string> found;
    auto add = [&](std::string const& prefix) {
        std::error_code ec;
        if (prefix.empty() || !std::filesystem::is_directory(prefix + "/drive_c", ec)) return;
        for (auto const& p : found)
            if (p == prefix || std::filesystem::equivalent(p, prefix, ec)) return;
        found.push_back(prefix);
    };
    add(platform::wine_prefix_of_this_process());
    if (char const* home = std::getenv("HOME"); home && *home == '/') add(std::string(home) + "/.wine");
    if (!preferred.empty()) add(platform::wine_prefix_holding(narrow(detail::sem_barra_final(preferred))));
    return found;
}

// A Windows path the game's programs wrote, as the folder it names here.
std::wstring pasta_no_prefixo(std::string const& prefix, std::wstring const& windows_path) {
    std::string const unix_path = platform::wine_unix_path_in(prefix, narrow(windows_path));
    return unix_path.empty() ? std::wstring() : detail::sem_barra_final(utf8_to_wide(unix_path));
}

// Candidate b: the Riot product settings file in the prefix's %ProgramData%
// (C:\ProgramData), holding a Windows path.
std::wstring candidato_do_yaml(std::string const& prefix) {
    std::string const path = platform::wine_unix_path_in(
        prefix,
        "C:\\ProgramData\\Riot Games\\Metadata\\league_of_legends.live\\league_of_legends.live.product_settings.yaml");
    if (path.empty()) return {};
    auto const text = read_bytes(path);
    if (!text) return {};
    std::istringstream f(*text);
    std::string const key = "product_install_full_path:";
    std::string line;
    while (std::getline(f, line)) {
        auto const at = line.find(key);
        if (at == std::string::npos) continue;
        std::string v = line.substr(at + key.size());
        auto const front = v.find_first_not_of("\t \"'");
        v = front == std::string::npos ? std::string() : v.substr(front);
        auto const back = v.find_last_not_of("\t\r \"'");
        v = back == std::string::npos ? std::string() : v.substr(0, back + 1);
        if (v.empty()) return {};
        return pasta_no_prefixo(prefix, utf8_to_wide(v));
    }
    return {};
}

// Candidate c: the uninstall entry in the prefix's registry, the user's hive
// first.
std::wstring candidato_do_registro(std::string const& prefix) {
    for (auto hive : {platform::RegistryHive::current_user, platform::RegistryHive::local_machine}) {
        if (auto v = platform::read_registry_string(prefix, hive, kUninstallKey, L"InstallLocation", 1040))
            return pasta_no_prefixo(prefix, *v);
    }
    return {};
}

}  // namespace

int32_t Keybinds::index_for_vk(unsigned vk) const {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!keys[i].mouse && static_cast<unsigned>(keys[i].code) == vk) return static_cast<int32_t>(i);
    return -1;
}

int32_t Keybinds::index_for_mouse(int button) const {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].mouse && keys[i].code == button) return static_cast<int32_t>(i);
    return -1;
}

std::wstring detail::sem_barra_final(std::wstring folder) {
    for (auto& c : folder)
        if (c == L'\\') c = L'/';
    while (!folder.empty() && (folder.back() == L'/' || folder.back() == L' ')) folder.pop_back();
    return folder;
}

std::wstring find_league_install_dir_running() {
    // Only this user's client or game chooses the folder: another account
    // could run a program of that name from a folder of its own making.
    auto clients = find_own_processes_by_name(L"LeagueClientUx.exe");
    if (!clients.empty()) {
        if (auto folder = pasta_de(get_process_image_path(clients.front().pid))) return *folder;
    } else {
        auto games = find_own_processes_by_name(L"League of Legends.exe");
        if (!games.empty()) {
            auto game_folder = pasta_de(get_process_image_path(games.front().pid));
            if (!game_folder) return {};
            return pasta_de(*game_folder).value_or(std::wstring());
        }
    }
    return {};
}

std::wstring find_league_install_dir(std::wstring const& preferred) {
    std::wstring running = find_league_install_dir_running();
    if (!running.empty()) return running;
    std::vector<std::wstring> candidates{detail::sem_barra_final(preferred)};
    std::vector<std::string> const prefixes = prefixos_do_usuario(preferred);
    for (auto const& prefix : prefixes) candidates.push_back(candidato_do_yaml(prefix));
    for (auto const& prefix : prefixes) candidates.push_back(candidato_do_registro(prefix));
    for (auto const& c : candidates)
        if (tem_o_jogo(c)) return c;
    return {};
}

std::wstring league_install_dir_from_pick(std::wstring const& picked) {
    std::wstring const base = detail::sem_barra_final(picked);
    std::wstring const parent = pasta_de(base).value_or(std::wstring());
    std::wstring const candidates[] = {base, parent, join(base, L"League of Legends"),
                                       join(join(base, L"Riot Games"), L"League of Legends")};
    for (auto const& c : candidates)
        if (tem_o_jogo(c)) return c;
    return {};
}

Keybinds default_keybinds() {
    Keybinds kb;
    kb.source = "padrao";
    for (auto const& t : kTeclas) kb.binds.push_back(Bind{t.event, 0, indice_da_tecla(kb, false, t.code, t.label)});
    for (int b = 1; b <= 5; ++b)
        kb.binds.push_back(Bind{kEvMouse[b - 1], 0, indice_da_tecla(kb, true, b, kMouse[b - 1])});
    return kb;
}

void detail::le_bind(Keybinds& kb, std::string const& event, std::string const& value) {
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::string const part = trim(value.substr(start, comma - start));
        start = comma + 1;
        if (part.empty()) continue;

        std::vector<std::string> tokens;
        for (std::size_t pos = 0;;) {
            auto const open = part.find('[', pos);
            if (open == std::string::npos) break;
            auto const close = part.find(']', open + 1);
            if (close == std::string::npos) break;
            tokens.push_back(part.substr(open + 1, close - open - 1));
            pos = close + 1;
        }
        if (tokens.empty()) continue;

        int32_t mods = 0;
        bool unbound = false;
        std::string name;
        for (auto const& t : tokens) {
            if (t == "Ctrl") {
                mods |= 1;
            } else if (t == "Alt") {
                mods |= 2;
            } else if (t == "Shift") {
                mods |= 4;
            } else if (t == "<Unbound>") {
                unbound = true;
            } else {
                name = t;
            }
        }
        if (unbound || name.empty()) continue;

        if (name.size() == 8 && name.rfind("Button ", 0) == 0) {
            char const n = name[7];
            if (n < '1' || n > '5') {
                dbg_log(("[Binds] botao desconhecido: " + name).c_str());
                continue;
            }
            int const button = n - '0';
            kb.binds.push_back(Bind{event, mods, indice_da_tecla(kb, true, button, kRotMouse[button - 1])});
            continue;
        }

        int32_t code = 0;
        for (auto const& row : kNomeadas)
            if (name == row.name) code = row.code;
        if (code == 0 && name.size() > 1 && name[0] == 'F') {
            int const f = std::atoi(name.c_str() + 1);
            if (f >= 1 && f <= 12) code = 111 + f;
        }
        if (code == 0 && name.size() == 4 && name.rfind("Num", 0) == 0 && name[3] >= '0' && name[3] <= '9')
            code = 96 + (name[3] - '0');
        if (code == 0 && name.size() == 1) {
            char const c = name[0];
            if (c >= 'a' && c <= 'z') {
                code = c - 32;
            } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
                code = static_cast<unsigned char>(c);
            } else {
                int const scan = platform::vk_key_scan(static_cast<unsigned char>(c));
                if (scan != -1 && (scan & 0xFF) != 0) code = scan & 0xFF;
            }
        }
        if (code == 0) {
            dbg_log(("[Binds] nome de tecla nao mapeado: " + name).c_str());
            continue;
        }
        std::string label = name;
        if (label.size() == 1 && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 32);
        kb.binds.push_back(Bind{event, mods, indice_da_tecla(kb, false, code, label)});
    }
}

Keybinds parse_persisted_settings(std::string const& text) {
    Keybinds kb;
    try {
        ojson const root = yonu::platform::parse_ordered_json(text);
        ojson const* input = nullptr;
        for (auto const& file : lista(root, "files")) {
            if (texto(file, "name") == "Input.ini") {
                input = &file;
                break;
            }
        }
        if (!input) throw std::runtime_error("sem Input.ini");
        for (auto const& section : lista(*input, "sections")) {
            std::string const name = texto(section, "name");
            bool wanted = false;
            for (auto const* s : kSecoes) wanted = wanted || name == s;
            if (!wanted) continue;
            for (auto const& setting : lista(section, "settings")) {
                std::string const action = texto(setting, "name");
                std::string const value = trim(texto(setting, "value"));
                if (!action.empty() && !value.empty()) detail::le_bind(kb, action, value);
            }
        }
    } catch (std::exception const& e) {
        dbg_log((std::string("[Binds] PersistedSettings.json ilegivel (") + e.what() + ")").c_str());
        return Keybinds{};
    }
    if (kb.keys.empty()) {
        dbg_log("[Binds] nenhuma bind lida do arquivo");
        return Keybinds{};
    }
    kb.fromConfig = true;
    return kb;
}

Keybinds load_lol_keybinds(std::wstring const& folder) {
    if (folder.empty()) {
        dbg_log("[Binds] sem pasta do LoL; usando padrao");
        return default_keybinds();
    }
    auto const bytes = read_bytes(join(join(folder, L"Config"), L"PersistedSettings.json"));
    if (!bytes) {
        dbg_log("[Binds] PersistedSettings.json nao abriu; usando padrao");
        return default_keybinds();
    }
    Keybinds kb = parse_persisted_settings(*bytes);
    if (!kb.fromConfig) return default_keybinds();
    kb.source = "PersistedSettings.json";
    dbg_log(("[Binds] " + std::to_string(kb.binds.size()) + " binds, " + std::to_string(kb.keys.size()) +
             " teclas fisicas lidas do LoL")
                .c_str());
    return kb;
}

Keybinds load_lol_keybinds() { return load_lol_keybinds(find_league_install_dir(std::wstring())); }

}  // namespace yonu
