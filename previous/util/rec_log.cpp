#include "previous/util/rec_log.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "desktop/util/debug_log.h"
#include "platform/files.h"
#include "platform/system_info.h"

namespace yonu::previous {

void rec_log(char const* message) {
    char const* const text = message ? message : "";
    platform::output_debug_string(std::string(text) + "\n");

    // As this build always wrote it, but for the line end (a line feed, as
    // this system's text files end their lines): the line with its end in
    // 511 bytes, a longer one cut there, line end and all.
    char line[512];
    std::snprintf(line, sizeof line, "[PID %lu] %s\n", static_cast<unsigned long>(::getpid()), text);
    debug_log_file().append_to(debug_log_path(), line, "");
}

}  // namespace yonu::previous
