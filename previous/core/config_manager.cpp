// The earlier build's settings in config.json.
//
// Threads: none; UI thread only.
#include "previous/core/config_manager.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/system_info.h"

namespace yonu::previous {
namespace {

using json = nlohmann::json;

void log_line(std::string const& text) { dbg_log(text.c_str()); }

template <class T>
void take(json const& o, char const* key, T& out) {
    auto it = o.find(key);
    if (it == o.end()) return;
    if constexpr (std::is_same_v<T, bool>) {
        if (it->is_boolean()) out = it->get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (it->is_string()) out = it->get<std::string>();
    } else {
        if (it->is_number_integer())
            out = it->get<T>();
        else if (it->is_number_float())
            out = static_cast<T>(it->get<double>());
    }
}

void read_recording(json const& r, RecordingConfig& rec) {
    if (!r.is_object()) return;
    take(r, "enabled", rec.enabled);
    take(r, "outputDir", rec.outputDir);
    take(r, "encoder", rec.encoder);
    take(r, "qualityPreset", rec.qualityPreset);
    take(r, "resolution", rec.resolution);
    take(r, "bitrateKbps", rec.bitrateKbps);
    take(r, "fps", rec.fps);
    take(r, "maxStorageBytes", rec.maxStorageBytes);
    take(r, "watermarkEnabled", rec.watermarkEnabled);
    take(r, "autoClip", rec.autoClip);
    take(r, "autoShare", rec.autoShare);
}

void write_recording(RecordingConfig const& rec, json& r) {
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
}

std::string dump(json const& j, int indent) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

}  // namespace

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
    json root;
    try {
        root = yonu::platform::parse_json(text);
    } catch (json::parse_error const& e) {
        // The reader's message may quote the token: only the place goes to the log.
        log_line("[Yonu] Erro ao ler config.json: parse error at byte " + std::to_string(e.byte));
        return false;
    }
    if (!root.is_object()) {
        log_line("[Yonu] Erro ao ler config.json: not an object");
        return false;
    }
    take(root, "authToken", authToken);
    if (auto it = root.find("recording"); it != root.end()) read_recording(*it, recording);
    return true;
}

std::string ConfigManager::to_file_text(json const& existing) const {
    json doc = existing.is_object() ? existing : json::object();
    doc["authToken"] = authToken;
    json& rec = doc["recording"];
    if (!rec.is_object()) rec = json::object();
    write_recording(recording, rec);
    return dump(doc, 2);
}

bool ConfigManager::save() {
    if (configPath.empty()) {
        platform::output_debug_string("[Yonu] Erro ao abrir config.json para escrita\n");
        return false;
    }
    auto const cut = configPath.find_last_of('/');
    if (cut != std::string::npos && cut > 0) ensure_dir(configPath.substr(0, cut));

    // The desktop program keeps its own keys in the same file: start from
    // what is there. A file that cannot be read as an object is kept aside
    // first, as the desktop's store does, so nothing the user had is lost.
    std::string current;
    json existing;
    if (read_file(configPath, current)) {
        if (current.size() >= 3 && current.compare(0, 3, "\xEF\xBB\xBF") == 0) current.erase(0, 3);
        existing = yonu::platform::parse_json_or_discarded(current);
        if (existing.is_discarded() || !existing.is_object()) {
            std::string const bak = configPath + ".bak";
            if (!platform::write_direct(bak, current, 0600) || !platform::set_file_mode(bak, 0600)) {
                log_line("[Yonu] Erro ao gravar config.json em " + configPath + " (copia .bak falhou)");
                return false;
            }
            existing = json();
        }
    }

    int const mode = platform::file_mode(configPath);
    if (mode >= 0 && (mode & 077) != 0) platform::set_file_mode(configPath, static_cast<mode_t>(mode & 0700));
    if (!write_file_atomic(configPath, to_file_text(existing))) {
        platform::output_debug_string("[Yonu] Erro ao abrir config.json para escrita\n");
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

std::string ConfigManager::recording_to_json() const {
    json r = json::object();
    write_recording(recording, r);
    return dump(r, -1);
}

bool ConfigManager::update_recording_from_json(std::string const& json_text) {
    json const j = yonu::platform::parse_json_or_discarded(json_text);
    if (!j.is_object()) return false;
    read_recording(j, recording);
    return true;
}

std::int64_t ConfigManager::get_storage_usage() const {
    namespace fs = std::filesystem;
    std::int64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(fs::u8path(recording.outputDir), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code fec;
        if (it->is_regular_file(fec)) total += static_cast<std::int64_t>(it->file_size(fec));
    }
    return total;
}

}  // namespace yonu::previous
