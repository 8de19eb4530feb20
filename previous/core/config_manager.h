#pragma once
// The earlier build's configuration store: of config.json it reads and
// writes only "authToken" and eleven members of "recording". The file is the
// desktop program's as well, so a save keeps every other key as it found
// it, at the top level and inside "recording".
//
// One instance, used on the UI thread only. config.json holds the token: it
// is written through a fresh temporary beside it and never readable by
// others.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "desktop/recording/recording_config.h"

namespace yonu::previous {

class ConfigManager {
public:
    ConfigManager();

    // Reads the file over the current values; false when it is missing or
    // cannot be interpreted (logged). A save over a file that cannot be
    // interpreted first keeps it as "config.json.bak".
    bool load();
    bool save();
    // Saves only when the token changed.
    bool set_auth_token(std::string const& token);

    // Compact JSON of the eleven recording settings, for the pages.
    std::string recording_to_json() const;
    // A partial fragment from the pages (wrong types ignored); does not save.
    bool update_recording_from_json(std::string const& json_text);

    std::string default_output_dir() const;  // appdata + "/recordings"
    static std::string appdata_dir();
    std::int64_t get_storage_usage() const;

    // The file's text for the current values over the document `existing`
    // (an object, or null for a fresh file).
    std::string to_file_text(nlohmann::json const& existing) const;

    std::string configPath;
    std::string authToken;
    RecordingConfig recording;
};

}  // namespace yonu::previous
