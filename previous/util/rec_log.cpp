#include "previous/util/rec_log.h"

#include <fcntl.h>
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

    char line[512];
    std::snprintf(line, sizeof line, "[PID %lu] %s\r\n", static_cast<unsigned long>(::getpid()), text);
    std::string const path = debug_log_path();
    if (path.empty()) return;
    int const fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    platform::write_all(fd, std::string_view(line, std::strlen(line)));
    ::close(fd);
}

}  // namespace yonu::previous
