#pragma once
// libobs' muxer helper can miss the wake-up that ends its file, and then
// never exits (muxer_wake.c says how). The engine has every helper load
// libyonu-muxer-wake.so, found beside the engine, through LD_PRELOAD: the
// helper is started through a shell and inherits the engine's environment.

#include <string>

namespace yonu::rec {

inline constexpr char kMuxerWakeLibrary[] = "libyonu-muxer-wake.so";

// Adds the library in `exe_dir` to LD_PRELOAD for the programs this process
// starts, ahead of what the variable already names. The library is named by
// a descriptor inherited by the helper (/proc/self/fd/N), so a folder whose
// path holds a blank or a colon, which LD_PRELOAD cannot name, works too.
// Must run before any thread starts (it changes the environment). Returns
// the line to log.
std::string preload_muxer_wake(const std::string& exe_dir);

}  // namespace yonu::rec
