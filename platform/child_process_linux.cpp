#include "platform/child_process.h"
#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <thread>

extern char** environ;

namespace yonu::platform {
namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end = fds[0];
        write_end = fds[1];
        return true;
    }
    void close_both() {
        close_fd(read_end);
        close_fd(write_end);
    }
};

int remaining_ms(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now()).count();
    if (left <= 0) return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which would end the
// whole program: block it on this thread for the write and swallow a pending one.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        sigpending(&pending_);
        already_pending_ = sigismember(&pending_, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
    }
    ~SigpipeGuard() {
        if (!already_pending_) {
            sigset_t now;
            sigpending(&now);
            if (sigismember(&now, SIGPIPE) == 1) {
                timespec zero{0, 0};
                while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {}
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_set_{}, pending_{}, old_{};
    bool already_pending_ = false;
};

// Written before the program has threads, only read afterwards.
std::vector<std::string>& own_variables() {
    static std::vector<std::string> names;
    return names;
}

std::vector<std::string> build_environment(std::vector<std::pair<std::string, std::string>> const& add) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (auto const& [k, v] : add)
            if (k == name) replaced = true;
        for (auto const& own : own_variables())
            if (own == name) replaced = true;
        if (!replaced) env.push_back(std::move(entry));
    }
    for (auto const& [k, v] : add) env.push_back(std::string(k).append("=").append(v));
    return env;
}

}  // namespace

void keep_out_of_children(std::string name) { own_variables().push_back(std::move(name)); }

ChildProcess::~ChildProcess() {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    if (pid_ > 0) reap(WNOHANG);
}

