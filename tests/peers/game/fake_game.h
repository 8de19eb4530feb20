#pragma once
// The fake game's live-client-data API over HTTPS on 127.0.0.1, scripted by
// a fixture of snapshots:
//   {"snapshots": [{"events": [...], "activePlayer": {...}, "playerList": [...],
//                   "gameData": {...}}, ...]}
// The test picks the snapshot being served; "down" answers 503 everywhere,
// as the game does while it loads. Hosted in the test process on an
// ephemeral port (point the program at it with YONU_LIVE_CLIENT_ORIGIN =
// origin()), or on a given port such as the game's own 2999.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace httplib {
class SSLServer;
}

namespace yonu::peers {

class FakeGame {
public:
    explicit FakeGame(nlohmann::json fixture);
    ~FakeGame();
    FakeGame(FakeGame const&) = delete;
    FakeGame& operator=(FakeGame const&) = delete;

    // port 0: an ephemeral port. False when the port cannot be bound.
    bool start(int port = 0);
    void stop();
    int port() const { return port_; }
    std::string origin() const;

    void set_snapshot(std::size_t index);
    void set_down(bool down);
    // Serves this exact text as the event-data body (malformed documents).
    void set_raw_event_body(std::optional<std::string> body);
    // How many GET requests reached that path.
    std::size_t count(std::string const& path) const;

private:
    nlohmann::json snapshot() const;

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    nlohmann::json snapshots_;
    std::size_t index_ = 0;
    bool down_ = false;
    std::optional<std::string> raw_events_;
    std::map<std::string, std::size_t> counts_;
};

}  // namespace yonu::peers
