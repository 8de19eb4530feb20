// The fake service's reporter-account routes: the pending command, the
// acknowledgements, the state reports and the spectator parameters.
#include "service/fake_service.h"

namespace yonu::peers {

namespace {
std::string const kReporter = "/api/esports/reporter/";
}  // namespace

void FakeService::install_reporter_routes() {
    reporter_command_ = Reply::json("{}");
    server_.on("GET", kReporter + "command/*", [this](RecordedRequest const&) {
        std::lock_guard<std::mutex> lk(mu_);
        return reporter_command_;
    });
    server_.on("POST", kReporter + "ack/*", Reply::json(R"({"ok":true})"));
    server_.on("POST", kReporter + "state/*", Reply::json(R"({"ok":true})"));
    server_.on("POST", kReporter + "spectate/*", [this](RecordedRequest const&) {
        std::lock_guard<std::mutex> lk(mu_);
        if (reporter_spectate_.empty()) return Reply::json(R"({"ok":true})");
        int const status = reporter_spectate_[std::min(reporter_spectate_pos_, reporter_spectate_.size() - 1)];
        ++reporter_spectate_pos_;
        return Reply::json(R"({"ok":true})", status);
    });
}

void FakeService::set_reporter_command(Reply reply) {
    std::lock_guard<std::mutex> lk(mu_);
    reporter_command_ = std::move(reply);
}

void FakeService::script_reporter_spectate(std::vector<int> statuses) {
    std::lock_guard<std::mutex> lk(mu_);
    reporter_spectate_ = std::move(statuses);
    reporter_spectate_pos_ = 0;
}

std::vector<RecordedRequest> FakeService::reporter_requests(std::string const& kind) const {
    std::vector<RecordedRequest> out;
    std::string const prefix = kReporter + kind + "/";
    for (auto const& r : server_.requests())
        if (r.path.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
    return out;
}

std::vector<nlohmann::json> FakeService::reporter_bodies(std::string const& kind) const {
    std::vector<nlohmann::json> out;
    for (auto const& r : reporter_requests(kind)) {
        if (r.method != "POST") continue;
        nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
        out.push_back(j.is_discarded() ? nlohmann::json() : j);
    }
    return out;
}

}  // namespace yonu::peers
