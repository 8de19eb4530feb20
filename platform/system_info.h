#pragma once
// Small facts about the machine and the process that the program asks the
// system for, plus the debugger-output channel. No logging, no exceptions.
#include <cstdint>
#include <functional>
#include <string>

namespace yonu::platform {

// Milliseconds since the machine started (CLOCK_BOOTTIME).
std::uint64_t ms_since_boot();

// The computer's name (host name), cut to 15 characters the way the
// system's 16-character buffer cuts it; empty when it cannot be read.
std::string computer_name();

// A line for whoever watches the program's debugger output: standard error
// (unbuffered), or the sink a test installed. Any thread.
void output_debug_string(std::string const& text);
// Installs a sink (null: back to standard error); returns the previous one.
using DebugOutputSink = std::function<void(std::string const&)>;
DebugOutputSink set_debug_output_sink(DebugOutputSink sink);

}  // namespace yonu::platform
