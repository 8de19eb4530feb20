// The fake service's coaching routes: trigger envelopes answered per kind,
// played reports, completed items, post-game summaries, invites and the
// voice files the insights point at.
#include "service/fake_service.h"

namespace yonu::peers {

void FakeService::install_coaching_routes() {
    server_.on("POST", "/api/coaching/c", [this](const RecordedRequest& req) {
        nlohmann::json const env = nlohmann::json::parse(req.body, nullptr, false);
        std::string kind;
        if (env.is_object() && env.contains("trigger") && env["trigger"].is_object()) {
            kind = env["trigger"].value("kind", std::string());
        }
        std::lock_guard<std::mutex> lk(mu_);
        auto it = coaching_replies_.find(kind);
        if (it == coaching_replies_.end()) it = coaching_replies_.find("");
        return it == coaching_replies_.end() ? Reply::json(R"({"insights":[]})") : it->second;
    });
    server_.on("GET", "/voice/*", [this](const RecordedRequest& req) {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = voice_files_.find(req.path.substr(7));
        return it == voice_files_.end() ? Reply::status_only(404) : it->second;
    });
    server_.on("POST", "/api/coaching/played", Reply::json(R"({"ok":true})"));
    server_.on("GET", "/api/coaching/completed-items", Reply::status_only(404));
    server_.on("GET", "/api/matches/*", Reply::status_only(404));
    server_.on("POST", "/api/invites/played", Reply::json(R"({"coached":false})"));
}

void FakeService::set_coaching_reply(std::string const& kind, Reply reply) {
    std::lock_guard<std::mutex> lk(mu_);
    coaching_replies_[kind] = std::move(reply);
}

std::vector<nlohmann::json> FakeService::coaching_envelopes() const {
    std::vector<nlohmann::json> out;
    for (auto const& r : server_.requests("POST", "/api/coaching/c")) {
        nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
        out.push_back(j.is_discarded() ? nlohmann::json() : j);
    }
    return out;
}

std::vector<RecordedRequest> FakeService::coaching_requests() const {
    return server_.requests("POST", "/api/coaching/c");
}

void FakeService::script_played(std::vector<Reply> replies) {
    server_.on_sequence("POST", "/api/coaching/played", std::move(replies));
}
void FakeService::script_completed_items(std::vector<Reply> replies) {
    server_.on_sequence("GET", "/api/coaching/completed-items", std::move(replies));
}
void FakeService::script_post_game_summary(std::vector<Reply> replies) {
    server_.on_sequence("GET", "/api/matches/*", std::move(replies));
}
void FakeService::script_invites_played(std::vector<Reply> replies) {
    server_.on_sequence("POST", "/api/invites/played", std::move(replies));
}

void FakeService::set_voice_file(std::string const& name, Reply reply) {
    std::lock_guard<std::mutex> lk(mu_);
    voice_files_[name] = std::move(reply);
}

std::string FakeService::voice_url(std::string const& name) const { return server_.url("/voice/" + name); }

}  // namespace yonu::peers
