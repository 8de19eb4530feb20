#include "service/fake_service_agent.h"

#include <algorithm>

namespace yonu::peers {

FakeAgentService::FakeAgentService() : server_(PeerServer::Scheme::https) {
    server_.on("POST", "/api/agentes/pareamento", Reply::json(R"({"codigo":"K7Q2XZ"})"));
    server_.on("GET", "/api/agentes/pareamento/*", Reply::json(R"({"status":"aguardando"})"));
    server_.on("POST", "/api/agentes/sinal", [this](RecordedRequest const&) {
        std::function<void()> hook;
        Reply reply = Reply::json("{}");
        {
            std::lock_guard<std::mutex> lock(mu_);
            hook = on_sinal_;
            if (!sinal_.empty()) {
                reply = sinal_[std::min(sinal_next_, sinal_.size() - 1)];
                ++sinal_next_;
            }
        }
        if (hook) hook();
        return reply;
    });
    server_.on("GET", "/api/agentes/comandos", [this](RecordedRequest const& req) { return comandos(req); });
    server_.on("POST", "/api/agentes/replays/*", Reply::json("{}"));
    server_.on("PUT", "/api/agentes/replays/*", Reply::json("{}"));
    server_.on("POST", "/api/agentes/diagnostico", Reply::json("{}"));
    server_.on("POST", "/api/agentes/camera", Reply::json("{}"));
}

FakeAgentService::~FakeAgentService() { stop(); }

bool FakeAgentService::start() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        parando_ = false;
    }
    return server_.start();
}

void FakeAgentService::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        parando_ = true;
    }
    cv_.notify_all();
    server_.stop();
}

std::string FakeAgentService::api_base() const { return server_.url("/api"); }

void FakeAgentService::script_pareamento(std::vector<Reply> replies) {
    server_.on_sequence("POST", "/api/agentes/pareamento", std::move(replies));
}
void FakeAgentService::script_poll(std::vector<Reply> replies) {
    server_.on_sequence("GET", "/api/agentes/pareamento/*", std::move(replies));
}
void FakeAgentService::script_sinal(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    sinal_ = std::move(replies);
    sinal_next_ = 0;
}
void FakeAgentService::on_sinal(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_sinal_ = std::move(hook);
}

void FakeAgentService::push_comandos(nlohmann::json comandos) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        fila_.push_back(std::move(comandos));
    }
    cv_.notify_all();
}
void FakeAgentService::set_hold(std::chrono::milliseconds hold) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = hold;
}
void FakeAgentService::set_comandos_status(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    comandos_status_ = status;
}

Reply FakeAgentService::comandos(RecordedRequest const&) {
    std::unique_lock<std::mutex> lock(mu_);
    if (comandos_status_ != 0) return Reply::status_only(comandos_status_);
    if (comandos_body_) return Reply::json(*comandos_body_);
    cv_.wait_for(lock, hold_, [this] { return parando_ || !fila_.empty(); });
    nlohmann::json lista = nlohmann::json::array();
    if (!fila_.empty()) {
        lista = std::move(fila_.front());
        fila_.erase(fila_.begin());
    }
    return Reply::json(nlohmann::json{{"comandos", lista}}.dump());
}

void FakeAgentService::set_comandos_body(std::optional<std::string> body) {
    std::lock_guard<std::mutex> lock(mu_);
    comandos_body_ = std::move(body);
}

std::vector<nlohmann::json> FakeAgentService::estados() const {
    std::vector<nlohmann::json> out;
    for (auto const& r : server_.requests("POST", "/api/agentes/sinal")) {
        auto doc = nlohmann::json::parse(r.body, nullptr, false);
        out.push_back(doc.is_object() && doc.contains("estado") ? doc["estado"] : nlohmann::json());
    }
    return out;
}

}  // namespace yonu::peers
