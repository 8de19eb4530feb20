#pragma once
// What the engine needs of the machine besides libobs: the game's window,
// the screen, processes, audio sessions, files and time. Tests give a fake.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recorder/engine_rules.h"

namespace yonu::rec {

struct WindowInfo {
    bool minimized = false;
    int client_width = 0;
    int client_height = 0;
    // Client area in screen coordinates.
    int left = 0, top = 0, right = 0, bottom = 0;
};

enum class SessionState { inactive, active, expired };

struct AudioSession {
    std::uint32_t pid = 0;
    SessionState state = SessionState::inactive;
};

struct AudioSessionList {
    // Empty on success, else the log line that says why no list came.
    std::string failure;
    std::vector<AudioSession> sessions;
};

class EngineHost {
public:
    virtual ~EngineHost() = default;
    // The game's window, named "title:class:exe".
    virtual std::optional<WindowInfo> find_window(const std::string& spec) = 0;
    virtual Size primary_screen_size() = 0;
    virtual std::vector<Processo> process_snapshot() = 0;
    virtual AudioSessionList default_output_sessions() = 0;
    virtual bool path_exists(const std::string& path) = 0;
    virtual void create_directories(const std::string& path) = 0;
    virtual std::int64_t now_ms() = 0;  // wall clock, Unix epoch
    virtual void sleep_ms(int ms) = 0;
};

}  // namespace yonu::rec
