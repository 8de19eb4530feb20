#include "platform/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/process.h"

namespace yonu::platform {
namespace {

// The exe link and environment of one of the user's own processes that runs
// with more rights (not dumpable, or holding capabilities) need ptrace's
// read access; a process that is not dumpable has its /proc files owned by
// root, and opening its environment needs the other.
constexpr std::uint32_t kKeptCapabilities = (1u << CAP_SYS_PTRACE) | (1u << CAP_DAC_READ_SEARCH);

bool get_caps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool set_caps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

std::optional<uid_t> owner(std::string const& path) {
    struct stat st {};
    if (path.empty() || path.front() != '/' || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

// The file a session-bus or sound-server address names ("unix:path=/x",
// "unix:/x"); empty when it names none (an abstract socket, a TCP address).
std::string socket_path_of(std::string const& address) {
    for (char const* key : {"unix:path=", "unix:"}) {
        std::size_t const n = std::strlen(key);
        if (address.compare(0, n, key) != 0) continue;
        std::string path = address.substr(n);
        if (auto comma = path.find(','); comma != std::string::npos) path.resize(comma);
        if (auto semi = path.find(';'); semi != std::string::npos) path.resize(semi);
        return path.empty() || path.front() != '/' ? std::string() : path;
    }
    return {};
}

// The socket to the reader an elevated instance left holding the read
// rights; -1 when there is none. One request at a time.
int g_reader = -1;
std::mutex g_reader_mutex;

bool write_all(int fd, void const* data, std::size_t size) {
    auto const* p = static_cast<char const*>(data);
    while (size > 0) {
        ssize_t const n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t const n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one entry directly; errno-style code, 0 on success.
int read_entry_here(std::uint32_t pid, ProcessReadable which, std::string& out) {
    std::string const path = "/proc/" + std::to_string(pid) + (which == ProcessReadable::ExeLink ? "/exe" : "/environ");
    out.clear();
    if (which == ProcessReadable::ExeLink) {
        char buf[PATH_MAX];
        ssize_t const n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n < 0) return errno;
        out.assign(buf, static_cast<std::size_t>(n));
        return 0;
    }
    int err = 0;
    return read_proc_file(path, out, err) ? 0 : err;
}

// One read for the program, of the acting user's own processes only (a
// client of the user's started with more rights): another user's process is
// none of the program's business, whatever its name. The process is pinned
// by a descriptor first and proven alive after the read, so that a pid
// reused by another process in between cannot pass.
std::int32_t serve_one(std::uint32_t pid, std::uint8_t which, std::string& out) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return EINVAL;
    bool const exe_link = which == static_cast<std::uint8_t>(ProcessReadable::ExeLink);
    bool const environment = which == static_cast<std::uint8_t>(ProcessReadable::Environment);
    if (!exe_link && !environment) return EINVAL;
    int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) return ESRCH;
    std::int32_t code = 0;
    if (process_user_id(pid) != std::optional<std::uint32_t>(static_cast<std::uint32_t>(::getuid()))) {
        code = EACCES;
    } else if (exe_link) {
        code = read_entry_here(pid, ProcessReadable::ExeLink, out);
    } else {
        // The program asks for an environment only to find the Wine a
        // Windows program runs in; any other program's environment is not
        // the reader's to hand out.
        std::string exe;
        code = read_entry_here(pid, ProcessReadable::ExeLink, exe);
        if (code == 0 && !is_wine_loader(exe.substr(exe.find_last_of('/') + 1))) code = EACCES;
        if (code == 0) code = read_entry_here(pid, ProcessReadable::Environment, out);
    }
    // Still the process the descriptor was opened on (its pid not reused).
    if (code == 0 && ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) code = ESRCH;
    ::close(pidfd);
    if (code != 0) out.clear();
    return code;
}

// The reader's whole life: one request (entry, pid) answered with a code
// and the bytes, until the program closes its end or ends.
[[noreturn]] void serve_reads(int fd) {
    for (;;) {
        std::uint8_t which = 0;
        std::uint32_t pid = 0;
        if (!read_all(fd, &which, sizeof which) || !read_all(fd, &pid, sizeof pid)) ::_exit(0);
        std::string out;
        std::int32_t const code = serve_one(pid, which, out);
        std::uint32_t const size = code == 0 ? static_cast<std::uint32_t>(out.size()) : 0;
        if (!write_all(fd, &code, sizeof code) || !write_all(fd, &size, sizeof size) ||
            (size > 0 && !write_all(fd, out.data(), size)))
            ::_exit(0);
    }
}

bool become(uid_t uid, gid_t gid, std::vector<gid_t> const& groups) {
    return ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0 && ::setgroups(groups.size(), groups.data()) == 0 &&
           ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
           ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) == 0;
}

// The reader: a process of its own, forked before the program loads
// anything, that becomes the user too but keeps the read capabilities in
// effect and does nothing but those reads. The program itself then keeps no
// capability at all, so no code it loads (a GTK module, a GStreamer
// plug-in the user's folders offer) can raise one.
int start_reader(uid_t uid, gid_t gid, std::vector<gid_t> const& groups) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return -1;
    pid_t const program = ::getpid();
    pid_t const pid = ::fork();
    if (pid < 0) {
        ::close(sockets[0]);
        ::close(sockets[1]);
        return -1;
    }
    if (pid == 0) {
        if (::dup2(sockets[1], 3) != 3) ::_exit(1);
        ::close_range(4, ~0U, 0);
        int const null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            for (int fd : {0, 1, 2}) ::dup2(null, fd);
            if (null > 3) ::close(null);
        }
        __user_cap_data_struct caps[2] = {};
        caps[0].permitted = caps[0].effective = kKeptCapabilities;
        if (!become(uid, gid, groups) || !set_caps(caps)) ::_exit(1);
        // Ends with the program, whoever else holds the socket. Set only
        // now: a change of identity clears it.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != program) ::_exit(0);
        serve_reads(3);
    }
    ::close(sockets[1]);
    return sockets[0];
}

}  // namespace

