#pragma once
// yonu_updater.log: one process-wide log, shared by the UI thread and the
// update thread. Calls made before Open() or after Close() do nothing.
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/log_file.h"

namespace yonu {

class Logger {
public:
    static Logger& Instance();

    // Picks the log file: `preferred` when it can be opened for writing,
    // else "yonu_updater.log" in the system's temporary folder. Returns the
    // chosen path.
    static std::string ChooseLogPath(std::string const& preferred);

    // Opens the file for appending and writes the banner; false (and
    // logging stays off) when it cannot be opened. The file is bounded
    // (platform/log_file.h) and a link in its place is refused.
    bool Open(std::string const& path);
    void Close();
    bool IsOpen();
    std::string Path();

    void Info(std::string const& text);
    void Warn(std::string const& text);
    void Error(std::string const& text);

    // Local time as "%Y-%m-%d %H:%M:%S".
    static std::string GetTimestamp();

private:
    Logger() = default;
    ~Logger();
    void Write(char const* level, std::string const& text);

    std::string path_;
    platform::LogFile file_;
    std::mutex mutex_;
    bool opened_ = false;
};

}  // namespace yonu
