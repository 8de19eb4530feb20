#include "game/fake_game.h"

#include <algorithm>

#include <httplib.h>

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
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return false;
    } else {
        if (!server_->bind_to_port("127.0.0.1", port)) return false;
        port_ = port;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

void FakeGame::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeGame::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Called with mutex_ held.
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

std::size_t FakeGame::count(std::string const& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

}  // namespace yonu::peers
