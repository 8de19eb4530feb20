#pragma once
// The service's agent endpoints under "/api/agentes/", on a loopback HTTPS
// server of their own: pairing (code and poll), heartbeat, the command long
// poll (held until commands are queued or the hold passes), replay states,
// diagnostics and camera, each scripted and recorded.
//
//   yonu::peers::FakeAgentService svc;
//   ASSERT_TRUE(svc.start());
//   agent.set_api_base(svc.api_base());   // trust svc.ca_file()
//   svc.script_sinal({Reply::status_only(401)});
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/peer_server.h"

namespace yonu::peers {

class FakeAgentService {
public:
    FakeAgentService();
    ~FakeAgentService();

    bool start();
    void stop();
    std::string api_base() const;  // https://127.0.0.1:<port>/api
    std::string ca_file() const { return server_.ca_file(); }
    PeerServer& server() { return server_; }

    // One reply per request, the last repeating. Defaults: a code "K7Q2XZ"
    // without "expiraEm"; a poll still waiting; a heartbeat {}.
    void script_pareamento(std::vector<Reply> replies);
    void script_poll(std::vector<Reply> replies);
    void script_sinal(std::vector<Reply> replies);
    // Called for every heartbeat before its reply is chosen (tests move
    // their clock here).
    void on_sinal(std::function<void()> hook);
    // The next command fetch answers these at once; without any queued a
    // fetch is held for `hold` (default 8 s) and answers an empty list.
    void push_comandos(nlohmann::json comandos);
    void set_hold(std::chrono::milliseconds hold);
    // Every later command fetch answers this status at once (0: normal).
    void set_comandos_status(int status);
    // Every later command fetch answers this exact body at once (nullopt: normal).
    void set_comandos_body(std::optional<std::string> body);

    // The "estado" objects of the heartbeats received, in order.
    std::vector<nlohmann::json> estados() const;
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const {
        return server_.requests(method, path);
    }

private:
    Reply comandos(RecordedRequest const& req);

    PeerServer server_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> fila_;
    std::chrono::milliseconds hold_{8000};
    int comandos_status_ = 0;
    std::optional<std::string> comandos_body_;
    bool parando_ = false;
    std::vector<Reply> sinal_;
    std::size_t sinal_next_ = 0;
    std::function<void()> on_sinal_;
};

}  // namespace yonu::peers
