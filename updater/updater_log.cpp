#include "updater/updater_log.h"

#include <fcntl.h>
#include <unistd.h>
#include <ctime>

#include "platform/files.h"

namespace yonu {

Logger& Logger::Instance() {
    // Never destroyed: the update thread may still log while the process exits.
    static Logger* const logger = new Logger();
    return *logger;
}

Logger::~Logger() { Close(); }

std::string Logger::DefaultLogPath() {
    std::string const dir = platform::yonu_state_dir();
    if (dir.empty() || !platform::make_dirs(dir, 0700)) return {};
    return dir + "/yonu_updater.log";
}

bool Logger::Open(std::string const& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    // The user's own file: a link put where the log should be is refused,
    // not followed, and nobody else reads what the update wrote.
    int const fd =
        path.empty() ? -1
                     : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    opened_ = fd >= 0;
    if (fd >= 0) ::close(fd);
    file_.set_path(opened_ ? path : std::string());
    if (!opened_) return false;
    std::string const rule(40, '=');
    file_.append("\n" + rule + "\nYonu Updater Log - " + GetTimestamp() + "\n" + rule);
    return true;
}

void Logger::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    file_.set_path({});
    opened_ = false;
}

bool Logger::IsOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
}

std::string Logger::Path() {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

void Logger::Info(std::string const& text) { Write("INFO", text); }
void Logger::Warn(std::string const& text) { Write("WARN", text); }
void Logger::Error(std::string const& text) { Write("ERROR", text); }

void Logger::Write(char const* level, std::string const& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) return;
    file_.append("[" + GetTimestamp() + "] [" + level + "] " + text);
}

std::string Logger::GetTimestamp() {
    std::time_t const now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

}  // namespace yonu
