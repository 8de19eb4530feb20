#pragma once
// A throw-away product folder for the agent's tests: a temporary root whose
// "data" is the application-data base (XDG_DATA_HOME) and whose
// "yonu-debug.log" takes this process's debug log.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "desktop/util/debug_log.h"

namespace yonu::testing {

inline std::string slurp(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct TempProduct {
    std::filesystem::path root;

    TempProduct() {
        char tmpl[] = "/tmp/yonu-agent-XXXXXX";
        root = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        set_debug_log_path_for_tests((root / "yonu-debug.log").string());
    }
    ~TempProduct() {
        set_debug_log_path_for_tests("");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    TempProduct(TempProduct const&) = delete;
    TempProduct& operator=(TempProduct const&) = delete;

    // appdata_dir()
    std::filesystem::path product() const { return root / "data" / "yonu"; }
    std::string debug_log() const { return slurp(root / "yonu-debug.log"); }
};

// A Wine prefix as Wine lays one out (drive_c; dosdevices with c: linked
// into it and z: the Unix root), made the prefix of this process's
// environment (WINEPREFIX) while it lives.
struct TempWinePrefix {
    std::filesystem::path prefix;

    explicit TempWinePrefix(std::filesystem::path where) : prefix(std::move(where)) {
        std::filesystem::create_directories(prefix / "drive_c");
        std::filesystem::create_directories(prefix / "dosdevices");
        std::filesystem::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
        std::filesystem::create_directory_symlink("/", prefix / "dosdevices" / "z:");
        if (char const* old = std::getenv("WINEPREFIX")) saved_ = old;
        ::setenv("WINEPREFIX", prefix.c_str(), 1);
    }
    ~TempWinePrefix() {
        if (saved_)
            ::setenv("WINEPREFIX", saved_->c_str(), 1);
        else
            ::unsetenv("WINEPREFIX");
    }
    TempWinePrefix(TempWinePrefix const&) = delete;
    TempWinePrefix& operator=(TempWinePrefix const&) = delete;

    std::filesystem::path drive_c() const { return prefix / "drive_c"; }

private:
    std::optional<std::string> saved_;
};

// A Unix path as a program under Wine sees it outside the prefix's drives.
inline std::string z_drive(std::filesystem::path const& p) {
    std::string out = "Z:";
    for (char c : std::filesystem::weakly_canonical(p).string()) out += c == '/' ? '\\' : c;
    return out;
}

}  // namespace yonu::testing
