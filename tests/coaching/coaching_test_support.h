#pragma once
// What the coaching tests share: a private temporary folder that holds the
// product folder (XDG_DATA_HOME), the cache folder (XDG_CACHE_HOME) and the
// debug log, and reads of that log.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"

namespace yonu::testing {

class CoachingSandbox {
public:
    CoachingSandbox() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "yonu-coach-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) dir_ = tmpl;
        ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
        log_path_ = dir_ + "/yonu-debug.log";
        set_debug_log_path_for_tests(log_path_);
    }
    ~CoachingSandbox() {
        set_debug_log_path_for_tests("");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    CoachingSandbox(CoachingSandbox const&) = delete;
    CoachingSandbox& operator=(CoachingSandbox const&) = delete;

    std::string const& dir() const { return dir_; }
    // The voice lines' cache, in the user's cache folder.
    std::string cache_dir() const { return dir_ + "/cache/yonu/coaching-audio"; }

    // The messages logged so far, without the "[PID n] " prefix.
    std::vector<std::string> lines() const {
        std::string text;
        read_file(log_path_, text);
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (auto p = line.find("] "); line.rfind("[PID ", 0) == 0 && p != std::string::npos) line.erase(0, p + 2);
            out.push_back(line);
            pos = end + 1;
        }
        return out;
    }
    // How many logged messages contain the text.
    int count(std::string const& text) const {
        int n = 0;
        for (auto const& l : lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    bool has(std::string const& text) const { return count(text) > 0; }
    // Waits (real time, bounded) until a message containing the text was logged `n` times.
    bool wait_for(std::string const& text, int n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        auto const end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (count(text) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return count(text) >= n;
    }

private:
    std::string dir_;
    std::string log_path_;
};

// Waits (real time, bounded) until the condition holds.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

}  // namespace yonu::testing
