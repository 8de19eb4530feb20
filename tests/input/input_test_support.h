#pragma once
// What the game-input tests share: a temporary folder, the debug log caught
// in a file of it, and a few file helpers.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/util/debug_log.h"

namespace yonu::testing {

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "yonu-input-XXXXXX").string();
        path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string const& path() const { return path_; }
    std::string operator/(std::string const& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_text(std::string const& path, std::string const& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_all(std::string const& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Catches dbg_log in a file for the object's life.
class LogCapture {
public:
    LogCapture() : path_(dir_ / "yonu-debug.log") { set_debug_log_path_for_tests(path_); }
    ~LogCapture() { set_debug_log_path_for_tests(""); }
    // The messages logged so far, without the "[PID n] " prefix and CR LF.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(read_all(path_));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto const sep = line.find("] ");
            out.push_back(sep == std::string::npos ? line : line.substr(sep + 2));
        }
        return out;
    }
    std::string text() const {
        std::string all;
        for (auto const& l : lines()) all += l + "\n";
        return all;
    }
    bool has(std::string const& fragment) const { return text().find(fragment) != std::string::npos; }
    // Waits (in real time, bounded) until a line holds `fragment`.
    bool wait_for(std::string const& fragment, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        auto const end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (has(fragment)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return has(fragment);
    }
    void clear() const { std::ofstream(path_, std::ios::trunc); }

private:
    ScratchDir dir_;
    std::string path_;
};

}  // namespace yonu::testing
