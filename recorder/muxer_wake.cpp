#include "recorder/muxer_wake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace yonu::rec {

std::string preload_muxer_wake(const std::string& exe_dir) {
    const std::string path = exe_dir + "/" + kMuxerWakeLibrary;
    // Left open, and open across exec: the helper and the shell before it
    // load the library through their own copy of this descriptor.
    const int opened = ::open(path.c_str(), O_RDONLY);  // NOLINT(android-cloexec-open)
    if (opened < 0) {
        return "Muxer helper: " + path + " cannot be opened (" + std::strerror(errno) +
               "): a stop may wait for a helper that never ends";
    }
    // Never one of the standard descriptors, which the helper gets anew.
    const int fd = opened > 2 ? opened : ::fcntl(opened, F_DUPFD, 3);
    if (fd != opened) ::close(opened);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) ::close(fd);
        return "Muxer helper: " + path + " is not a file: a stop may wait for a helper that never ends";
    }
    std::string value = "/proc/self/fd/" + std::to_string(fd);
    const char* before = std::getenv("LD_PRELOAD");
    if (before && *before) value += std::string(" ") + before;
    ::setenv("LD_PRELOAD", value.c_str(), 1);
    return "Muxer helper: its writer is woken at the end of each file (" + path + ")";
}

}  // namespace yonu::rec
