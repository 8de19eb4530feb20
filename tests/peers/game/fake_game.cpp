#include "game/fake_game.h"

#include <algorithm>
#include <fstream>

#include <httplib.h>

#include "harness/listen_thread.h"
#include "harness/peer_server.h"

namespace yonu::peers {

using json = nlohmann::json;

FakeGame::FakeGame(json fixture) {
    snapshots_ = fixture.is_object() ? fixture.value("snapshots", json::array()) : json::array();
}

FakeGame::~FakeGame() { stop(); }

bool FakeGame::start(int port) {
    auto const& pki = test_pki();
    server_ = std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str());
    if (!server_->is_valid()) return false;
    server_->set_tcp_nodelay(true);
    server_->Get(".*", [this](httplib::Request const& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[req.path];
        if (auto answer = replay_.get(req.path)) {
            res.status = answer->status;
            res.set_content(answer->body, "application/json");
            return;
        }
        if (req.path == "/liveclientdata/allgamedata" && !steps_.empty()) {
            serve_step(res);
            return;
        }
        if (down_) {
            res.status = 503;
            res.set_content(R"({"errorCode":"RESOURCE_NOT_FOUND","httpStatus":503})", "application/json");
            return;
        }
        json s = snapshot();
        json events = {{"Events", s.value("events", json::array())}};
        if (req.path == "/liveclientdata/eventdata") {
            res.set_content(raw_events_ ? *raw_events_ : events.dump(), "application/json");
        } else if (req.path == "/liveclientdata/activeplayer") {
            res.set_content(s.value("activePlayer", json::object()).dump(), "application/json");
        } else if (req.path == "/liveclientdata/playerlist") {
            res.set_content(s.value("playerList", json::array()).dump(), "application/json");
        } else if (req.path == "/liveclientdata/allgamedata") {
            json all = {{"activePlayer", s.value("activePlayer", json::object())},
                        {"allPlayers", s.value("playerList", json::array())},
                        {"events", events},
                        {"gameData", s.value("gameData", json::object())}};
            res.set_content(all.dump(), "application/json");
        } else {
            res.status = 404;
            res.set_content(R"({"errorCode":"RESOURCE_NOT_FOUND","httpStatus":404})", "application/json");
        }
    });
    server_->Post(".*", [this](httplib::Request const& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_["POST " + req.path];
        }
        auto answer = replay_.post(req.path, req.body);
        res.status = answer ? answer->status : 404;
        res.set_content(answer ? answer->body : R"({"errorCode":"RESOURCE_NOT_FOUND","httpStatus":404})",
                        "application/json");
    });
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return false;
    } else {
        if (!server_->bind_to_port("127.0.0.1", port)) return false;
        port_ = port;
    }
    thread_ = listen_in_thread(*server_);
    return true;
}

void FakeGame::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeGame::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Called with mutex_ held.
void FakeGame::serve_step(httplib::Response& res) {
    if (step_hook_) step_hook_(std::min(next_step_, steps_.size() - 1));
    LiveStep const step = steps_[std::min(next_step_, steps_.size() - 1)];
    if (next_step_ < steps_.size()) ++next_step_;
    switch (step.kind) {
        case LiveStep::Kind::document:
            res.set_content(step.document.dump(), "application/json");
            break;
        case LiveStep::Kind::unavailable:
            res.status = 503;
            res.set_content(R"({"errorCode":"RESOURCE_NOT_FOUND","httpStatus":503})", "application/json");
            break;
        case LiveStep::Kind::invalid_json:
            res.set_content(R"({"activePlayer": {"summonerName": "x")", "application/json");
            break;
        case LiveStep::Kind::dropped: {
            auto body = std::make_shared<std::string>(json{{"gameData", {{"gameTime", 1.0}}}}.dump());
            res.set_content_provider(body->size() + 4096, "application/json",
                                     [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         sink.write(body->data(), body->size() / 2);
                                         return false;  // closes the connection mid-body
                                     });
            break;
        }
        case LiveStep::Kind::oversized: {
            // {"gameData":{"gameTime":1},"pad":"xxx...x"} of 9 MiB, streamed.
            std::string const head = R"({"gameData":{"gameTime":1},"pad":")";
            std::string const tail = R"("})";
            std::size_t const total = std::size_t{9} * 1024 * 1024;
            res.set_content_provider(total, "application/json",
                                     [head, tail](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         std::string piece;
                                         std::size_t const n = std::min<std::size_t>(length, std::size_t{64} * 1024);
                                         for (std::size_t i = offset; i < offset + n; ++i) {
                                             if (i < head.size())
                                                 piece.push_back(head[i]);
                                             else if (i >= total - tail.size())
                                                 piece.push_back(tail[i - (total - tail.size())]);
                                             else
                                                 piece.push_back('x');
                                         }
                                         return sink.write(piece.data(), piece.size());
                                     });
            break;
        }
    }
}

json FakeGame::snapshot() const {
    if (snapshots_.empty()) return json::object();
    return snapshots_.at(std::min(index_, snapshots_.size() - 1));
}

void FakeGame::set_snapshot(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    index_ = index;
}

void FakeGame::set_down(bool down) {
    std::lock_guard<std::mutex> lock(mutex_);
    down_ = down;
}

void FakeGame::set_raw_event_body(std::optional<std::string> body) {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_events_ = std::move(body);
}

void FakeGame::set_allgamedata_steps(std::vector<LiveStep> steps) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_ = std::move(steps);
    next_step_ = 0;
}

void FakeGame::set_allgamedata_hook(std::function<void(std::size_t)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    step_hook_ = std::move(hook);
}

bool FakeGame::read_jsonl(std::string const& path, std::vector<LiveStep>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json doc = json::parse(line, nullptr, false);
        if (doc.is_discarded()) return false;
        // A replay's script lines are for the test's side of the match, not served.
        bool const script = doc.is_object() && (doc.contains("identity") || doc.contains("preGame") ||
                                                doc.contains("meta") || doc.contains("completedItems"));
        if (!script) out.push_back(LiveStep::doc(std::move(doc)));
    }
    return true;
}

json FakeGame::spectator_document() {
    return json{{"activePlayer", {{"error", "Spectator mode doesn't currently support this feature"}}},
                {"allPlayers", json::array()},
                {"events", {{"Events", json::array()}}},
                {"gameData", {{"gameMode", "CLASSIC"}, {"gameTime", 300.0}}}};
}

std::size_t FakeGame::count(std::string const& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

}  // namespace yonu::peers