bool ChildProcess::start(SpawnOptions const& options, std::string* error) {
    StartFailure stage = StartFailure::Arguments;
    auto fail = [&](std::string const& why) {
        start_failure_ = stage;
        if (error) *error = why;
        return false;
    };
    start_failure_ = StartFailure::None;
    if (pid_ > 0) return fail("already started");
    if (options.argv.empty() || options.argv[0].empty()) return fail("empty argument vector");

    Pipe in, out, err;
    auto cleanup = [&] {
        in.close_both();
        out.close_both();
        err.close_both();
    };
    struct Wanted {
        StreamMode mode;
        Pipe* pipe;
        StartFailure failure;
    };
    for (Wanted const& w : {Wanted{options.stdin_mode, &in, StartFailure::StdinPipe},
                            Wanted{options.stdout_mode, &out, StartFailure::StdoutPipe},
                            Wanted{options.stderr_mode, &err, StartFailure::StderrPipe}}) {
        if (w.mode != StreamMode::Pipe || w.pipe->open()) continue;
        int e = errno;
        cleanup();
        stage = w.failure;
        fail(std::string("pipe: ") + std::strerror(e));
        errno = e;
        return false;
    }

    // One descriptor for both streams, opened here so that a failure is ours
    // to report rather than the child's; close-on-exec keeps it from leaking
    // into other children started meanwhile (dup2 clears the flag in this one).
    int append_fd = -1;
    if (options.stdout_mode == StreamMode::AppendFile || options.stderr_mode == StreamMode::AppendFile) {
        append_fd = options.append_file.empty() ? -1
                                                : ::open(options.append_file.c_str(),
                                                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (append_fd < 0) {
            int e = options.append_file.empty() ? ENOENT : errno;
            cleanup();
            stage = StartFailure::OutputFile;
            fail(options.append_file + ": " + std::strerror(e));
            errno = e;
            return false;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto wire = [&](StreamMode mode, int child_fd, int pipe_fd, int flags) {
        if (mode == StreamMode::Pipe)
            posix_spawn_file_actions_adddup2(&actions, pipe_fd, child_fd);
        else if (mode == StreamMode::Null)
            posix_spawn_file_actions_addopen(&actions, child_fd, "/dev/null", flags, 0);
        else if (mode == StreamMode::AppendFile && child_fd != STDIN_FILENO)
            posix_spawn_file_actions_adddup2(&actions, append_fd, child_fd);
    };
    wire(options.stdin_mode, STDIN_FILENO, in.read_end, O_RDONLY);
    wire(options.stdout_mode, STDOUT_FILENO, out.write_end, O_WRONLY);
    wire(options.stderr_mode, STDERR_FILENO, err.write_end, O_WRONLY);
    if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all_default;
    sigemptyset(&none);
    sigemptyset(&all_default);
    // The child starts with default dispositions, whatever we ignore (SIGPIPE...).
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&all_default, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all_default);
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (auto const& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = build_environment(options.env);
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    char const* program = options.program.empty() ? argv[0] : options.program.c_str();
    pid_t pid = -1;
    int rc = options.search_path ? ::posix_spawnp(&pid, program, &actions, &attr, argv.data(), envp.data())
                                 : ::posix_spawn(&pid, program, &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close_fd(append_fd);
    if (rc != 0) {
        cleanup();
        stage = StartFailure::Spawn;
        fail(std::string(program) + ": " + std::strerror(rc));
        errno = rc;
        return false;
    }

    close_fd(in.read_end);
    close_fd(out.write_end);
    close_fd(err.write_end);
    pid_ = pid;
    stdin_fd_ = in.write_end;
    stdout_fd_ = out.read_end;
    stderr_fd_ = err.read_end;
    line_buffer_.clear();
    stdout_eof_ = false;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        exit_code_.reset();
        signaled_ = false;
    }
    return true;
}

bool ChildProcess::write_stdin(std::string_view bytes) {
    if (stdin_fd_ < 0) return false;
    SigpipeGuard guard;
    return write_all(stdin_fd_, bytes);
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() { close_fd(stderr_fd_); }

PipeRead ChildProcess::read_fd(int fd, std::string& out, Ms timeout, std::size_t max_bytes) {
    if (fd < 0) return PipeRead::Error;
    auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, remaining_ms(deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return PipeRead::Error;
        }
        if (rc == 0) return PipeRead::Timeout;
        char buf[65536];
        std::size_t want = max_bytes < sizeof buf ? max_bytes : sizeof buf;
        if (want == 0) want = 1;
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return PipeRead::Error;
        }
        if (n == 0) return PipeRead::Eof;
        out.append(buf, static_cast<std::size_t>(n));
        return PipeRead::Data;
    }
}

PipeRead ChildProcess::read_stdout(std::string& out, Ms timeout, std::size_t max_bytes) {
    // Bytes already pulled in by read_stdout_line come first.
    if (!line_buffer_.empty()) {
        std::size_t n = std::min(max_bytes, line_buffer_.size());
        out.append(line_buffer_, 0, n);
        line_buffer_.erase(0, n);
        return PipeRead::Data;
    }
    if (stdout_eof_) return PipeRead::Eof;
    PipeRead r = read_fd(stdout_fd_, out, timeout, max_bytes);
    if (r == PipeRead::Eof) stdout_eof_ = true;
    return r;
}

PipeRead ChildProcess::read_stderr(std::string& out, Ms timeout, std::size_t max_bytes) {
    return read_fd(stderr_fd_, out, timeout, max_bytes);
}

PipeRead ChildProcess::read_stdout_line(std::string& line, Ms timeout) {
    auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        auto nl = line_buffer_.find('\n');
        if (nl != std::string::npos) {
            line.assign(line_buffer_, 0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            line_buffer_.erase(0, nl + 1);
            return PipeRead::Data;
        }
        if (stdout_eof_) {
            if (line_buffer_.empty()) return PipeRead::Eof;
            line = std::move(line_buffer_);
            line_buffer_.clear();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return PipeRead::Data;
        }
        PipeRead r = read_fd(stdout_fd_, line_buffer_, Ms(remaining_ms(deadline)), 65536);
        if (r == PipeRead::Eof) {
            stdout_eof_ = true;
            continue;
        }
        if (r != PipeRead::Data) return r;
    }
}

bool ChildProcess::reap(int flags) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (exit_code_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        if (WIFEXITED(status)) {
            exit_code_ = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            exit_code_ = 128 + WTERMSIG(status);
            signaled_ = true;
        } else {
            return false;
        }
        return true;
    }
    if (r < 0 && errno == ECHILD) {
        // Reaped elsewhere (a SIGCHLD handler of someone else): the code is unknown.
        exit_code_ = -1;
        return true;
    }
    return false;
}

std::optional<int> ChildProcess::wait_for(Ms timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = SteadyClock::now() + timeout;
    // A pidfd lets us sleep until the exit instead of polling.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    for (;;) {
        if (reap(WNOHANG)) break;
        int left = remaining_ms(deadline);
        if (left <= 0) break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            std::this_thread::sleep_for(Ms(left < 5 ? left : 5));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return exit_code();
}

int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    // In slices, so the state lock is never held across a blocking wait.
    std::optional<int> code;
    while (!(code = wait_for(Ms(60000)))) {}
    return *code;
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    return !reap(WNOHANG);
}

