#pragma once
// Child processes started from an argument vector with posix_spawn (never
// through a shell), optionally on pipes. No logging, no exceptions.
//
// Thread use: one thread may write stdin while another reads stdout; each
// pipe is used by one thread at a time. wait/terminate/kill may be called
// from any thread.
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yonu::platform {

enum class StreamMode {
    Inherit,  // shares ours
    Null,     // /dev/null
    Pipe,     // a pipe we read (stdout, stderr) or write (stdin)
    // stdout/stderr only: appended to SpawnOptions::append_file, created
    // 0600 when missing; start() fails when it cannot be opened.
    AppendFile,
};

struct SpawnOptions {
    // argv[0] is the program: a path (absolute or relative to the working
    // folder of this process), or a bare name looked up in PATH when
    // search_path is true. The arguments reach the child exactly as given.
    std::vector<std::string> argv;
    bool search_path = false;
    // When not empty, the program to run instead of argv[0]; argv[0] is then
    // only the name the child sees.
    std::string program;
    // Working folder of the child; empty keeps ours.
    std::string working_dir;
    StreamMode stdin_mode = StreamMode::Inherit;
    StreamMode stdout_mode = StreamMode::Inherit;
    StreamMode stderr_mode = StreamMode::Inherit;
    // Starts the child in a session of its own (setsid), so it outlives us and
    // our terminal's signals; use with detach() for programs that must go on
    // after we quit.
    bool new_session = false;
    // The file of the AppendFile streams.
    std::string append_file;
    // Variables added to (or replacing in) our environment for the child.
    std::vector<std::pair<std::string, std::string>> env;
};

enum class PipeRead {
    Data,     // at least one byte appended
    Timeout,  // nothing arrived in time
    Eof,      // the child closed its end
    Error,    // no such pipe, or a read error
};

// Which step of start() failed, for callers that report each step apart.
enum class StartFailure {
    None,
    Arguments,  // already started, or an empty argument vector
    StdinPipe,
    StdoutPipe,
    StderrPipe,
    OutputFile,  // the AppendFile target could not be opened
    Spawn,       // the program could not be started
};

class ChildProcess {
public:
    ChildProcess() = default;
    // Closes our pipe ends and reaps the child when it has ended; a child still
    // running is left running (kill it first when it must not outlive this object).
    ~ChildProcess();
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    // Starts the child. On a system failure errno holds its code.
    // False, with a reason in `error` when given, when the
    // argument vector is empty, a pipe cannot be made or the program cannot be
    // started (missing, not executable, bad working folder).
    bool start(SpawnOptions const& options, std::string* error = nullptr);
    // The step that made the last start() fail (None after a success).
    StartFailure last_start_failure() const { return start_failure_; }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Writes every byte to the child's stdin; false when there is no stdin pipe
    // or the child closed it (no SIGPIPE is raised).
    bool write_stdin(std::string_view bytes);
    // Closes our end of the child's stdin (the child sees end of input).
    void close_stdin();

    // Appends what is available on the pipe (up to `max_bytes`), waiting up to
    // `timeout` for the first byte.
    PipeRead read_stdout(std::string& out, std::chrono::milliseconds timeout, std::size_t max_bytes = 65536);
    PipeRead read_stderr(std::string& out, std::chrono::milliseconds timeout, std::size_t max_bytes = 65536);
    // One line of stdout without its "\n" (and without a "\r" before it), waiting up
    // to `timeout` in total. Bytes of an unfinished line stay buffered for the
    // next call; at end of input a last unterminated line is returned as Data.
    PipeRead read_stdout_line(std::string& line, std::chrono::milliseconds timeout);

    // Our ends of the pipes (-1 when not piped), for callers that poll themselves.
    int stdin_fd() const { return stdin_fd_; }
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    void close_stdout();
    void close_stderr();

    // Waits up to `timeout` for the child to end; its exit code when it did.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // Waits until the child ends; its exit code (-1 when never started).
    int wait();
    // Whether the child still runs (reaps it when it has ended).
    bool running();
    // Exit code once the child has been reaped: the status it exited with, or
    // 128 + the signal number when a signal ended it.
    std::optional<int> exit_code() const;
    // Whether a signal ended it.
    bool killed_by_signal() const;

    // SIGTERM: asks the child to end. False when it is not running.
    bool terminate();
    // SIGKILL. False when it is not running.
    bool kill();

    // Forgets the child without waiting for it (it keeps running); our pipe
    // ends are closed.
    void detach();

private:
    bool reap(int flags);
    PipeRead read_fd(int fd, std::string& out, std::chrono::milliseconds timeout, std::size_t max_bytes);

    StartFailure start_failure_ = StartFailure::None;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string line_buffer_;
    bool stdout_eof_ = false;
    mutable std::mutex state_mutex_;
    std::optional<int> exit_code_;
    bool signaled_ = false;
};

// Starts a program detached (own session, stdio on /dev/null unless told
// otherwise, and no descendant of this process: a middle process starts it
// and ends) and forgets it; its pid, or -1 (errno set) when it could not be
// started.
// The wait for the middle process is bounded (a few seconds): one that does
// not report by then is killed and reaped, and the result is -1 (ETIMEDOUT).
// Only the standard streams reach the program, whatever else the caller
// left inheritable.
pid_t spawn_detached(SpawnOptions options, std::string* error = nullptr);

// Tests only: while held, the middle process of spawn_detached stops before
// starting anything, as one stuck in the kernel would.
void hold_detached_starts_for_tests(bool hold);

// Keeps a variable this process set for its own use out of the environment
// of the programs it starts (unless SpawnOptions::env gives it). Called
// before the program starts any thread.
void keep_out_of_children(std::string name);

}  // namespace yonu::platform
