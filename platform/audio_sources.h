#pragma once
// The sound server's capture sources (microphones and line inputs), for the
// settings page's microphone list. Monitors of output devices are left out:
// they carry what the desktop plays, not a microphone. No logging, no
// exceptions.
#include <chrono>
#include <string>
#include <vector>

namespace yonu::platform {

struct CaptureSource {
    std::string id;     // the source's name, what the recorder engine opens
    std::string label;  // its description, for people
};

// The sources of the PulseAudio server in the server's order; empty when
// the server cannot be reached or does not answer within `timeout`.
std::vector<CaptureSource> list_capture_sources(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

}  // namespace yonu::platform
