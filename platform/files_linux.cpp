#include "platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace yonu::platform {
namespace {

std::string parent_of(std::string const& path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

// Twelve characters from the kernel's random source, safe in a file name.
std::string random_suffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char raw[12] = {};
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char c : raw) out += kAlphabet[c % (sizeof kAlphabet - 1)];
    // Without the random source the name still differs per process and call;
    // O_EXCL keeps it safe either way.
    if (got < sizeof raw) {
        static std::atomic<unsigned> counter{0};
        out = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }
    return out;
}

void sync_folder(std::string const& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // durability of the rename only; the content is already safe
    ::close(fd);
}

}  // namespace

namespace {

// $name when it is an absolute path (the base-directory rules say a relative
// value is to be ignored), else the home folder + `fallback`.
std::string xdg_dir(char const* name, char const* fallback) {
    char const* xdg = std::getenv(name);
    if (xdg && xdg[0] == '/') return xdg;
    char const* home = std::getenv("HOME");
    std::string base;
    if (home && home[0] == '/') {
        base = home;
    } else {
        struct passwd pw {};
        struct passwd* result = nullptr;
        char buf[4096];
        if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir &&
            result->pw_dir[0] == '/')
            base = result->pw_dir;
    }
    if (base.empty()) return {};
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") base.clear();
    return base + fallback;
}

}  // namespace

std::string roaming_appdata_dir() { return xdg_dir("XDG_DATA_HOME", "/.local/share"); }

std::string yonu_state_dir() {
    std::string const dir = xdg_dir("XDG_STATE_HOME", "/.local/state");
    return dir.empty() ? dir : dir + "/yonu";
}

std::string yonu_cache_dir() {
    std::string const dir = xdg_dir("XDG_CACHE_HOME", "/.cache");
    return dir.empty() ? dir : dir + "/yonu";
}

std::string executable_path() {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string executable_dir() {
    std::string exe = executable_path();
    if (exe.empty()) return {};
    auto pos = exe.find_last_of('/');
    if (pos == std::string::npos) return exe;
    if (pos == 0) return "/";
    return exe.substr(0, pos);
}

bool path_exists(std::string const& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool is_directory(std::string const& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_non_directory(std::string const& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::uint64_t free_bytes_for_user(std::string const& existing_path) {
    if (existing_path.empty()) return 0;
    struct statvfs vfs {};
    if (::statvfs(existing_path.c_str(), &vfs) != 0) return 0;
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

bool make_dir(std::string const& path, mode_t mode) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), mode) == 0) return true;
    return errno == EEXIST && is_directory(path);
}

bool make_dirs(std::string const& path, mode_t mode) {
    if (path.empty() || path[0] != '/') return false;
    if (is_directory(path)) return true;
    std::string current;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t next = path.find('/', pos + 1);
        if (next == std::string::npos) next = path.size();
        current = path.substr(0, next);
        pos = next;
        if (current.empty() || current.back() == '/') continue;  // doubled separators
        if (!make_dir(current, mode)) return false;
    }
    return is_directory(path);
}

int file_mode(std::string const& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

bool set_file_mode(std::string const& path, mode_t mode) { return !path.empty() && ::chmod(path.c_str(), mode) == 0; }

namespace {

// Writes `bytes` to a new temporary beside `target` and gives it the
// target's name, replacing what is there or only taking a free name.
AtomicWriteResult write_then_name(std::string const& target, std::string const& bytes, mode_t mode, bool replace) {
    if (target.empty() || target.back() == '/') return AtomicWriteResult::OpenFailed;
    // The temporary is always a new file under a name nobody could have
    // chosen ahead: a link or a file planted beside the target is never
    // opened, let alone written through.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = target + ".tmp-" + random_suffix();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return AtomicWriteResult::OpenFailed;
    // A full disk often shows only at fsync or close: both count as a failed
    // write, so the old content is never replaced by a short one.
    bool ok = write_all(fd, bytes);
    ok = (::fsync(fd) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        return AtomicWriteResult::WriteFailed;
    }
    int error = 0;
    bool const named = replace ? ::rename(tmp.c_str(), target.c_str()) == 0 : rename_no_replace(tmp, target, &error);
    if (!named) {
        if (replace) error = errno;
        ::unlink(tmp.c_str());
        errno = error;  // the rename's reason, for the caller's log
        return AtomicWriteResult::RenameFailed;
    }
    sync_folder(parent_of(target));
    return AtomicWriteResult::Ok;
}

}  // namespace

AtomicWriteResult write_replace(std::string const& target, std::string const& bytes, mode_t mode) {
    return write_then_name(target, bytes, mode, true);
}

AtomicWriteResult write_new(std::string const& target, std::string const& bytes, mode_t mode) {
    return write_then_name(target, bytes, mode, false);
}

bool write_direct(std::string const& path, std::string const& bytes, mode_t mode) {
    // The path is opened as it is: a link in its place is refused, not followed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write_all(fd, bytes);
    ok = (::fsync(fd) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    return ok;
}

bool remove_file(std::string const& path) {
    if (path.empty()) return false;
    if (::unlink(path.c_str()) == 0) return true;
    return errno == ENOENT;
}

bool create_new_file(std::string const& path) {
    if (path.empty()) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

namespace {

// Errors by which a file system says it cannot do the operation at all, as
// opposed to refusing it for these names.
bool unsupported(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EPERM;
}

bool fail_with(int err, int* error) {
    if (error) *error = err;
    return false;
}

}  // namespace

bool rename_no_replace(std::string const& from, std::string const& to, int* error) {
    if (error) *error = 0;
    if (from.empty() || to.empty()) return fail_with(ENOENT, error);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (!unsupported(errno)) return fail_with(errno, error);
    // File systems without the flag: a hard link fails on an existing name
    // just the same, and the old name goes only once the new one holds.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (!unsupported(errno)) return fail_with(errno, error);
    // Neither (exFAT, NTFS and other FUSE or foreign file systems): the
    // callers hold the name through a working file they created exclusively,
    // so a look that finds the name free, then a plain rename, is what is
    // left. Anything at the name, even a dangling link, keeps it.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return fail_with(EEXIST, error);
    if (errno != ENOENT) return fail_with(errno, error);
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_with(errno, error);
    return true;
}

ReadResult read_whole_file(std::string const& path, std::string& out, std::uint64_t max_bytes) {
    if (path.empty()) return ReadResult::OpenFailed;
    // Only regular files are read. A FIFO or a device put where a file is
    // expected (a Wine prefix's "system.reg", say) would block the open or
    // the reads for as long as no one writes: O_NONBLOCK makes the open
    // return at once, and the type is checked before the first read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ReadResult::OpenFailed;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadResult::OpenFailed;
    }
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return ReadResult::TooLarge;
    }
    std::string data;
    if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    // The size is only what the file said when it was opened: it may grow
    // while read, so the reads stop one buffer past the cap.
    char buf[65536];
    for (;;) {
        ssize_t const n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return ReadResult::ReadFailed;
        }
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > max_bytes) {
            ::close(fd);
            return ReadResult::TooLarge;
        }
    }
    ::close(fd);
    out = std::move(data);
    return ReadResult::Ok;
}

int read_all(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t const n = ::read(fd, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, std::string_view bytes) {
    char const* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace yonu::platform
