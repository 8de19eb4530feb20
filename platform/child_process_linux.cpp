#include "platform/child_process.h"
#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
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

pid_t spawn_detached(SpawnOptions options, std::string* error) {
    options.new_session = true;
    if (options.stdin_mode == StreamMode::Pipe) options.stdin_mode = StreamMode::Null;
    if (options.stdout_mode == StreamMode::Pipe) options.stdout_mode = StreamMode::Null;
    if (options.stderr_mode == StreamMode::Pipe) options.stderr_mode = StreamMode::Null;
    // A short-lived middle process starts the program and ends at once: the
    // program is then no descendant of ours (the system adopts it), as a
    // browser or a game the user opened through us should be. The middle
    // process reports the program's pid, or why it could not start it.
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int const saved = errno;
        if (error) *error = std::string("pipe: ") + std::strerror(saved);
        errno = saved;
        return -1;
    }
    pid_t const middle = ::fork();
    if (middle < 0) {
        int const saved = errno;
        ::close(report[0]);
        ::close(report[1]);
        if (error) *error = std::string("fork: ") + std::strerror(saved);
        errno = saved;
        return -1;
    }
    if (middle == 0) {
        ::close(report[0]);
        ChildProcess child;
        std::string why;
        std::int32_t head[2] = {-1, 0};  // the program's pid, errno of the failure
        if (child.start(options, &why))
            head[0] = child.pid();
        else
            head[1] = errno;
        std::string bytes(reinterpret_cast<char const*>(head), sizeof head);
        if (head[0] < 0) bytes += why;
        (void)write_all(report[1], bytes);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string got;
    char buf[512];
    for (;;) {
        ssize_t const n = ::read(report[0], buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(report[0]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
    std::int32_t head[2] = {-1, 0};
    if (got.size() < sizeof head) {
        if (error) *error = "the starting process ended without a report";
        errno = ECHILD;
        return -1;
    }
    std::memcpy(head, got.data(), sizeof head);
    if (head[0] <= 0) {
        if (error) *error = got.substr(sizeof head);
        errno = head[1];
        return -1;
    }
    return static_cast<pid_t>(head[0]);
}

}  // namespace yonu::platform
