#pragma once
// The fake game's live-client-data API over HTTPS on 127.0.0.1, scripted by
// a fixture of snapshots:
//   {"snapshots": [{"events": [...], "activePlayer": {...}, "playerList": [...],
//                   "gameData": {...}}, ...]}
// The test picks the snapshot being served; "down" answers 503 everywhere,
// as the game does while it loads. "/liveclientdata/allgamedata" can
// instead play a script of steps, one per GET (whole documents, such as the
// lines of a recorded JSONL match, or failures), the last step repeating. Hosted in the test process on an
// ephemeral port (point the program at it with YONU_LIVE_CLIENT_ORIGIN =
// origin()), or on a given port such as the game's own 2999.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/fake_replay.h"

namespace httplib {
class SSLServer;
struct Response;
}  // namespace httplib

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

    // One answer of "/liveclientdata/allgamedata".
    struct LiveStep {
        enum class Kind {
            document,      // the document, 200
            unavailable,   // 503, as while the game loads
            dropped,       // the connection closes part way through the body
            invalid_json,  // 200 with a body that does not parse
            oversized,     // 200 with a valid document of 9 MiB
        };
        Kind kind = Kind::document;
        nlohmann::json document;
        static LiveStep doc(nlohmann::json d) { return {Kind::document, std::move(d)}; }
        static LiveStep fail(Kind k) { return {k, nullptr}; }
    };
    // Serves the steps one per GET of allgamedata, the last one repeating;
    // an empty list goes back to the snapshot fixture.
    void set_allgamedata_steps(std::vector<LiveStep> steps);
    // Called with each step's index just before that step is served, so a
    // test can change its side of the match between two documents.
    void set_allgamedata_hook(std::function<void(std::size_t)> hook);
    // One document per line (blank lines and a replay's script lines, those
    // holding "identity", "preGame", "meta" or "completedItems", skipped);
    // false when a line does not parse.
    static bool read_jsonl(std::string const& path, std::vector<LiveStep>& out);
    // What the game serves while the user spectates or watches a replay.
    static nlohmann::json spectator_document();

    // The replay interface served beside the live-client data.
    FakeReplay& replay() { return replay_; }

private:
    nlohmann::json snapshot() const;
    void serve_step(httplib::Response& res);

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    nlohmann::json snapshots_;
    std::size_t index_ = 0;
    bool down_ = false;
    std::optional<std::string> raw_events_;
    std::map<std::string, std::size_t> counts_;
    std::vector<LiveStep> steps_;
    std::size_t next_step_ = 0;
    std::function<void(std::size_t)> step_hook_;
    FakeReplay replay_;
};

}  // namespace yonu::peers
