#pragma once
// The engine's view of this machine: X11 for the game window and the screen,
// /proc for processes, PulseAudio sink inputs for the audio sessions of the
// default output device.

#include "recorder/engine_host.h"

namespace yonu::rec {

class LinuxEngineHost : public EngineHost {
public:
    LinuxEngineHost();
    ~LinuxEngineHost() override;
    std::optional<WindowInfo> find_window(const std::string& spec) override;
    Size primary_screen_size() override;
    std::vector<Processo> process_snapshot() override;
    AudioSessionList default_output_sessions() override;
    bool path_exists(const std::string& path) override;
    void create_directories(const std::string& path) override;
    std::int64_t now_ms() override;
    void sleep_ms(int ms) override;
};

// The executable's name of a process as the game's processes would show it:
// the last component of its first argument, "\" and "/" both separating.
std::string process_name_from_cmdline(const std::string& cmdline);

}  // namespace yonu::rec
