#include "desktop/util/debug_log.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/files.h"

namespace yonu {
namespace {

// Never destroyed: a detached worker may still log while the process's
// statics are being destroyed at exit.
std::mutex& g_path_mutex = *new std::mutex;
std::string& g_test_path = *new std::string;

std::string const& default_path() {
    // Determined once per process; the executable does not move meanwhile.
    static std::string const& s_path = *new std::string([] {
        char const* env = std::getenv("YONU_DEBUG_LOG");
        if (env && *env) return std::string(env);
        std::string dir = platform::executable_dir();
        return dir.empty() ? std::string() : dir + "/yonu-debug.log";
    }());
    return s_path;
}

}  // namespace

std::string debug_log_path() {
    {
        std::lock_guard<std::mutex> lock(g_path_mutex);
        if (!g_test_path.empty()) return g_test_path;
    }
    return default_path();
}

void set_debug_log_path_for_tests(std::string const& path) {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_test_path = path;
}

}  // namespace yonu

void dbg_log(char const* message) {
    std::string path = yonu::debug_log_path();
    if (path.empty()) return;
    std::string line = "[PID " + std::to_string(::getpid()) + "] ";
    if (message) line += message;
    line += "\r\n";
    // O_APPEND makes each write land at the end of the file whole, so
    // the lines of other threads and processes never mix with this one.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char const* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}
