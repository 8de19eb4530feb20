#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <utility>

#include "platform/files.h"

namespace yonu::platform {

std::string cut_log_line(std::string_view line, std::size_t max) {
    if (line.size() <= max) return std::string(line);
    // Back off to the start of a UTF-8 sequence, so the cut leaves no half
    // character behind.
    std::size_t keep = max;
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
    std::string out(line.substr(0, keep));
    out += " [... +" + std::to_string(line.size() - keep) + " bytes]";
    return out;
}

LogFile::LogFile(LogLimits limits) : limits_(limits), tokens_(limits.burst_lines) {}

void LogFile::set_path(std::string path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

std::string LogFile::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

std::uint64_t LogFile::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_total_;
}

bool LogFile::take_token() {
    Clock::time_point const now = now_();
    if (refilled_ == Clock::time_point{}) refilled_ = now;
    double const seconds = std::chrono::duration<double>(now - refilled_).count();
    if (seconds > 0) {
        tokens_ = std::min(limits_.burst_lines, tokens_ + seconds * limits_.lines_per_second);
        refilled_ = now;
    }
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

namespace {

int open_log(std::string const& path, mode_t mode) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
}

// Moves a full log aside once, whichever of the processes that append to it
// gets here first: under the file's lock, and only while the name still
// holds the file this process found full.
int make_room(int fd, std::string const& path, mode_t mode) {
    ::flock(fd, LOCK_EX);
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        ::rename(path.c_str(), (path + ".1").c_str());
    ::close(fd);
    return open_log(path, mode);
}

}  // namespace

bool LogFile::append(std::string_view line, std::string_view eol) {
    std::lock_guard lock(mutex_);
    return write_locked(path_, line, eol);
}

bool LogFile::append_to(std::string const& path, std::string_view line, std::string_view eol) {
    std::lock_guard lock(mutex_);
    return write_locked(path, line, eol);
}

bool LogFile::write_locked(std::string const& path, std::string_view line, std::string_view eol) {
    if (path.empty()) return false;
    if (!take_token()) {
        ++dropped_since_written_;
        ++dropped_total_;
        return false;
    }
    std::string text;
    if (dropped_since_written_ > 0) {
        text +=
            "[log] " + std::to_string(dropped_since_written_) + " linhas descartadas (mensagens demais em pouco tempo)";
        text += eol;
    }
    text += cut_log_line(line, limits_.max_line_bytes);
    text += eol;

    int fd = open_log(path, limits_.mode);
    if (fd < 0) return false;
    struct stat st {};
    // A FIFO or a device put in the log's place takes nothing from us.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) + text.size() > limits_.max_file_bytes) {
        fd = make_room(fd, path, limits_.mode);
        if (fd < 0) return false;
    }
    bool const ok = write_all(fd, text);
    ::close(fd);
    if (ok) dropped_since_written_ = 0;
    return ok;
}

}  // namespace yonu::platform