std::optional<int> ChildProcess::exit_code() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return exit_code_;
}

bool ChildProcess::killed_by_signal() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return signaled_;
}

bool ChildProcess::terminate() {
    if (!running()) return false;
    return ::kill(pid_, SIGTERM) == 0;
}

bool ChildProcess::kill() {
    if (!running()) return false;
    return ::kill(pid_, SIGKILL) == 0;
}

void ChildProcess::detach() {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    if (pid_ > 0 && !reap(WNOHANG)) {
        // Someone must collect its exit status or it stays a zombie while we live.
        pid_t pid = pid_;
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
    }
    pid_ = -1;
}

namespace {

std::atomic<bool> g_hold_detached_middle{false};

// How long the caller (often the UI thread) waits for the middle process's
// report before giving up on it.
constexpr int kDetachedReportLimitMs = 5000;

// What the middle process and the program's process report, one record per
// write (well under PIPE_BUF, so never split or mixed).
enum DetachedReport : std::int32_t {
    kStartedPid = 1,   // value: the program's pid
    kStartFailed = 2,  // value: errno of the setup or exec that failed
    kForkFailed = 3,   // value: errno of the middle process's fork
};

void report_to(int fd, std::int32_t kind, std::int32_t value) {
    std::int32_t const record[2] = {kind, value};
    while (::write(fd, record, sizeof record) < 0 && errno == EINTR) {}
}

// A descriptor of ours numbered 3 or above, so that putting the program's
// standard streams in place can never close it.
bool lift_above_stdio(int& fd) {
    if (fd < 0 || fd > STDERR_FILENO) return true;
    int const lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (lifted < 0) return false;
    ::close(fd);
    fd = lifted;
    return true;
}

// Everything the program's process needs, prepared before the fork: the
// program has threads, one of which may hold the allocator's or another
// lock at that moment, so from the fork to the exec only async-signal-safe
// calls run (no allocation, no strings built, no locks taken).
struct DetachedPlan {
    std::vector<std::string> candidates;  // paths tried in turn, as execvp would
    std::vector<char*> argv;
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    char const* working_dir = nullptr;
    int stdio[3] = {-1, -1, -1};  // what becomes descriptor 0, 1, 2; -1 keeps ours
    int null_fd = -1;
    int append_fd = -1;
    int report_fd = -1;
    unsigned max_fd = 1024;

