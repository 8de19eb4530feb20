#include "platform/privileges.h"
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "platform/files.h"

namespace yonu::platform {
namespace {

constexpr char kDeletedSuffix[] = " (deleted)";

std::string base_name(std::string const& path) {
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string proc_path(std::uint32_t pid, char const* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

std::vector<std::string> split_nul(std::string const& raw) {
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return args;
}

// Base name of a path written with "/" or "\" separators.
std::string any_base_name(std::string const& path) {
    auto pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool parse_pid(char const* name, std::uint32_t& pid) {
    if (!name || !*name) return false;
    std::uint64_t v = 0;
    for (char const* p = name; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        if (v > UINT32_MAX) return false;
    }
    pid = static_cast<std::uint32_t>(v);
    return pid != 0;
}

// State letter of /proc/PID/stat ('Z' for a zombie); 0 when unreadable.
char process_state(std::uint32_t pid) {
    std::string stat;
    int err = 0;
    if (!read_proc_file(proc_path(pid, "stat"), stat, err)) return 0;
    // The name in parentheses may hold anything, so the state follows the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

// Real user id of the process from /proc/PID/status; false when unreadable.
bool process_real_uid(std::uint32_t pid, uid_t& uid) {
    std::string status;
    int err = 0;
    if (!read_proc_file(proc_path(pid, "status"), status, err)) return false;
    auto at = status.find("\nUid:");
    if (at == std::string::npos) return false;
    char* end = nullptr;
    unsigned long value = std::strtoul(status.c_str() + at + 5, &end, 10);
    if (end == status.c_str() + at + 5) return false;
    uid = static_cast<uid_t>(value);
    return true;
}

bool iequals(std::string const& a, std::string const& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The pidfd calls go through the system call: glibc 2.36's <sys/pidfd.h>
// declares its wrappers without C linkage in some point releases, so a C++
// program that calls them does not link everywhere.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

bool send_pidfd_signal(int pidfd, int sig) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, static_cast<siginfo_t*>(nullptr), 0U) == 0;
}

// What the kernel tells a pidfd's holder about its process (linux/pidfd.h
// of Linux 6.15, newer than this system's headers): its first version,
// which is all the exit status needs.
struct PidfdInfo {
    std::uint64_t mask = 0;
    std::uint64_t cgroupid = 0;
    std::uint32_t ids[11] = {};  // pid, tgid, ppid, then the user and group ids
    std::int32_t exit_code = 0;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t kPidfdInfoExit = 1ULL << 3;

// Field `n` of /proc/PID/stat, numbered as proc(5) does (the state is 3);
// empty when the file cannot be read or is shorter.
std::string stat_field(std::uint32_t pid, int n) {
    std::string stat;
    int err = 0;
    if (!read_proc_file(proc_path(pid, "stat"), stat, err)) return {};
    // The name in parentheses may hold anything: fields are counted after the last ')'.
    auto pos = stat.rfind(')');
    if (pos == std::string::npos) return {};
    pos += 2;
    for (int field = 3; field < n; ++field) {
        pos = stat.find(' ', pos);
        if (pos == std::string::npos) return {};
        ++pos;
    }
    if (pos >= stat.size()) return {};
    return stat.substr(pos, stat.find_first_of(" \n", pos) - pos);
}

ProcessEnd end_of_wait_status(int status) {
    ProcessEnd end;
    if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    return end;
}

// How an ended process that is not our child ended: from its pidfd once
// its parent has reaped it (Linux 6.15 and later), else from /proc while it
// is a zombie, but only while that pid still names the process that started
// at `start_time`. Its parent reaps it when it gets to it, so this looks for
// a short while.
ProcessEnd how_it_ended(int pidfd, std::uint32_t pid, std::string const& start_time) {
    for (int attempt = 0; attempt < 25; ++attempt) {
        if (pidfd >= 0) {
            PidfdInfo info;
            info.mask = kPidfdInfoExit;
            if (::ioctl(pidfd, kPidfdGetInfo, &info) == 0 && (info.mask & kPidfdInfoExit) != 0)
                return end_of_wait_status(info.exit_code);
        }
        if (!start_time.empty() && stat_field(pid, 22) == start_time && stat_field(pid, 3) == "Z") {
            std::string const status = stat_field(pid, 52);
            if (!status.empty()) return end_of_wait_status(std::atoi(status.c_str()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// Whether the process that started at `start_time` has ended: its pid gone,
// given to another, or a zombie's.
bool ended_by_proc(std::uint32_t pid, std::string const& start_time) {
    if (stat_field(pid, 22) != start_time) return true;
    std::string const state = stat_field(pid, 3);
    return state == "Z" || state == "X" || state.empty();
}

}  // namespace

bool read_proc_file(std::string const& path, std::string& out, int& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    std::string data;
    int const failed = read_all(fd, data);
    ::close(fd);
    if (failed != 0) {
        err = failed;
        return false;
    }
    out = std::move(data);
    return true;
}

// The game and its client run under Wine on Linux: their executable is then
// Wine's loader, and the Windows program's path is argv[0].
bool is_wine_loader(std::string const& name) {
    return name == "wine-preloader" || name == "wine64-preloader" || name == "wine" || name == "wine64";
}

std::string process_image_path(std::uint32_t pid) {
    if (pid == 0) return {};
    // Another user's process (a client started with more rights) needs the
    // capability only an elevated instance's reader holds.
    std::string path;
    if (read_process_entry(pid, ProcessReadable::ExeLink, path) != 0 || path.empty()) return {};
    constexpr std::size_t kSuffixLen = sizeof(kDeletedSuffix) - 1;
    if (path.size() > kSuffixLen && path.compare(path.size() - kSuffixLen, kSuffixLen, kDeletedSuffix) == 0)
        path.resize(path.size() - kSuffixLen);
    return path;
}

std::string process_exe_name(std::uint32_t pid) {
    if (pid == 0) return {};
    std::string name = base_name(process_image_path(pid));
    bool wine = is_wine_loader(name);
    if (name.empty() || wine) {
        std::string raw;
        int err = 0;
        if (read_proc_file(proc_path(pid, "cmdline"), raw, err) && !raw.empty()) {
            auto args = split_nul(raw);
            if (!args.empty() && !args[0].empty()) {
                std::string from_argv = wine ? any_base_name(args[0]) : base_name(args[0]);
                if (!from_argv.empty()) name = from_argv;
            }
        }
    }
    return name;
}

std::optional<std::vector<ProcessEntry>> list_processes() {
    DIR* dir = ::opendir("/proc");
    if (!dir) return std::nullopt;
    std::vector<ProcessEntry> out;
    while (dirent* e = ::readdir(dir)) {
        std::uint32_t pid = 0;
        if (!parse_pid(e->d_name, pid)) continue;
        std::string name = process_exe_name(pid);
        if (name.empty()) continue;  // kernel threads and processes that just ended
        out.push_back(ProcessEntry{pid, std::move(name)});
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.pid < b.pid; });
    return out;
}

CommandLineResult read_command_line(std::uint32_t pid) {
    CommandLineResult r;
    if (pid == 0) {
        r.status = CommandLineStatus::NoSuchProcess;
        return r;
    }
    std::string raw;
    int err = 0;
    if (!read_proc_file(proc_path(pid, "cmdline"), raw, err)) {
        if (err == ENOENT || err == ESRCH)
            r.status = CommandLineStatus::NoSuchProcess;
        else if (err == EACCES || err == EPERM)
            r.status = CommandLineStatus::AccessDenied;
        else
            r.status = CommandLineStatus::ReadFailed;
        return r;
    }
    r.args = split_nul(raw);
    r.command_line = join_command_line(r.args);
    r.status = r.command_line.empty() ? CommandLineStatus::Empty : CommandLineStatus::Ok;
    if (r.status == CommandLineStatus::Empty) r.args.clear();
    return r;
}

std::string join_command_line(std::vector<std::string> const& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out.push_back(' ');
        std::string const& a = args[i];
        bool quote = a.empty() || a.find_first_of(" \t\n\v\"") != std::string::npos;
        if (!quote) {
            out += a;
            continue;
        }
        out.push_back('"');
        std::size_t backslashes = 0;
        for (char c : a) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                out.append(backslashes * 2 + 1, '\\');
            } else {
                out.append(backslashes, '\\');
            }
            backslashes = 0;
            out.push_back(c);
        }
        out.append(backslashes * 2, '\\');
        out.push_back('"');
    }
    return out;
}

std::vector<std::string> split_command_line(std::string const& text) {
    std::vector<std::string> args;
    std::size_t i = 0;
    std::size_t const n = text.size();
    for (;;) {
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            char const c = text[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t slashes = 0;
                while (i < n && text[i] == '\\') ++slashes, ++i;
                if (i < n && text[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && text[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg.push_back(c);
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::getuid()); }

std::optional<std::vector<ProcessEntry>> list_own_processes() {
    auto listing = list_processes();
    if (!listing) return listing;
    std::uint32_t const me = current_user_id();
    std::erase_if(*listing, [me](ProcessEntry const& p) { return process_user_id(p.pid) != me; });
    return listing;
}

bool process_alive(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    char state = process_state(pid);
    if (state == 0) return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    return state != 'Z' && state != 'X';
}

std::optional<std::uint32_t> process_user_id(std::uint32_t pid) {
    uid_t uid = 0;
    if (pid == 0 || !process_real_uid(pid, uid)) return std::nullopt;
    return static_cast<std::uint32_t>(uid);
}

std::optional<std::uint32_t> process_parent_id(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    // 0 is a parent too: that of PID 1, and of a process whose parent lies
    // outside this PID namespace.
    std::string const field = stat_field(pid, 4);
    std::uint32_t ppid = 0;
    if (field != "0" && !parse_pid(field.c_str(), ppid)) return std::nullopt;
    return ppid;
}

std::optional<ProcessEnd> wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds limit) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return ProcessEnd{};
    int const fd = open_pidfd(static_cast<pid_t>(pid));
    if (fd < 0 && errno == ESRCH) return ProcessEnd{};
    // Read once the pid is held: the identity of the process it names.
    std::string const start_time = stat_field(pid, 22);
    auto const until = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        return std::max<std::int64_t>(0, ms.count());
    };
    bool ended = false;
    if (fd >= 0) {
        // The pidfd turns readable when the process ends, our child or not.
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            int const r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left(), INT_MAX)));
            if (r > 0) {
                ended = true;
                break;
            }
            if (r == 0 || errno != EINTR) break;
        }
        if (!ended && left() > 0) ended = start_time.empty() || ended_by_proc(pid, start_time);
    } else {
        // No pidfds (a kernel before 5.3): /proc, by the start time.
        if (start_time.empty()) return ProcessEnd{};
        while (!(ended = ended_by_proc(pid, start_time)) && left() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left(), 50)));
    }
    std::optional<ProcessEnd> end;
    if (ended) end = how_it_ended(fd, pid, start_time);
    if (fd >= 0) ::close(fd);
    return end;
}

bool terminate_own_process(std::uint32_t pid, std::string const& exe_name) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX) || exe_name.empty()) return false;
    // Opened first: if this process ends and its pid is reused while we look
    // at /proc, the signal below fails instead of reaching the newcomer.
    int const fd = open_pidfd(static_cast<pid_t>(pid));
    if (fd < 0) return false;
    uid_t owner = 0;
    bool const ours = process_real_uid(pid, owner) && owner == ::getuid();
    bool sent = false;
    if (ours && iequals(process_exe_name(pid), exe_name)) sent = send_pidfd_signal(fd, SIGKILL);
    ::close(fd);
    return sent;
}

}  // namespace yonu::platform
