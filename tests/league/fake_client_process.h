#pragma once
// Runs the fake League client program (LeagueClientUx.exe) for a test and
// scripts it through its control routes.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/http_client.h"
#include "platform/child_process.h"

namespace yonu::testing {

class FakeClientProcess {
public:
    struct Options {
        std::string password = "pw-Zx81-test";
        // false: the flags carry no credentials (only the lockfile does).
        bool credentials_in_flags = true;
        bool write_lockfile = false;
        std::string fixture = std::string(YONU_SOURCE_DIR) + "/tests/league/fixtures/league_client.json";
        // Folder to run a private copy of the program from (its lockfile
        // lands there); empty runs the built program in place.
        std::string install_dir;
        // When set (with install_dir), runs as a Windows program under Wine
        // does: the executable is a copy named "wine64-preloader" and argv[0]
        // is kWineClientPath, with this as WINEPREFIX.
        std::string wine_prefix;
    };
    static constexpr char kWineClientPath[] = "C:\\Riot Games\\League of Legends\\LeagueClientUx.exe";

    FakeClientProcess() = default;
    ~FakeClientProcess();

    bool start(Options options);
    bool start() { return start(Options{}); }
    void stop();
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    std::string const& password() const { return options_.password; }

    nlohmann::json control(std::string const& method, std::string const& what, nlohmann::json const& body = nullptr);
    void script(std::string const& method, std::string const& path, nlohmann::json replies);
    void set_session(nlohmann::json const& session);
    nlohmann::json session();
    // Recorded requests; method and path filter when not empty.
    std::vector<nlohmann::json> requests(std::string const& method = "", std::string const& path = "");
    void clear_requests();

private:
    Options options_;
    std::unique_ptr<platform::ChildProcess> child_;
    std::unique_ptr<HttpClient> http_;
    pid_t pid_ = 0;
    int port_ = 0;
};

// A fresh folder under the temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string const& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace yonu::testing