    ~DetachedPlan() {
        close_fd(null_fd);
        close_fd(append_fd);
    }
};

std::vector<std::string> program_candidates(std::string const& program, bool search_path) {
    if (!search_path || program.find('/') != std::string::npos) return {program};
    // The caller's PATH, as posix_spawnp looks it up; an empty entry is the
    // working folder.
    char const* path = ::getenv("PATH");
    std::string const dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t const end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Runs in the program's process, between fork and exec: async-signal-safe
// calls only. Returns only on failure, with errno set.
void exec_planned(DetachedPlan const& plan) {
    if (::setsid() < 0) return;
    for (int i = 0; i < 3; ++i)
        if (plan.stdio[i] >= 0 && ::dup2(plan.stdio[i], i) < 0) return;
    if (plan.working_dir && ::chdir(plan.working_dir) != 0) return;
    // Descriptors the caller left inheritable (its own or a library's) stay
    // with the caller: only the standard streams and the report (closed by
    // the exec) go through.
    unsigned const report = static_cast<unsigned>(plan.report_fd);
    if ((report > 3 && ::close_range(3, report - 1, 0) != 0) || ::close_range(report + 1, ~0U, 0) != 0) {
        for (unsigned fd = 3; fd < plan.max_fd; ++fd)
            if (fd != report) ::close(static_cast<int>(fd));
    }
    bool denied = false;
    int last = ENOENT;
    for (auto const& candidate : plan.candidates) {
        ::execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
        int const e = errno;
        if (e == EACCES) {
            denied = true;
        } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
            errno = e;
            return;
        }
        last = e;
    }
    errno = denied ? EACCES : last;
}

// Runs in a freshly forked child: default dispositions for every signal the
// caller handles or ignores, then nothing blocked, as a new program expects.
void reset_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
        if (old.sa_handler != SIG_DFL) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The middle process, forked from the caller: starts the program's process
// and ends, reporting the program's pid (the program's process reports a
// failed start itself).
[[noreturn]] void run_middle(DetachedPlan const& plan) {
    reset_signals();
    while (g_hold_detached_middle.load(std::memory_order_relaxed)) ::pause();
    pid_t const program = ::_Fork();
    if (program == 0) {
        exec_planned(plan);
        report_to(plan.report_fd, kStartFailed, errno);
        ::_exit(127);
    }
    if (program < 0)
        report_to(plan.report_fd, kForkFailed, errno);
    else
        report_to(plan.report_fd, kStartedPid, program);
    ::_exit(0);
}

// Collects the middle process's status, never blocking the caller long: one
// that does not go even after SIGKILL (stuck in the kernel) is left to a
// thread that waits for it.
void reap_middle(pid_t middle) {
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        pid_t const r = ::waitpid(middle, &status, WNOHANG);
        if (r == middle || (r < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(Ms(10));
    }
    std::thread([middle] {
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

}  // namespace

void hold_detached_starts_for_tests(bool hold) { g_hold_detached_middle.store(hold); }

pid_t spawn_detached(SpawnOptions options, std::string* error) {
    auto fail = [&](int e, std::string const& why) -> pid_t {
        if (error) *error = why;
        errno = e;
        return -1;
    };
    if (options.argv.empty() || options.argv[0].empty()) return fail(EINVAL, "empty argument vector");
    std::string const program = options.program.empty() ? options.argv[0] : options.program;

    DetachedPlan plan;
    plan.candidates = program_candidates(program, options.search_path);
    for (auto& a : options.argv) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    plan.env_strings = build_environment(options.env);
    for (auto& e : plan.env_strings) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    if (!options.working_dir.empty()) plan.working_dir = options.working_dir.c_str();
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        plan.max_fd = static_cast<unsigned>(std::min<rlim_t>(files.rlim_cur, 1U << 20));

    // The streams are opened here, so a failure is reported as the caller's.
    // Nothing of the caller's is handed over: a pipe becomes /dev/null.
    StreamMode const modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    bool wants_null = false;
    bool wants_append = false;
    for (int i = 0; i < 3; ++i) {
        wants_null = wants_null || modes[i] == StreamMode::Null || modes[i] == StreamMode::Pipe;
        wants_append = wants_append || (i > 0 && modes[i] == StreamMode::AppendFile);
    }
    if (wants_null) {
        plan.null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (plan.null_fd < 0 || !lift_above_stdio(plan.null_fd)) {
            int const e = errno;
            return fail(e, std::string("/dev/null: ") + std::strerror(e));
        }
    }
    if (wants_append) {
        // O_NONBLOCK: a FIFO with no reader in its place fails at once
        // instead of holding the caller; the program gets a blocking stream.
        plan.append_fd = options.append_file.empty()
                             ? -1
                             : ::open(options.append_file.c_str(),
                                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (plan.append_fd < 0 || !lift_above_stdio(plan.append_fd)) {
            int const e = options.append_file.empty() ? ENOENT : errno;
            return fail(e, options.append_file + ": " + std::strerror(e));
        }
        int const flags = ::fcntl(plan.append_fd, F_GETFL);
        if (flags >= 0) ::fcntl(plan.append_fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == StreamMode::Null || modes[i] == StreamMode::Pipe)
            plan.stdio[i] = plan.null_fd;
        else if (modes[i] == StreamMode::AppendFile && i > 0)
            plan.stdio[i] = plan.append_fd;
    }

    // A short-lived middle process starts the program and ends at once: the
    // program is then no descendant of ours (the system adopts it), as a
    // browser or a game the user opened through us should be.
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0 || !lift_above_stdio(report[0]) || !lift_above_stdio(report[1])) {
        int const e = errno;
        close_fd(report[0]);
        close_fd(report[1]);
        return fail(e, std::string("pipe: ") + std::strerror(e));
    }
    plan.report_fd = report[1];

    // No handler of ours may run in the children before they have reset them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t const middle = ::fork();
    if (middle == 0) run_middle(plan);
    int const fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close_fd(report[1]);
    if (middle < 0) {
        close_fd(report[0]);
        return fail(fork_errno, std::string("fork: ") + std::strerror(fork_errno));
    }

    // Read until every writer is gone: the middle process when it ends, the
    // program's process when its exec succeeds (close-on-exec) or after it
    // reported the failure. Bounded, since the caller may be the UI thread.
    std::string got;
    bool timed_out = false;
    auto const deadline = SteadyClock::now() + Ms(kDetachedReportLimitMs);
    for (;;) {
        pollfd p{report[0], POLLIN, 0};
        int const rc = ::poll(&p, 1, remaining_ms(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) {
            timed_out = true;
            break;
        }
        if (rc < 0) break;
        char buf[64];
        ssize_t const n = ::read(report[0], buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close_fd(report[0]);

    pid_t started = -1;
    int failed_errno = 0;
    std::int32_t failed_kind = 0;
    for (std::size_t at = 0; at + 2 * sizeof(std::int32_t) <= got.size(); at += 2 * sizeof(std::int32_t)) {
        std::int32_t record[2];
        std::memcpy(record, got.data() + at, sizeof record);
        if (record[0] == kStartedPid && record[1] > 0) {
            started = static_cast<pid_t>(record[1]);
        } else if (record[0] == kStartFailed || record[0] == kForkFailed) {
            failed_kind = record[0];
            failed_errno = record[1];
        }
    }
    if (timed_out) {
        // Whatever was started has not reached its program: it goes, and
        // the caller hears of a failure, never of a pid.
        if (started > 0) ::kill(started, SIGKILL);
        ::kill(middle, SIGKILL);
    }
    reap_middle(middle);
    if (timed_out)
        return fail(ETIMEDOUT, program + ": the starting process did not report within " +
                                   std::to_string(kDetachedReportLimitMs / 1000) + " s");
    if (failed_kind == kForkFailed) return fail(failed_errno, std::string("fork: ") + std::strerror(failed_errno));
    if (failed_kind == kStartFailed) return fail(failed_errno, program + ": " + std::strerror(failed_errno));
    if (started <= 0) return fail(ECHILD, "the starting process ended without a report");
    return started;
}

}  // namespace yonu::platform
