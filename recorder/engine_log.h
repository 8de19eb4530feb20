#pragma once
// The engine's debug log (standard error and yonu-recorder-debug.log) and its
// protocol output (standard output). Each has its own lock, so libobs threads
// can write whole lines while the main thread does too; the two locks are
// never held together.

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/log_file.h"

namespace yonu::rec {

class EngineLog {
public:
    EngineLog() = default;
    ~EngineLog();
    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;

    bool open_file(const std::string& path);  // for appending, bounded (platform/log_file.h)
    void close_file();
    void set_stderr(bool on) { to_stderr_ = on; }
    // Every formatted message also goes to `tap` (tests read the log this way).
    void set_tap(std::function<void(const std::string&)> tap) { tap_ = std::move(tap); }

    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void log_text(const std::string& message);

private:
    std::mutex mutex_;
    platform::LogFile file_;
    bool to_stderr_ = true;
    std::function<void(const std::string&)> tap_;
};

class ProtocolOut {
public:
    explicit ProtocolOut(std::function<void(const std::string& line)> write) : write_(std::move(write)) {}
    void emit_json(const nlohmann::json& obj);
    void emit_error(const std::string& message);

private:
    std::mutex mutex_;
    std::function<void(const std::string&)> write_;
};

}  // namespace yonu::rec
