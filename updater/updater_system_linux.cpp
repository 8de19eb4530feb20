#include "updater/updater_system.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/exclusive_open.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/service_addresses.h"

namespace yonu {
namespace {

bool equals_ignore_ascii_case(std::string const& a, std::string const& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool scoped_to_install_folder() {
    char const* v = std::getenv("YONU_UPDATER_TEST_SCOPE");
    return v && std::string(v) == "1";
}

bool image_in_folder(std::uint32_t pid, std::string folder) {
    std::string const image = platform::process_image_path(pid);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved)) folder = resolved;
    std::size_t const sep = image.find_last_of('/');
    return sep != std::string::npos && image.substr(0, sep) == folder;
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
    s.processNamedRunning = [](std::string const& exeName, std::string const& installFolder) {
        auto const list = platform::list_processes();
        if (!list) return false;
        bool const scoped = scoped_to_install_folder();
        for (platform::ProcessEntry const& p : *list) {
            if (!equals_ignore_ascii_case(p.exe_name, exeName)) continue;
            if (!platform::process_alive(p.pid)) continue;
            if (scoped && !image_in_folder(p.pid, installFolder)) continue;
            return true;
        }
        return false;
    };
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
