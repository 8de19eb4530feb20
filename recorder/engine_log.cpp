#include "recorder/engine_log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <cstdarg>
#include <ctime>

#include "recorder/engine_rules.h"

namespace yonu::rec {

EngineLog::~EngineLog() { close_file(); }

bool EngineLog::open_file(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Made now, so that a folder the engine cannot write to is known at once.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        file_.set_path({});
        return false;
    }
    ::close(fd);
    file_.set_path(path);
    return true;
}

void EngineLog::close_file() {
    std::lock_guard lock(mutex_);
    file_.set_path({});
}

void EngineLog::log(const char* format, ...) {
    char buf[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    log_text(buf);
}

void EngineLog::log_text(const std::string& text) {
    const std::string message = text.substr(0, 2047);
    std::lock_guard lock(mutex_);
    if (to_stderr_) {
        std::fprintf(stderr, "[yonu-recorder] %s\n", message.c_str());
        std::fflush(stderr);
    }
    if (!file_.path().empty()) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        std::tm tm{};
        localtime_r(&tv.tv_sec, &tm);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [yonu-recorder] ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
        file_.append(stamp + message);
    }
    if (tap_) tap_(message);
}

void ProtocolOut::emit_json(const nlohmann::json& obj) {
    const std::string line = protocol_line(obj) + "\n";
    std::lock_guard lock(mutex_);
    write_(line);
}

void ProtocolOut::emit_error(const std::string& message) {
    emit_json(nlohmann::json{{"type", "error"}, {"message", message}});
}

}  // namespace yonu::rec
