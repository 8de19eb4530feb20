#include "platform/system_info.h"

#include <time.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "platform/files.h"

namespace yonu::platform {

std::uint64_t ms_since_boot() {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string computer_name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    std::string name(buf);
    if (name.size() > 15) name.resize(15);
    return name;
}

namespace {
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
DebugOutputSink& sink() {
    static DebugOutputSink s;
    return s;
}
}  // namespace

void output_debug_string(std::string const& text) {
    DebugOutputSink current;
    {
        std::lock_guard<std::mutex> lock(sink_mutex());
        current = sink();
    }
    if (current) {
        current(text);
        return;
    }
    write_all(STDERR_FILENO, text);
}

DebugOutputSink set_debug_output_sink(DebugOutputSink s) {
    std::lock_guard<std::mutex> lock(sink_mutex());
    return std::exchange(sink(), std::move(s));
}

}  // namespace yonu::platform
