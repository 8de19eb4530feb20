#include "updater/updater_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/exclusive_open.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/service_addresses.h"

namespace yonu {
namespace {

// See UpdaterSystem::installedProgramRunning. Every process is looked at
// through /proc/PID/exe only: what the kernel knows of its executable, never
// the name it gives itself (argv[0], comm).
bool install_program_running(std::string const& exeName, std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved)) folder = resolved;
    std::string const program = folder + "/" + exeName;
    struct stat installed {};
    bool const present = ::stat(program.c_str(), &installed) == 0 && S_ISREG(installed.st_mode);

    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (dirent const* e = ::readdir(proc)) {
        std::string const name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string const link = "/proc/" + name + "/exe";
        // Unreadable (another account's process, or gone): not this user's
        // program, whatever it is called.
        struct stat running {};
        if (::stat(link.c_str(), &running) != 0) continue;
        if (present && running.st_dev == installed.st_dev && running.st_ino == installed.st_ino) {
            found = true;
            break;
        }
        // The program file was replaced or removed while it runs: the link
        // still names where it was started from.
        char target[PATH_MAX];
        ssize_t const n = ::readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
        std::string path(target, static_cast<std::size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
        if (path == program) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

void sync_folder_of(std::string const& path) {
    std::size_t const sep = path.find_last_of('/');
    std::string const dir = sep == std::string::npos ? "." : (sep == 0 ? "/" : path.substr(0, sep));
    int const fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

UpdaterSystem RealUpdaterSystem() {
    UpdaterSystem s;
    s.clock = platform::real_clock();
    s.origin = platform::storage_origin();
    s.caFile = platform::default_ca_file();
    s.isElevated = [] { return ::geteuid() == 0; };
    s.freeBytes = [](std::string const& folder) -> std::optional<std::uint64_t> {
        // The platform reports a failed query as 0 bytes; a volume with no
        // byte left is treated the same way (the downloads then fail cleanly).
        std::uint64_t const n = platform::free_bytes_for_user(folder);
        if (n == 0) return std::nullopt;
        return n;
    };
    s.processRunning = [](std::uint32_t pid) { return platform::process_alive(pid); };
    s.installedProgramRunning = install_program_running;
    s.fileInUse = [](std::string const& path) {
        return platform::try_open_exclusive(path) == platform::ExclusiveOpen::InUse;
    };
    s.writable = [](std::string const& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; };
    s.moveReplace = [](std::string const& from, std::string const& to, int& error) {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            error = errno;
            return false;
        }
        sync_folder_of(to);
        return true;
    };
    // Linux keeps no list of moves to carry out at the next boot; a deferred
    // replacement or deletion is reported as not done.
    s.scheduleReplaceAtReboot = [](std::string const&, std::string const&) { return false; };
    s.scheduleDeleteAtReboot = [](std::string const&) { return false; };
    s.deleteFile = [](std::string const& path) {
        if (::unlink(path.c_str()) == 0) return DeleteOutcome::Deleted;
        return errno == ENOENT ? DeleteOutcome::NotFound : DeleteOutcome::Failed;
    };
    return s;
}

}  // namespace yonu
