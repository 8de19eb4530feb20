#pragma once
// What the earlier build's shell holds: its services (any may be null) and
// the little state its commands share. Created, wired and read on the UI
// thread; other threads post there.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/display.h"

namespace yonu {
class RecordingStore;
class UploadQueue;
class Recorder;
class LcuService;
class LiveGameService;
class EsportsReporter;
class SystemTray;
class YonuClient;
}  // namespace yonu

namespace yonu::previous {

class ConfigManager;
class Uploader;

struct PreviousApp {
    std::shared_ptr<ConfigManager> config;
    std::shared_ptr<RecordingStore> store;
    std::shared_ptr<UploadQueue> upload_queue;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<LcuService> lcu;
    std::shared_ptr<LiveGameService> live_game;
    std::shared_ptr<Uploader> uploader;
    std::shared_ptr<EsportsReporter> esports;
    std::shared_ptr<SystemTray> tray;
    std::shared_ptr<YonuClient> client;
    platform::WindowId host = 0;
    bool browser_alive = false;
    // The page the main window's browser opens once the engine made it.
    std::string pending_url;
    bool engine_initialized = false;
    std::atomic<bool> quit_requested{false};

    std::string last_video_path;  // the last finished recording
    std::string linked_riot_id;   // the Riot ID last sent to "/link-riot"
    nlohmann::json postgame;      // the last match's data for the post-game page
    std::string upload_status;    // empty: "idle"
    std::string upload_recording_id;
    std::string upload_error;
};

}  // namespace yonu::previous
