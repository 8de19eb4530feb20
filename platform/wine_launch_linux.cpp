#include "platform/wine_launch.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

namespace yonu::platform {
namespace {

// An executable regular file named `name` in a folder of PATH.
std::string in_path(char const* name) {
    char const* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::string const dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string const dir = dirs.substr(start, end - start);
        start = end + 1;
        // An empty or relative entry would name a program of whatever
        // folder we happen to run in.
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// The user who ran pkexec, when that is how this process got its rights.
std::optional<uid_t> pkexec_user() {
    char const* v = std::getenv("PKEXEC_UID");
    if (v == nullptr || *v < '0' || *v > '9') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long const n = std::strtoul(v, &end, 10);
    if (errno != 0 || *end != '\0' || n >= 0xFFFFFFFFul) return std::nullopt;
    return static_cast<uid_t>(n);
}

bool present(std::filesystem::path const& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace

bool is_windows_program(std::string const& path) {
    // Non-blocking, and only a regular file is read: a FIFO or a device
    // named like the game would otherwise hold the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    char magic[2] = {};
    ssize_t n = ::read(fd, magic, sizeof magic);
    ::close(fd);
    return n == 2 && magic[0] == 'M' && magic[1] == 'Z';
}

std::string find_wine() {
    std::string wine = in_path("wine");
    return wine.empty() ? in_path("wine64") : wine;
}

std::string wine_prefix_holding(std::string const& unix_path) {
    namespace fs = std::filesystem;
    if (unix_path.empty() || unix_path.front() != '/') return {};
    std::error_code ec;
    fs::path path = fs::weakly_canonical(unix_path, ec);
    if (ec) path = fs::path(unix_path).lexically_normal();
    for (fs::path dir = path; dir.has_relative_path(); dir = dir.parent_path()) {
        if (dir.filename() != "drive_c") continue;
        fs::path const prefix = dir.parent_path();
        if (present(prefix / "dosdevices") || present(prefix / "system.reg")) return prefix.string();
    }
    return {};
}

void run_through_wine(SpawnOptions& options, std::string const& wine, std::string const& prefix) {
    options.argv.insert(options.argv.begin(), wine);
    options.program.clear();
    options.search_path = false;
    // Restarted with administrator rights through pkexec, the program still
    // runs Windows programs as the user who asked: the prefix is that user's,
    // and Wine refuses a prefix that another user owns.
    if (::geteuid() == 0) {
        if (auto const uid = pkexec_user(); uid && *uid != 0) {
            std::string const setpriv = in_path("setpriv");
            if (!setpriv.empty()) {
                passwd const* pw = ::getpwuid(*uid);
                gid_t const gid = pw ? pw->pw_gid : static_cast<gid_t>(*uid);
                options.argv.insert(options.argv.begin(),
                                    {setpriv, "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(gid),
                                     pw ? "--init-groups" : "--clear-groups", "--"});
            }
        }
    }
    if (!prefix.empty()) options.env.emplace_back("WINEPREFIX", prefix);
    if (std::getenv("WINEDEBUG") == nullptr) options.env.emplace_back("WINEDEBUG", "-all");
}

}  // namespace yonu::platform
