#pragma once
// A log file of ours that cannot fill the disk, whoever writes into it.
// Much of what the programs log comes from pages, peers and frames they do
// not control, so the bounds live here, where every line passes:
//  - a line longer than `max_line_bytes` is cut, saying how much was left out;
//  - lines past the rate (a burst, then a steady number a second) are
//    dropped, and the next line written says how many went. The rate is
//    kept per source: a flood from one (a frame's refused requests, a
//    peer's replies) uses up its own share only, and never silences the
//    program's own lines or another source's;
//  - a file that would grow past `max_file_bytes` is moved aside to
//    "<name>.1" (replacing the one before) and a new file is begun.
// Several processes may append to one file: each line is one write on a file
// opened for appending, and the move aside is made under a lock by whichever
// process finds the file full, once. A link put where the log should be is
// refused, not followed.
#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace yonu::platform {

struct LogLimits {
    std::uint64_t max_file_bytes = 16ull << 20;
    std::size_t max_line_bytes = 8192;
    double burst_lines = 2000;
    double lines_per_second = 200;
    // Sources with a rate of their own besides the program's; any more share one.
    std::size_t max_sources = 32;
    mode_t mode = 0600;
};

// `line` cut to `max` bytes, a UTF-8 sequence never split, with what was
// left out named at the end; as it is when it fits.
std::string cut_log_line(std::string_view line, std::size_t max);

class LogFile {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogFile(LogLimits limits = {});
    LogFile(LogFile const&) = delete;
    LogFile& operator=(LogFile const&) = delete;

    // Where lines go; empty turns the log off.
    void set_path(std::string path);
    std::string path() const;

    // Appends `line` (cut to its bound) and `eol`, one of the program's own
    // lines. False when nothing was written: no path, the file cannot be
    // opened, or the line was dropped.
    bool append(std::string_view line, std::string_view eol = "\n");
    // The same for a line of `source` (a name of the caller's choosing, the
    // empty one being the program's own), under that source's rate.
    bool append_from(std::string_view source, std::string_view line, std::string_view eol = "\n");
    // The same into the file at `path`, for a writer whose file may move
    // (the rates and the counts of dropped lines are this object's), a line
    // of `source`.
    bool append_to(std::string const& path, std::string_view line, std::string_view eol = "\n",
                   std::string_view source = {});

    // Lines dropped for the rate since this object was made.
    std::uint64_t dropped() const;

    // For tests: the clock the rate is measured with.
    void set_clock_for_tests(Clock::time_point (*now)()) { now_ = now; }

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point refilled{};
        std::uint64_t dropped_since_written = 0;
    };
    Bucket& bucket_of(std::string_view source);
    bool take_token(Bucket& bucket);
    bool write_locked(std::string const& path, std::string_view source, std::string_view line, std::string_view eol);

    LogLimits const limits_;
    mutable std::mutex mutex_;
    std::string path_;
    std::map<std::string, Bucket, std::less<>> buckets_;  // "" the program's own
    Bucket overflow_;                                     // the sources past max_sources
    std::uint64_t dropped_total_ = 0;
    Clock::time_point (*now_)() = &Clock::now;
};

}  // namespace yonu::platform
