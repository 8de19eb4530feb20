#pragma once
// yonu_updater.log (in the user's state folder): one process-wide log, shared by the UI thread and the
// update thread. Calls made before Open() or after Close() do nothing.
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/log_file.h"

namespace yonu {

class Logger {
public:
    static Logger& Instance();

    // The log file: "yonu_updater.log" in the user's state folder
    // (platform::yonu_state_dir, made when missing), never the install
    // folder, which an installed program cannot write, nor a name anyone
    // could take first in a shared folder. Empty when there is no state
    // folder.
    static std::string DefaultLogPath();

    // Opens the file for appending (created 0600, a symbolic link refused)
    // and writes the banner; false (and logging stays off) when it cannot be
    // opened. The file is bounded (platform/log_file.h).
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