int read_process_entry(std::uint32_t pid, ProcessReadable which, std::string& out) {
    int const here = read_entry_here(pid, which, out);
    if (here != EACCES && here != EPERM) return here;
    std::lock_guard<std::mutex> lock(g_reader_mutex);
    if (g_reader < 0) return here;
    auto const kind = static_cast<std::uint8_t>(which);
    std::int32_t code = 0;
    std::uint32_t size = 0;
    if (!write_all(g_reader, &kind, sizeof kind) || !write_all(g_reader, &pid, sizeof pid) ||
        !read_all(g_reader, &code, sizeof code) || !read_all(g_reader, &size, sizeof size))
        return here;
    out.assign(size, '\0');
    if (size > 0 && !read_all(g_reader, out.data(), size)) {
        out.clear();
        return EIO;
    }
    return code;
}

std::optional<uid_t> pkexec_requesting_user() {
    if (::getuid() != 0 && ::geteuid() != 0) return std::nullopt;
    char const* v = std::getenv("PKEXEC_UID");
    if (v == nullptr || *v < '0' || *v > '9') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long const n = std::strtoul(v, &end, 10);
    if (errno != 0 || *end != '\0' || n >= 0xFFFFFFFFul || n == 0) return std::nullopt;
    return static_cast<uid_t>(n);
}

