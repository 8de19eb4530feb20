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
#include "util/scoped_env.h"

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

// A Wine prefix laid out as Wine lays one out: drive_c, the dosdevices
// drive links ("c:" to drive_c, "z:" to the root, others on request) and
// the registry files, with the game's product settings and uninstall entry
// written the way the game's installer leaves them (Windows paths).
class WinePrefixLayout {
public:
    explicit WinePrefixLayout(std::string root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_ + "/drive_c/windows");
        std::filesystem::create_directories(root_ + "/dosdevices");
        link_drive('c', "../drive_c");
        link_drive('z', "/");
        write_text(root_ + "/system.reg",
                   "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n");
        write_text(root_ + "/user.reg",
                   "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n");
    }
    std::string const& path() const { return root_; }
    std::string drive_c() const { return root_ + "/drive_c"; }
    void link_drive(char letter, std::string const& target) {
        std::string const link = root_ + "/dosdevices/" + letter + ":";
        std::error_code ec;
        std::filesystem::remove(link, ec);
        std::filesystem::create_directory_symlink(target, link);
    }
    // The product settings file in C:\ProgramData.
    void product_settings(std::string const& text) {
        write_text(drive_c() +
                       "/ProgramData/Riot Games/Metadata/league_of_legends.live/"
                       "league_of_legends.live.product_settings.yaml",
                   text);
    }
    // The uninstall entry, in the machine's or the user's registry file.
    // `escaped_location` is the Windows path as Wine writes it, each "\"
    // doubled.
    void uninstall_entry(bool user_hive, std::string const& escaped_location) {
        std::ofstream(root_ + (user_hive ? "/user.reg" : "/system.reg"), std::ios::app)
            << "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Riot Game "
               "league_of_legends.live] 1700000000\n#time=1da0000000000000\n\"DisplayName\"=\"League of Legends\"\n"
               "\"InstallLocation\"=\""
            << escaped_location << "\"\n\n";
    }

private:
    std::string root_;
};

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
