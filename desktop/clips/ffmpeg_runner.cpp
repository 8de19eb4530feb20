#include "desktop/clips/ffmpeg_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>

#include "desktop/clips/ffmpeg_helpers.h"
#include "desktop/util/debug_log.h"
#include "platform/child_process.h"

namespace yonu {
namespace {

using namespace std::chrono_literals;

// FFmpeg writes its diagnostics to stderr (and, without a progress pipe,
// anything else to stdout); both go to the log file, which we copy from
// pipes because the child's descriptors come only as pipes or /dev/null.
class LogSink {
public:
    explicit LogSink(const std::string& path) {
        if (!path.empty()) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    ~LogSink() { close(); }
    bool open() const { return fd_ >= 0; }
    void write(const char* p, size_t n) {
        while (fd_ >= 0 && n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

enum class Route { Progress, Log };

}  // namespace

bool run_ffmpeg_on_clock(const std::string& ffmpeg_path, const std::vector<std::string>& args,
                         const std::string& log_path, uint32_t timeout_ms, const ClipGenerator::ProgressFn& on_progress,
                         platform::Clock& clock) {
    const bool with_progress = static_cast<bool>(on_progress);
    const std::string cmd = ffmpeg_command_line(ffmpeg_path, args, with_progress);

    platform::SpawnOptions opt;
    opt.argv.reserve(args.size() + 6);
    opt.argv.push_back(ffmpeg_path);
    opt.argv.push_back("-nostdin");
    if (with_progress) {
        opt.argv.insert(opt.argv.end(), {"-nostats", "-progress", "pipe:1"});
    }
    opt.argv.insert(opt.argv.end(), args.begin(), args.end());

    LogSink log(log_path);
    opt.stdin_mode = platform::StreamMode::Null;
    opt.stdout_mode = (with_progress || log.open()) ? platform::StreamMode::Pipe : platform::StreamMode::Null;
    opt.stderr_mode = log.open() ? platform::StreamMode::Pipe : platform::StreamMode::Null;

    platform::ChildProcess child;
    std::string spawn_error;
    if (!child.start(opt, &spawn_error)) {
        // The spawn layer reports why in words rather than as a number.
        dbg_log(("[Clip] ffmpeg spawn failed (err=" + spawn_error + "): " + cmd).c_str());
        return false;
    }

    const Route out_route = with_progress ? Route::Progress : Route::Log;
    LineSplitter lines;
    auto handle = [&](Route route, const char* p, size_t n) {
        if (route == Route::Log) {
            log.write(p, n);
            return;
        }
        lines.feed(p, n, [&](const std::string& line) {
            int64_t ms = 0;
            if (parse_out_time_ms(line, ms)) on_progress(ms);
        });
    };

    struct Pipe {
        int fd;
        Route route;
        bool is_stdout;
    };
    std::vector<Pipe> pipes;
    if (child.stdout_fd() >= 0) pipes.push_back({child.stdout_fd(), out_route, true});
    if (child.stderr_fd() >= 0) pipes.push_back({child.stderr_fd(), Route::Log, false});
    auto close_pipe = [&](size_t i) {
        if (pipes[i].is_stdout) {
            child.close_stdout();
        } else {
            child.close_stderr();
        }
        pipes.erase(pipes.begin() + static_cast<std::ptrdiff_t>(i));
    };

    char buf[4096];
    // Reads what one pipe holds; false at end of input.
    auto read_some = [&](size_t i) {
        for (;;) {
            const ssize_t n = ::read(pipes[i].fd, buf, sizeof buf);
            if (n > 0) {
                handle(pipes[i].route, buf, static_cast<size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;
        }
    };

    const auto started = clock.now();
    bool timed_out = false;
    std::optional<int> code;
    for (;;) {
        bool got_data = false;
        if (!pipes.empty()) {
            std::vector<pollfd> pfds;
            pfds.reserve(pipes.size());
            for (const auto& p : pipes) pfds.push_back({p.fd, POLLIN, 0});
            const int r = ::poll(pfds.data(), pfds.size(), 100);
            if (r > 0) {
                for (size_t i = pfds.size(); i-- > 0;) {
                    if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                        // Only progress keeps the pass going without a look at the
                        // clock: the log is a pipe here only because we copy it, and a
                        // chatty stderr must not carry FFmpeg past its time limit.
                        const bool progress = pipes[i].route == Route::Progress;
                        if (read_some(i)) {
                            if (progress) got_data = true;
                        } else {
                            close_pipe(i);
                        }
                    }
                }
            }
        }
        // Bytes waiting mean FFmpeg is alive and talking: read on before anything else.
        if (got_data) continue;
        code = child.wait_for(pipes.empty() ? 100ms : 0ms);
        if (code) break;
        if (timeout_ms > 0 && clock.now() - started > std::chrono::milliseconds(timeout_ms)) {
            timed_out = true;
            break;
        }
    }

    if (timed_out) {
        dbg_log(("[Clip] ffmpeg timeout (" + std::to_string(timeout_ms / 1000) + "s), matando: " + cmd).c_str());
        child.kill();
        child.wait_for(5000ms);
        log.close();
        return false;
    }

    // The process has ended: take what is still in the pipes. A last progress
    // line without its line feed is dropped.
    // Each read waits for poll: a process FFmpeg left behind may still hold
    // the write end, and a blocking read would then never return.
    for (size_t i = pipes.size(); i-- > 0;) {
        for (;;) {
            pollfd p{pipes[i].fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !read_some(i)) break;
        }
        close_pipe(i);
    }
    log.close();

    if (*code == 0) return true;
    dbg_log(("[Clip] ffmpeg exit=" + std::to_string(static_cast<unsigned>(*code)) + " cmd=" + cmd).c_str());
    return false;
}

bool ClipGenerator::run_ffmpeg(const std::string& ffmpeg_path, const std::vector<std::string>& args,
                               const std::string& log_path, uint32_t timeout_ms, const ProgressFn& on_progress) {
    return run_ffmpeg_on_clock(ffmpeg_path, args, log_path, timeout_ms, on_progress, *platform::real_clock());
}

}  // namespace yonu