EnvChanges acting_user_environment(uid_t uid, std::string const& name, std::string const& home,
                                   std::function<char const*(char const*)> const& getenv,
                                   std::function<std::optional<uid_t>(std::string const&)> const& owner_of) {
    EnvChanges changes{{"HOME", home},
                       {"USER", name},
                       {"LOGNAME", name},
                       {"XDG_DATA_HOME", std::nullopt},
                       {"XDG_CONFIG_HOME", std::nullopt},
                       {"XDG_CACHE_HOME", std::nullopt},
                       {"XDG_STATE_HOME", std::nullopt}};
    // The program's own overrides choose where updates come from and which
    // file the log is appended to: an elevated instance never takes them.
    for (char const* override_name : {"YONU_WEB_ORIGIN", "YONU_API_BASE", "YONU_STORAGE_ORIGIN",
                                      "YONU_LIVE_CLIENT_ORIGIN", "YONU_CA_FILE", "YONU_DEBUG_LOG"})
        changes.emplace_back(override_name, std::nullopt);
    auto const keep_if_users = [&](char const* var, std::string const& path) {
        char const* value = getenv(var);
        if (value == nullptr) return;
        if (path.empty() || owner_of(path) != uid) changes.emplace_back(var, std::nullopt);
    };
    auto const value_of = [&](char const* var) {
        char const* v = getenv(var);
        return v ? std::string(v) : std::string();
    };
    keep_if_users("XAUTHORITY", value_of("XAUTHORITY"));
    keep_if_users("XDG_RUNTIME_DIR", value_of("XDG_RUNTIME_DIR"));
    keep_if_users("PULSE_RUNTIME_PATH", value_of("PULSE_RUNTIME_PATH"));
    keep_if_users("WINEPREFIX", value_of("WINEPREFIX"));
    // A bus or sound server reached some other way than a socket file has
    // no owner to check: only the user's own socket files are kept.
    keep_if_users("DBUS_SESSION_BUS_ADDRESS", socket_path_of(value_of("DBUS_SESSION_BUS_ADDRESS")));
    keep_if_users("PULSE_SERVER", socket_path_of(value_of("PULSE_SERVER")));
    return changes;
}

DropResult drop_to_requesting_user(std::string& error) {
    std::optional<uid_t> const uid = pkexec_requesting_user();
    if (!uid) return DropResult::NotElevated;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        error = "o usuário " + std::to_string(*uid) + " não está no banco de senhas";
        return DropResult::Failed;
    }
    std::string const name = pw.pw_name ? pw.pw_name : "";
    std::string const home = pw.pw_dir ? pw.pw_dir : "";
    gid_t const gid = pw.pw_gid;
    if (home.empty() || home.front() != '/') {
        error = "o usuário " + name + " não tem pasta pessoal";
        return DropResult::Failed;
    }
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(count > 0 ? count : 0));
    if (groups.empty()) groups.push_back(gid);

    // The environment is settled while still root can read every path;
    // what is checked is who owns it, so the answer is the same either way.
    EnvChanges const env = acting_user_environment(*uid, name, home, ::getenv, owner);

    int const reader = start_reader(*uid, gid, groups);
    if (reader < 0) {
        error = std::string("não foi possível separar a leitura dos processos: ") + std::strerror(errno);
        return DropResult::Failed;
    }
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(*uid, *uid, *uid) != 0) {
        error = std::string("não foi possível assumir o usuário ") + name + ": " + std::strerror(errno);
        ::close(reader);
        return DropResult::Failed;
    }
    // Proven, not assumed: no way back to root, and no capability left.
    uid_t r = 0, e = 0, s = 0;
    __user_cap_data_struct now[2] = {};
    if (::getresuid(&r, &e, &s) != 0 || r != *uid || e != *uid || s != *uid || ::setuid(0) == 0 || !get_caps(now) ||
        now[0].effective != 0 || now[1].effective != 0 || now[0].permitted != 0 || now[1].permitted != 0) {
        ::close(reader);
        error = "a identidade do usuário " + name + " não foi assumida por inteiro";
        return DropResult::Failed;
    }
    g_reader = reader;
    for (auto const& [var, value] : env) {
        if (value)
            ::setenv(var.c_str(), value->c_str(), 1);
        else
            ::unsetenv(var.c_str());
    }
    return DropResult::Dropped;
}

}  // namespace yonu::platform
