#pragma once
// A throw-away product folder for the agent's tests: a temporary root whose
// "data" is the application-data base (XDG_DATA_HOME) and whose
// "yonu-debug.log" takes this process's debug log.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

}  // namespace yonu::testing
