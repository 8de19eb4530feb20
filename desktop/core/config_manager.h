#pragma once
// The configuration store: every persistent setting of the desktop program,
// kept in config.json in the application-data folder. One instance, created
// and used on the UI thread only (no lock); other threads post changes to
// the UI thread. Members are read directly.
//
// config.json (and its ".bak" copy) is created 0600 and the product folder
// 0700: the file holds the auth token and the agent credential.
#include <cstdint>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "desktop/core/window_state.h"
#include "desktop/recording/recording_config.h"

namespace yonu {

struct CoachConfig {
    CoachConfig();
    bool enabled;
    std::string voice;
    int volume;  // 0..100
    std::unordered_map<std::string, bool> categories;
};

struct AssistantConfig {
    bool autoApplyRunes = false;
    bool autoApplySpells = false;
    bool overlayEnabled = true;
    std::string overlayPosition = "top-right";
    std::unordered_map<std::string, bool> overlayElements{
        {"rec_badge", true}, {"build_panel", true}, {"advantage_chart", true}};
};

// Applies a JSON value to the assistant settings (lenient: wrong types ignored).
void apply_assistant_json(AssistantConfig& a, nlohmann::json const& j);
// The "assistant" object of config.json.
nlohmann::json assistant_to_json_obj(AssistantConfig const& a);

class ConfigManager {
public:
    ConfigManager();

    // Reads config.json over the current values. false when the file is
    // missing/unreadable (nothing logged) or could not be interpreted (logged;
    // the next save first keeps a copy "config.json.bak").
    bool load();
    // Writes the whole document (sorted keys, 2-space indent).
    bool save();

    // Each saves only when the value changed.
    bool set_auth_token(std::string const& token);
    bool set_agent_device_id(std::string const& id);
    bool set_agent_token(std::string const& token);
    bool set_lol_install_dir(std::string const& dir);
    bool set_tray_hint_seen(bool seen);
    bool set_window_state(std::string const& name, WindowState const& state);
    bool window_state(std::string const& name, WindowState& out) const;

    // Compact JSON fragments exchanged with the pages.
    std::string recording_to_json() const;
    std::string coach_to_json() const;
    std::string assistant_to_json() const;
    // Partial fragments from the pages; they do not save.
    bool update_recording_from_json(std::string const& json_text);
    bool update_coach_from_json(std::string const& json_text);
    bool update_assistant_from_json(std::string const& json_text);

    std::string default_output_dir() const;  // appdata + "/recordings", not created
    // The configured recordings folder cannot be used now (a disk not yet
    // mounted, say): recording.outputDir becomes `in_use` for this run,
    // while every save keeps the configured folder in the file, so that the
    // next start tries it again. A folder set later replaces both.
    void use_output_dir_for_this_run(std::string const& in_use);
    // The configured folder kept for the next start while another stands in
    // for it; empty when the folder in use is the configured one.
    std::string output_dir_kept_for_next_start() const;
    // A folder the user chose: it is the configured one from now on.
    void forget_output_dir_for_this_run();
    static std::string appdata_dir();
    // Sum of the sizes of the files directly inside recording.outputDir.
    std::int64_t get_storage_usage() const;

    // The file's whole text for the current values (what save writes).
    std::string to_file_text() const;

    std::string configPath;  // appdata + "/config.json"
    std::string authToken;
    std::string collectorCommand;
    std::string lolInstallDir;
    std::string agenteDeviceId;  // "agente" / "deviceId"
    std::string agenteToken;     // "agente" / "token"
    RecordingConfig recording;
    CoachConfig coach;
    AssistantConfig assistant;
    std::unordered_map<std::string, WindowState> windows;
    bool trayHintSeen = false;

private:
    // The file on disk could not be interpreted: keep a copy before the next
    // save overwrites it.
    bool backup_before_save_ = false;
    std::string unreadable_text_;  // the file's bytes as load found them
    // See use_output_dir_for_this_run: the folder the file keeps, and the
    // one standing in for it while recording.outputDir still names it.
    std::string configured_output_dir_;
    std::string run_output_dir_;
};

}  // namespace yonu
