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

LogFile::LogFile(LogLimits limits) : limits_(limits) { overflow_.tokens = limits.burst_lines; }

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

LogFile::Bucket& LogFile::bucket_of(std::string_view source) {
    auto it = buckets_.find(source);
    if (it != buckets_.end()) return it->second;
    // The program's own share is always there; others until there are
    // enough, so names made up by a flood cannot grow the map.
    if (!source.empty() && buckets_.size() >= limits_.max_sources + (buckets_.count("") ? 1 : 0)) return overflow_;
    Bucket fresh;
    fresh.tokens = limits_.burst_lines;
    return buckets_.emplace(std::string(source), fresh).first->second;
}

bool LogFile::take_token(Bucket& bucket) {
    Clock::time_point const now = now_();
    if (bucket.refilled == Clock::time_point{}) bucket.refilled = now;
    double const seconds = std::chrono::duration<double>(now - bucket.refilled).count();
    if (seconds > 0) {
        bucket.tokens = std::min(limits_.burst_lines, bucket.tokens + seconds * limits_.lines_per_second);
        bucket.refilled = now;
    }
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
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
    return write_locked(path_, "", line, eol);
}

bool LogFile::append_from(std::string_view source, std::string_view line, std::string_view eol) {
    std::lock_guard lock(mutex_);
    return write_locked(path_, source, line, eol);
}

bool LogFile::append_to(std::string const& path, std::string_view line, std::string_view eol, std::string_view source) {
    std::lock_guard lock(mutex_);
    return write_locked(path, source, line, eol);
}

bool LogFile::write_locked(std::string const& path, std::string_view source, std::string_view line,
                           std::string_view eol) {
    if (path.empty()) return false;
    Bucket& bucket = bucket_of(source);
    if (!take_token(bucket)) {
        ++bucket.dropped_since_written;
        ++dropped_total_;
        return false;
    }
    std::string text;
    // Said before the source's next line, so the count stands beside what it counts.
    if (bucket.dropped_since_written > 0) {
        text += "[log] " + std::to_string(bucket.dropped_since_written) +
                " linhas descartadas (mensagens demais em pouco tempo)";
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
    if (ok) bucket.dropped_since_written = 0;
    return ok;
}

}  // namespace yonu::platform
