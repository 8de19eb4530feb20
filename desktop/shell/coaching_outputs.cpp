#include "desktop/shell/coaching_outputs.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "desktop/browser/toast.h"
#include "desktop/core/config_manager.h"
#include "desktop/reporting/remote_control_service.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/ui_commands.h"
#include "desktop/shell/ui_events.h"
#include "desktop/shell/ui_task_queue.h"
#include "platform/service_addresses.h"

namespace yonu {

namespace {

// A member read with its default when absent; false when present with a
// type other than the one asked for.
bool read_integer(nlohmann::json const& doc, char const* key, long long fallback, long long& out) {
    auto it = doc.find(key);
    if (it == doc.end()) {
        out = fallback;
        return true;
    }
    if (it->is_number_integer()) {
        out = it->is_number_unsigned() ? static_cast<long long>(it->get<unsigned long long>()) : it->get<long long>();
        return true;
    }
    return false;
}

bool read_flag(nlohmann::json const& doc, char const* key, bool fallback, bool& out) {
    auto it = doc.find(key);
    if (it == doc.end()) {
        out = fallback;
        return true;
    }
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

std::mutex g_shower_mutex;
ChallengeToastShower g_challenge_shower;

class AppCoachingLink final : public CoachingLink {
public:
    void set_auth_token(std::string const& token) override {
        if (g_app.coaching) g_app.coaching->set_auth_token(token);
    }
    void set_session_id(std::string const& riot_id) override {
        if (g_app.coaching) g_app.coaching->set_session_id(riot_id);
    }
    void set_categories(std::unordered_map<std::string, bool> const& categories) override {
        if (g_app.coaching) g_app.coaching->set_categories(categories);
    }
    void set_voice(std::string const& voice) override {
        if (g_app.coaching) g_app.coaching->set_voice(voice);
    }
    void set_volume(int volume) override {
        if (g_app.audio_player) g_app.audio_player->set_volume(volume);
    }
    void start_in_game() override {
        if (g_app.coaching) g_app.coaching->start_in_game();
    }
    void stop() override {
        if (g_app.coaching) g_app.coaching->stop();
        // The coach turned off says nothing more, the line playing included.
        if (g_app.audio_player) g_app.audio_player->clear_queue();
    }
    void dispatch_trigger(nlohmann::json const& trigger) override {
        if (g_app.coaching) g_app.coaching->dispatch_trigger(trigger);
    }
    void dispatch_global_trigger(nlohmann::json const& trigger) override {
        if (g_app.coaching) g_app.coaching->dispatch_global_trigger(trigger);
    }
};

}  // namespace

std::optional<std::string> challenge_toast_url(nlohmann::json const& challenge) {
    if (!challenge.is_object()) return std::nullopt;
    auto status = challenge.find("status");
    if (status == challenge.end() || !status->is_string()) return std::nullopt;
    std::string const& s = status->get_ref<std::string const&>();
    if (s != "ACTIVE" && s != "COMPLETED") return std::nullopt;

    long long wins = 0, need = 0, days = 0, need_days = 0, reward = 0;
    bool clip = false, need_clip = false, completed = false, counted = false;
    if (!read_integer(challenge, "wins", 0, wins) || !read_integer(challenge, "needWins", 5, need) ||
        !read_integer(challenge, "winDays", 0, days) || !read_integer(challenge, "needDays", 3, need_days) ||
        !read_flag(challenge, "clipShared", false, clip) || !read_flag(challenge, "needClip", true, need_clip) ||
        !read_flag(challenge, "completed", false, completed) || !read_flag(challenge, "counted", false, counted) ||
        !read_integer(challenge, "inviteeRewardCents", 500, reward))
        return std::nullopt;
    auto flag = [](bool b) { return b ? "1" : "0"; };
    return platform::web_origin() + "/toast/challenge?source=desktop" + "&wins=" + std::to_string(wins) +
           "&need=" + std::to_string(need) + "&days=" + std::to_string(days) +
           "&needDays=" + std::to_string(need_days) + "&clip=" + flag(clip) + "&needClip=" + flag(need_clip) +
           "&completed=" + flag(completed) + "&counted=" + flag(counted) + "&reward=" + std::to_string(reward);
}

AudioJob voice_job_for(CoachingInsight const& insight, std::weak_ptr<CoachingService> service) {
    AudioJob job;
    job.id = insight.id;
    job.priority = insight.priority;
    job.expiresAtMs = insight.expiresAtMs;
    for (auto const& segment : insight.segments)
        if (!segment.path.empty()) job.paths.push_back(segment.path);
    if (job.paths.empty() && !insight.audioPath.empty()) job.paths.push_back(insight.audioPath);
    if (!job.paths.empty()) job.path = job.paths.front();
    // The player's thread reaches the service as it is when the job plays.
    job.stillValid = [service, kind = insight.kind, deaths = insight.deathsAtCreation] {
        auto s = service.lock();
        return !s || s->insight_context_valid(kind, deaths);
    };
    job.onPlayed = [service, id = insight.id] {
        if (auto s = service.lock()) s->report_played(id);
    };
    return job;
}

void on_coaching_chart(nlohmann::json chart) {
    post_to_ui_thread([chart = std::move(chart)] { send_coaching_advantage_chart(current_page_sink(), chart); });
}

void on_coaching_build(nlohmann::json build) {
    post_to_ui_thread([build = std::move(build)] { send_build_suggestion(current_page_sink(), build); });
}

void on_coaching_challenge(nlohmann::json const& challenge) {
    auto url = challenge_toast_url(challenge);
    if (!url) return;
    post_to_ui_thread([url = std::move(*url)] {
        ChallengeToastShower shower;
        {
            std::lock_guard<std::mutex> lock(g_shower_mutex);
            shower = g_challenge_shower;
        }
        if (shower)
            shower(url);
        else
            toast_challenge_show(g_app.instance, url);
    });
}

// The coaching service's polling thread: a match share shows the phone the
// same documents.
void on_coaching_live_snapshot(nlohmann::json const& snapshot) {
    if (auto remote = g_app.remote_control) remote->on_live_snapshot(snapshot);
}

// The service's worker. The player's slot is filled before the service
// exists and emptied only after the service's threads have ended (shutdown).
void on_coaching_voice(CoachingInsight const& insight, std::weak_ptr<CoachingService> const& service) {
    if (auto player = g_app.audio_player) player->enqueue(voice_job_for(insight, service));
}

void on_coaching_insights(std::vector<CoachingInsight> const& batch) {
    std::string payload = coaching_insights_payload(batch);
    post_to_ui_thread([payload = std::move(payload)] { send_coaching_insights(current_page_sink(), payload); });
}

void set_challenge_toast_shower(ChallengeToastShower shower) {
    std::lock_guard<std::mutex> lock(g_shower_mutex);
    g_challenge_shower = std::move(shower);
}

void connect_coaching_outputs(std::shared_ptr<CoachingService> const& service) {
    service->set_chart_callback(on_coaching_chart);
    service->set_build_callback(on_coaching_build);
    service->set_challenge_callback(on_coaching_challenge);
    service->set_live_snapshot_callback(on_coaching_live_snapshot);
    service->set_native_audio_callback([weak = std::weak_ptr<CoachingService>(service)](
                                           CoachingInsight const& insight) { on_coaching_voice(insight, weak); });
    service->set_insight_callback(on_coaching_insights);
}

void create_coaching_service() {
    if (g_app.coaching) return;
    auto service = std::make_shared<CoachingService>();
    service->set_api_base_url(platform::api_base());
    service->lcu = g_app.lcu;
    if (!g_app.auth_token.empty()) service->set_auth_token(g_app.auth_token);
    if (!g_app.riot_id.empty()) service->set_session_id(g_app.riot_id);
    if (g_app.config) {
        service->set_categories(g_app.config->coach.categories);
        service->set_voice(g_app.config->coach.voice);
        if (g_app.audio_player) g_app.audio_player->set_volume(g_app.config->coach.volume);
    }
    g_app.coaching = service;
    connect_coaching_outputs(service);
}

CoachingLink& app_coaching_link() {
    static AppCoachingLink link;
    return link;
}

}  // namespace yonu
