// The configuration store and the file format of config.json.
//
// Threads: none; created, loaded, changed and saved on the UI thread only.
#include "desktop/core/config_manager.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "platform/files.h"
#include "platform/json_text.h"

namespace yonu {
namespace {

using json = nlohmann::json;

constexpr char const* kCategories[] = {"champ_select", "minimap", "jungle", "kill_death", "ward",
                                       "objectives",   "build",   "role",   "tips",       "mental"};

void log_line(std::string const& text) { dbg_log(text.c_str()); }

[[noreturn]] void refuse(json const& j, char const* wanted) {
    throw json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + j.type_name(), &j);
}

// A JSON number (or bool, counted as 0 / 1) to a 64-bit integer: fractions cut
// toward zero, values beyond the range held at its ends. Anything else is
// refused with the library's type error.
std::int64_t number_to_i64(json const& j, bool accept_bool) {
    switch (j.type()) {
        case json::value_t::number_integer:
            return j.get<std::int64_t>();
        case json::value_t::number_unsigned: {
            auto const u = j.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(u);
        }
        case json::value_t::number_float: {
            double const d = j.get<double>();
            if (std::isnan(d)) return 0;
            if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
            if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(std::trunc(d));
        }
        case json::value_t::boolean:
            if (accept_bool) return j.get<bool>() ? 1 : 0;
            refuse(j, "number");
        default:
            refuse(j, "number");
    }
}

std::int32_t to_i32(std::int64_t v) {
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

float to_float(double d) {
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Strict readers: any other type (null included) throws the library's error.
void strict_bool(json const& o, char const* key, bool& out) {
    if (auto it = o.find(key); it != o.end()) out = it->get<bool>();
}
void strict_string(json const& o, char const* key, std::string& out) {
    if (auto it = o.find(key); it != o.end()) out = it->get<std::string>();
}
void strict_i32(json const& o, char const* key, std::int32_t& out) {
    if (auto it = o.find(key); it != o.end()) out = to_i32(number_to_i64(*it, true));
}
void strict_i64_no_bool(json const& o, char const* key, std::int64_t& out) {
    if (auto it = o.find(key); it != o.end()) out = number_to_i64(*it, false);
}

// Lenient readers: another type leaves the value as it is.
void lenient_bool(json const& o, char const* key, bool& out) {
    if (auto it = o.find(key); it != o.end() && it->is_boolean()) out = it->get<bool>();
}
void lenient_string(json const& o, char const* key, std::string& out) {
    if (auto it = o.find(key); it != o.end() && it->is_string()) out = it->get<std::string>();
}
void merge_bool_map(json const& v, std::unordered_map<std::string, bool>& out) {
    if (!v.is_object()) return;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->is_boolean()) out[it.key()] = it->get<bool>();
}

// The 18 members of "recording", in the record's order. `from_file` selects
// the file's reading of "captureVoice" (with the rule for older files)
// over the page's.
void read_recording(json const& r, RecordingConfig& rec, bool from_file) {
    strict_bool(r, "enabled", rec.enabled);
    strict_string(r, "outputDir", rec.outputDir);
    strict_string(r, "encoder", rec.encoder);
    strict_string(r, "qualityPreset", rec.qualityPreset);
    strict_string(r, "resolution", rec.resolution);
    strict_i32(r, "bitrateKbps", rec.bitrateKbps);
    strict_i32(r, "fps", rec.fps);
    strict_i64_no_bool(r, "maxStorageBytes", rec.maxStorageBytes);
    strict_bool(r, "watermarkEnabled", rec.watermarkEnabled);
    strict_bool(r, "autoClip", rec.autoClip);
    strict_string(r, "autoShare", rec.autoShare);
    strict_bool(r, "captureMic", rec.captureMic);
    lenient_string(r, "micDeviceId", rec.micDeviceId);
    strict_bool(r, "captureDiscord", rec.captureDiscord);
    lenient_bool(r, "captureVoice", rec.captureVoice);
    if (from_file) {
        auto it = r.find("captureVoice");
        bool const usable = it != r.end() && it->is_boolean();
        if (!usable && rec.captureDiscord) {
            rec.captureVoice = true;
            log_line("[Config] captureVoice ausente com Discord ligado: ligando a voz do LoL junto (config antigo)");
        }
    }
    lenient_string(r, "voiceProcess", rec.voiceProcess);
    strict_bool(r, "captureCoach", rec.captureCoach);
    strict_bool(r, "multitrackAudio", rec.multitrackAudio);
}

int clamp_volume(json const& v) { return std::clamp(to_i32(number_to_i64(v, true)), 0, 100); }

json recording_obj(RecordingConfig const& rec) {
    json r = json::object();
    r["enabled"] = rec.enabled;
    r["outputDir"] = rec.outputDir;
    r["encoder"] = rec.encoder;
    r["qualityPreset"] = rec.qualityPreset;
    r["resolution"] = rec.resolution;
    r["bitrateKbps"] = rec.bitrateKbps;
    r["fps"] = rec.fps;
    r["maxStorageBytes"] = rec.maxStorageBytes;
    r["watermarkEnabled"] = rec.watermarkEnabled;
    r["autoClip"] = rec.autoClip;
    r["autoShare"] = rec.autoShare;
    r["captureMic"] = rec.captureMic;
    r["micDeviceId"] = rec.micDeviceId;
    r["captureDiscord"] = rec.captureDiscord;
    r["captureVoice"] = rec.captureVoice;
    r["voiceProcess"] = rec.voiceProcess;
    r["captureCoach"] = rec.captureCoach;
    r["multitrackAudio"] = rec.multitrackAudio;
    return r;
}

json coach_obj(CoachConfig const& c) {
    json o = json::object();
    o["enabled"] = c.enabled;
    o["voice"] = c.voice;
    o["volume"] = c.volume;
    json cats = json::object();
    for (auto const& [name, on] : c.categories) cats[name] = on;
    o["categories"] = std::move(cats);
    return o;
}

// Texts reach the file as they are; a byte that is not UTF-8 (it can only
// come from outside input) is written as U+FFFD instead of failing the save.
std::string dump(json const& j, int indent) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

json parse_strict(std::string const& text) { return yonu::platform::parse_json(text); }

}  // namespace

CoachConfig::CoachConfig() : enabled(true), voice("yonu"), volume(80) {
    for (auto const* name : kCategories) categories[name] = true;
}

void apply_assistant_json(AssistantConfig& a, json const& j) {
    if (!j.is_object()) return;
    lenient_bool(j, "autoApplyRunes", a.autoApplyRunes);
    lenient_bool(j, "autoApplySpells", a.autoApplySpells);
    auto it = j.find("overlay");
    if (it == j.end() || !it->is_object()) return;
    lenient_bool(*it, "enabled", a.overlayEnabled);
    lenient_string(*it, "position", a.overlayPosition);
    if (auto el = it->find("elements"); el != it->end()) merge_bool_map(*el, a.overlayElements);
}

json assistant_to_json_obj(AssistantConfig const& a) {
    json o = json::object();
    o["autoApplyRunes"] = a.autoApplyRunes;
    o["autoApplySpells"] = a.autoApplySpells;
    json overlay = json::object();
    overlay["enabled"] = a.overlayEnabled;
    overlay["position"] = a.overlayPosition;
    json elements = json::object();
    for (auto const& [name, on] : a.overlayElements) elements[name] = on;
    overlay["elements"] = std::move(elements);
    o["overlay"] = std::move(overlay);
    return o;
}

ConfigManager::ConfigManager() {
    std::string const dir = yonu::appdata_dir();
    ensure_dir(dir);
    if (!dir.empty()) configPath = dir + "/config.json";
    recording.outputDir = default_output_dir();
}

std::string ConfigManager::appdata_dir() { return yonu::appdata_dir(); }

std::string ConfigManager::default_output_dir() const {
    std::string const dir = yonu::appdata_dir();
    return dir.empty() ? std::string() : dir + "/recordings";
}

bool ConfigManager::load() {
    std::string text;
    if (configPath.empty() || !read_file(configPath, text)) return false;
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

    try {
        json const root = parse_strict(text);
        if (!root.is_object()) {
            // Nothing of ours in it; keep it aside all the same before it is replaced.
            backup_before_save_ = true;
            unreadable_text_ = text;
            return true;
        }

        lenient_string(root, "authToken", authToken);

        if (auto it = root.find("recording"); it != root.end() && it->is_object()) read_recording(*it, recording, true);

        if (auto it = root.find("coach"); it != root.end() && it->is_object()) {
            json const& c = *it;
            strict_bool(c, "enabled", coach.enabled);
            if (auto v = c.find("voice"); v != c.end() && v->is_string()) {
                coach.voice = v->get<std::string>();
                log_line("[Yonu] coach.voice loaded from disk: " + coach.voice);
            }
            if (auto v = c.find("volume"); v != c.end() && v->is_number()) coach.volume = clamp_volume(*v);
            if (auto v = c.find("categories"); v != c.end()) merge_bool_map(*v, coach.categories);
        }

        if (auto it = root.find("assistant"); it != root.end()) apply_assistant_json(assistant, *it);

        if (auto it = root.find("windows"); it != root.end() && it->is_object()) {
            for (auto w = it->begin(); w != it->end(); ++w) {
                if (!w->is_object()) continue;
                auto int_of = [&](char const* key) {
                    auto v = w->find(key);
                    return v != w->end() && v->is_number() ? to_i32(number_to_i64(*v, false)) : 0;
                };
                WindowState ws;
                ws.x = int_of("x");
                ws.y = int_of("y");
                ws.w = int_of("w");
                ws.h = int_of("h");
                auto m = w->find("maximized");
                ws.maximized = m != w->end() && m->is_boolean() && m->get<bool>();
                auto s = w->find("scale");
                ws.scale = s != w->end() && s->is_number() ? to_float(s->get<double>()) : 0.0f;
                if (ws.w > 0 && ws.h > 0) windows[w.key()] = ws;
            }
        }

        lenient_bool(root, "trayHintSeen", trayHintSeen);
        lenient_string(root, "collectorCommand", collectorCommand);
        lenient_string(root, "lolInstallDir", lolInstallDir);

        if (auto it = root.find("agente"); it != root.end() && it->is_object()) {
            lenient_string(*it, "deviceId", agenteDeviceId);
            lenient_string(*it, "token", agenteToken);
        }
    } catch (json::exception const& e) {
        // The reader's message quotes the text around the fault, which may be
        // the token: only the kind of error and where it is go to the log.
        std::string what = e.what();
        std::string line = "[Yonu] Erro ao ler config.json: " + what.substr(0, what.find(']') + 1);
        if (auto const* parse = dynamic_cast<json::parse_error const*>(&e))
            line += " at byte " + std::to_string(parse->byte);
        log_line(line);
        // The file holds settings we could not take in; the next save keeps a
        // copy of it before replacing it, so nothing the user had is lost.
        backup_before_save_ = true;
        unreadable_text_ = text;
        return false;
    }
    return true;
}

std::string ConfigManager::to_file_text() const {
    json doc = json::object();
    doc["authToken"] = authToken;
    if (!run_output_dir_.empty() && recording.outputDir == run_output_dir_) {
        // The folder in use stands in for this run only: the file keeps the user's.
        RecordingConfig kept = recording;
        kept.outputDir = configured_output_dir_;
        doc["recording"] = recording_obj(kept);
    } else {
        doc["recording"] = recording_obj(recording);
    }
    doc["coach"] = coach_obj(coach);
    doc["assistant"] = assistant_to_json_obj(assistant);
    json wins = json::object();
    for (auto const& [name, ws] : windows) {
        json w = json::object();
        w["x"] = ws.x;
        w["y"] = ws.y;
        w["w"] = ws.w;
        w["h"] = ws.h;
        w["maximized"] = ws.maximized;
        w["scale"] = static_cast<double>(ws.scale);
        wins[name] = std::move(w);
    }
    doc["windows"] = std::move(wins);
    doc["trayHintSeen"] = trayHintSeen;
    if (!collectorCommand.empty()) doc["collectorCommand"] = collectorCommand;
    if (!lolInstallDir.empty()) doc["lolInstallDir"] = lolInstallDir;
    if (!agenteDeviceId.empty()) {
        json ag = json::object();
        ag["deviceId"] = agenteDeviceId;
        if (!agenteToken.empty()) ag["token"] = agenteToken;
        doc["agente"] = std::move(ag);
    }
    return dump(doc, 2);
}

void ConfigManager::use_output_dir_for_this_run(std::string const& in_use) {
    if (in_use == recording.outputDir) return;
    configured_output_dir_ = recording.outputDir;
    run_output_dir_ = in_use;
    recording.outputDir = in_use;
}

std::string ConfigManager::output_dir_kept_for_next_start() const {
    if (run_output_dir_.empty() || recording.outputDir != run_output_dir_) return {};
    // The configured folder reached through a link is the one in use, not
    // one kept for later: the two are compared as folders, links resolved.
    std::error_code ec;
    if (std::filesystem::equivalent(std::filesystem::path(configured_output_dir_),
                                    std::filesystem::path(run_output_dir_), ec))
        return {};
    return configured_output_dir_;
}

void ConfigManager::forget_output_dir_for_this_run() {
    configured_output_dir_.clear();
    run_output_dir_.clear();
}

bool ConfigManager::save() {
    if (configPath.empty()) {
        log_line("[Yonu] Erro ao gravar config.json em " + configPath);
        return false;
    }
    auto const cut = configPath.find_last_of("/\\");
    if (cut != std::string::npos && cut > 0) ensure_dir(configPath.substr(0, cut));

    if (backup_before_save_) {
        std::string current;
        if (!read_file(configPath, current)) current = unreadable_text_;
        std::string const bak = configPath + ".bak";
        if (!platform::write_direct(bak, current, 0600) || !platform::set_file_mode(bak, 0600)) {
            // Replacing the file without its copy would lose what the user had.
            log_line("[Yonu] Erro ao gravar config.json em " + configPath + " (copia .bak falhou)");
            return false;
        }
        backup_before_save_ = false;
        unreadable_text_.clear();
    }

    // The file holds the auth token: never readable by others, also when an
    // older file was created with wider rights.
    int const mode = platform::file_mode(configPath);
    if (mode >= 0 && (mode & 077) != 0) platform::set_file_mode(configPath, static_cast<mode_t>(mode & 0700));

    bool const ok = write_file_atomic(configPath, to_file_text());
    if (!ok) {
        log_line("[Yonu] Erro ao gravar config.json em " + configPath);
        return false;
    }
    int const after = platform::file_mode(configPath);
    if (after >= 0 && (after & 077) != 0) platform::set_file_mode(configPath, static_cast<mode_t>(after & 0700));
    return true;
}

bool ConfigManager::set_auth_token(std::string const& token) {
    if (token == authToken) return true;
    authToken = token;
    return save();
}

bool ConfigManager::set_agent_device_id(std::string const& id) {
    if (id == agenteDeviceId) return true;
    agenteDeviceId = id;
    return save();
}

bool ConfigManager::set_agent_token(std::string const& token) {
    if (token == agenteToken) return true;
    agenteToken = token;
    return save();
}

bool ConfigManager::set_lol_install_dir(std::string const& dir) {
    if (dir == lolInstallDir) return true;
    lolInstallDir = dir;
    return save();
}

bool ConfigManager::set_tray_hint_seen(bool seen) {
    if (seen == trayHintSeen) return true;
    trayHintSeen = seen;
    return save();
}

bool ConfigManager::set_window_state(std::string const& name, WindowState const& state) {
    if (state.w < 1 || state.h < 1) return false;
    if (auto it = windows.find(name); it != windows.end()) {
        auto const& cur = it->second;
        if (cur.x == state.x && cur.y == state.y && cur.w == state.w && cur.h == state.h &&
            cur.maximized == state.maximized && cur.scale == state.scale)
            return true;
    }
    windows[name] = state;
    return save();
}

bool ConfigManager::window_state(std::string const& name, WindowState& out) const {
    auto it = windows.find(name);
    if (it == windows.end() || it->second.w <= 0 || it->second.h <= 0) return false;
    out = it->second;
    return true;
}

std::string ConfigManager::recording_to_json() const { return dump(recording_obj(recording), -1); }

std::string ConfigManager::coach_to_json() const { return dump(coach_obj(coach), -1); }

std::string ConfigManager::assistant_to_json() const { return dump(assistant_to_json_obj(assistant), -1); }

bool ConfigManager::update_recording_from_json(std::string const& json_text) {
    try {
        json const root = parse_strict(json_text);
        if (!root.is_object()) return true;
        // A bad value part way through must not leave the fields before it
        // applied: the copy is taken only when every field was read.
        RecordingConfig next = recording;
        read_recording(root, next, false);
        recording = std::move(next);
    } catch (json::exception const& e) {
        log_line(std::string("[Yonu] Erro ao parsear recording JSON: ") + e.what());
        return false;
    }
    return true;
}

bool ConfigManager::update_coach_from_json(std::string const& json_text) {
    try {
        json const root = parse_strict(json_text);
        if (!root.is_object()) return true;
        CoachConfig next = coach;
        strict_bool(root, "enabled", next.enabled);
        if (auto v = root.find("voice"); v != root.end() && v->is_string()) {
            std::string const voice = v->get<std::string>();
            log_line("[Yonu] coach.voice update: " + coach.voice + " -> " + voice);
            next.voice = voice;
        }
        if (auto v = root.find("volume"); v != root.end() && v->is_number()) next.volume = clamp_volume(*v);
        if (auto v = root.find("categories"); v != root.end()) merge_bool_map(*v, next.categories);
        coach = std::move(next);
    } catch (json::exception const& e) {
        log_line(std::string("[Yonu] Erro ao parsear coach JSON: ") + e.what());
        return false;
    }
    return true;
}

bool ConfigManager::update_assistant_from_json(std::string const& json_text) {
    json root;
    try {
        root = parse_strict(json_text);
    } catch (json::exception const& e) {
        log_line(std::string("[Yonu] Erro ao parsear assistant JSON: ") + e.what());
        return false;
    }
    apply_assistant_json(assistant, root);
    return true;
}

std::int64_t ConfigManager::get_storage_usage() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(recording.outputDir, ec);
    if (ec) return 0;
    std::int64_t total = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (it->is_directory(e2)) continue;
        auto const size = it->file_size(e2);
        if (!e2) total += static_cast<std::int64_t>(size);
    }
    return total;
}

}  // namespace yonu
