#pragma once
// The web process's media source for the program's schemes: a GStreamer
// source element the engine's player finds for those addresses. It asks the
// browser process for the file (media_channel.h) and reads the descriptor it
// is handed, where the player asks.
#include <functional>
#include <string>
#include <vector>

#include "platform/browser/media_channel.h"

namespace yonu::platform::web {

struct MediaSourceConfig {
    std::vector<std::string> schemes;
    std::string socket_path;
    // Run on the web process's main thread: the request for an address, as
    // the browser process is to judge it (the page it comes from, the marks).
    std::function<media::Request(const std::string& uri)> vouch;
};

// Registers the source (starting GStreamer if the engine has not yet). Call
// once, on the web process's main thread. False when it cannot.
bool register_media_source(MediaSourceConfig config);

}  // namespace yonu::platform::web
