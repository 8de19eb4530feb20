#include "previous/reporting/esports_reporter.h"

#include <atomic>
#include <thread>

#include "desktop/core/http_client.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/strings.h"

namespace yonu {

namespace {

struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    int count = 0;
    std::atomic<bool> abort{false};
};

// Never destroyed: a post may finish while the process is exiting.
InFlight& in_flight() {
    static auto* f = new InFlight;
    return *f;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

EsportsReporter::EsportsReporter() = default;
EsportsReporter::~EsportsReporter() = default;

void EsportsReporter::set_api_base(std::string const& base) {
    std::lock_guard lock(mutex_);
    api_base_ = base;
    if (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
}

void EsportsReporter::set_auth_token(std::string const& token) {
    std::lock_guard lock(mutex_);
    auth_token_ = token;
}

void EsportsReporter::set_match_id(std::string const& id) {
    std::lock_guard lock(mutex_);
    match_id_ = id;
}

void EsportsReporter::set_reporter_riot_id(std::string const& game_name, std::string const& tag_line) {
    std::lock_guard lock(mutex_);
    game_name_ = clean_riot_name(game_name);
    tag_line_ = clean_riot_name(tag_line);
}

bool EsportsReporter::has_match_id() const {
    std::lock_guard lock(mutex_);
    return !match_id_.empty();
}

nlohmann::json EsportsReporter::event_document(std::string const& type, nlohmann::json const& data,
                                               std::string const& session_id) const {
    std::lock_guard lock(mutex_);
    return nlohmann::json{{"v", 1},
                          {"matchId", match_id_},
                          {"reporterRiotId", {{"gameName", game_name_}, {"tagLine", tag_line_}}},
                          {"role", "primary"},
                          {"ts", now_ms()},
                          {"type", type},
                          {"data", data},
                          {"lcuSessionId", session_id}};
}

void EsportsReporter::post_event(std::string const& type, nlohmann::json const& data, std::string const& session_id) {
    std::string const body =
        event_document(type, data, session_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string url, token;
    {
        std::lock_guard lock(mutex_);
        url = api_base_ + "/esports/events";
        token = auth_token_;
    }
    {
        std::lock_guard lock(in_flight().mutex);
        ++in_flight().count;
    }
    // The thread owns its client and its copies: nothing of the reporter
    // is touched after this point.
    std::thread([url, token, body, type] {
        HttpClient http;
        http.set_stop_check([] { return in_flight().abort.load(); });
        HttpResponse const r =
            http.post(url, body, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
        if (!r.ok) {
            dbg_log(("[Yonu] EsportsReporter POST " + type + " falhou HTTP " + std::to_string(r.status) +
                     " body=" + r.body.substr(0, 160))
                        .c_str());
        }
        std::lock_guard lock(in_flight().mutex);
        --in_flight().count;
        in_flight().idle.notify_all();
    }).detach();
}

int EsportsReporter::posts_in_flight() {
    std::lock_guard lock(in_flight().mutex);
    return in_flight().count;
}

void EsportsReporter::abort_posts() { in_flight().abort = true; }

bool EsportsReporter::wait_posts(std::chrono::milliseconds bound) {
    std::unique_lock lock(in_flight().mutex);
    return in_flight().idle.wait_for(lock, bound, [] { return in_flight().count == 0; });
}

}  // namespace yonu
