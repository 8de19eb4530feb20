#pragma once
// The fake League client: its local API over HTTPS on 127.0.0.1, Basic
// authentication "riot:<password>" on every request, scripted documents
// per method and path, a stateful champ-select session (actions patched
// and completed, my-selection) and rune pages, and a record of every
// request. Control routes under "/__fake/" (same authentication, never
// recorded) let a test script it while it runs in another process:
//
//   POST   /__fake/script   {"method","path","replies":[{"status","body","delay_ms"}...]}
//                            one reply per request, the last one repeats
//   DELETE /__fake/script   {"method","path"}: back to the built-in behaviour
//   POST   /__fake/session  the champ-select session document
//   GET    /__fake/session
//   POST   /__fake/pages    the rune page list
//   GET    /__fake/pages
//   POST   /__fake/mode     {"ignore_actions":bool,"max_rune_name":n,"max_pages":n}
//   GET    /__fake/requests [{"method","path","query","body","authorized"}...]
//   DELETE /__fake/requests
//   POST   /__fake/lobby    the lobby, its summoners and the gameflow phase (fake_lobby.h)
//   GET    /__fake/lobby
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace yonu::peers {

struct FakeLcuRequest {
    std::string method;
    std::string path;
    std::string query;
    std::string body;
    bool authorized = false;
};

class FakeLeagueClient {
public:
    // fixture: the JSON of tests/league/fixtures/league_client.json's shape:
    // {"routes": {"GET /path": {"status": 200, "body": <json or text>}},
    //  "session": {...}, "pages": [...]}
    FakeLeagueClient(std::string password, nlohmann::json fixture);
    ~FakeLeagueClient();

    // Binds 127.0.0.1:port (0: ephemeral) with the given certificate and key
    // files and serves on a thread of its own; false when the bind fails.
    bool start(int port, std::string const& cert_file, std::string const& key_file);
    void stop();
    // Blocks until stop() is called from elsewhere.
    void wait();
    int port() const;

    std::vector<FakeLcuRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace yonu::peers
