// Post-game coaching: the ranked standing before the game, and the job that
// gathers the match summary (League client first, then the service), the
// league-point change and the challenge, and sends POST_GAME_SUMMARY.
#include <cctype>
#include <cstdio>
#include <utility>

#include "desktop/coaching/coaching_service.h"
#include "desktop/league/lcu_service.h"
#include "desktop/util/debug_log.h"
#include "platform/json_text.h"

namespace yonu {
namespace {

using json = nlohmann::json;

void log_line(std::string const& line) { dbg_log(line.c_str()); }

std::string queue_type_for(int queue_id) {
    switch (queue_id) {
        case 420:
            return "RANKED_SOLO_5x5";
        case 440:
            return "RANKED_FLEX_SR";
        case 710:
            return "RANKED_PREMADE_5x5";
        default:
            return {};
    }
}

bool is_ranked_queue_type(std::string const& t) {
    return t == "RANKED_SOLO_5x5" || t == "RANKED_FLEX_SR" || t == "RANKED_PREMADE_5x5";
}

std::string text_or_mark(json const& summary, char const* key) {
    auto it = summary.find(key);
    return it != summary.end() && it->is_string() ? it->get<std::string>() : std::string("?");
}

// Waits before the 2nd..5th request to the service (summary and challenge).
constexpr int64_t kServiceWaitsMs[] = {0, 5000, 10000, 15000, 30000};
constexpr int kLcuSummaryTries = 20;
constexpr int64_t kLcuSummaryWaitMs = 1500;
constexpr int kLpTries = 3;
constexpr int64_t kLpWaitMs = 4000;

}  // namespace

int ranked_rank(std::string const& tier, std::string const& division) {
    static std::map<std::string, int> const base = {
        {"IRON", 4},     {"BRONZE", 8},   {"SILVER", 12}, {"GOLD", 16},        {"PLATINUM", 20},
        {"EMERALD", 24}, {"DIAMOND", 28}, {"MASTER", 32}, {"GRANDMASTER", 36}, {"CHALLENGER", 40},
    };
    auto it = base.find(tier);
    int rank = it == base.end() ? 0 : it->second;
    if (tier == "MASTER" || tier == "GRANDMASTER" || tier == "CHALLENGER") return rank + 3;
    if (division == "I") return rank + 3;
    if (division == "II") return rank + 2;
    if (division == "III") return rank + 1;
    return rank;
}

int64_t ranked_ladder_points(std::string const& tier, std::string const& division, int lp) {
    // Master, Grandmaster and Challenger share one open-ended count that
    // starts where Diamond I's 100 points end, so their league points are
    // not stacked on a division step of their own.
    bool const apex = tier == "MASTER" || tier == "GRANDMASTER" || tier == "CHALLENGER";
    int64_t const steps = apex ? ranked_rank("DIAMOND", "I") + 1 : ranked_rank(tier, division);
    return steps * 100 + lp;
}

std::string ranked_display(std::string const& tier, std::string const& division) {
    std::string out = tier;
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto const c = static_cast<unsigned char>(out[i]);
        out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    // The client sends "NA" as the division of the apex tiers and of a queue
    // without a standing: there is no division to show.
    bool const apex = tier == "MASTER" || tier == "GRANDMASTER" || tier == "CHALLENGER";
    if (!division.empty() && division != "NA" && !apex) out += " " + division;
    return out;
}

// Shared by the queued job (never copied or moved).
struct CoachingService::PostGameJob {
    PostGameJob() noexcept(false) = default;
    PostGameJob(PostGameJob const&) = delete;
    PostGameJob& operator=(PostGameJob const&) = delete;

    std::string api_base;
    std::string puuid;
    std::string match_id;
    std::string queue_type;
    PreGameLp pre;
    RankedLookup lookup;
    std::weak_ptr<LcuService> lcu;
    json lesson;
};

void CoachingService::capture_pre_game_ranked_snapshot(std::string const& queue_type, std::string const& tier,
                                                       std::string const& division, int lp) {
    if (!is_ranked_queue_type(queue_type)) return;
    bool const valid = !tier.empty() && tier != "NONE";
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        pre_game_lp[queue_type] = PreGameLp{valid, tier, division, lp};
    }
    log_line("[Coaching] pre-game LP captured: " + queue_type + " " + tier + " " + division + " " + std::to_string(lp) +
             " (valid=" + (valid ? "1" : "0") + ")");
}

void CoachingService::on_post_game(std::string const& match, int queue_id, RankedLookup lookup) {
    if (match.empty()) {
        log_line("[Coaching] on_post_game: skip (matchId vazio)");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(post_game_mutex);
        if (match == last_post_game_match) {
            log_line("[Coaching] on_post_game: dedupe skip (já processado match=" + match + ")");
            return;
        }
        last_post_game_match = match;
    }
    auto job_ptr = std::make_shared<PostGameJob>();
    PostGameJob& job = *job_ptr;
    job.match_id = match;
    job.queue_type = queue_type_for(queue_id);
    job.lookup = std::move(lookup);
    job.lcu = lcu;
    if (queue_id == 710) {
        if (auto link = job.lcu.lock()) link->log_ranked_queues("pos-jogo 710");
    }
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        if (!job.queue_type.empty()) {
            auto it = pre_game_lp.find(job.queue_type);
            if (it != pre_game_lp.end()) job.pre = it->second;
        }
        job.puuid = self_puuid;
        job.api_base = api_base;
        job.lesson = lesson_snapshot;
    }
    log_line("[Coaching] on_post_game: job enfileirado match=" + match + " queueId=" + std::to_string(queue_id) +
             " queueType=" + (job.queue_type.empty() ? std::string("(not-ranked)") : job.queue_type) +
             " api=" + job.api_base + " pre_lp_valid=" + (job.pre.valid ? "1" : "0") +
             " lcuPuuid=" + (job.puuid.empty() ? "0" : "1"));
    enqueue_job([this, job_ptr] { run_post_game_job(*job_ptr); });
}

void CoachingService::run_post_game_job(PostGameJob const& job) {
    json summary;
    bool have_summary = false;

    // The League client's own end-of-game block.
    if (!job.lcu.expired() && !job.puuid.empty()) {
        for (int attempt = 0; attempt < kLcuSummaryTries; ++attempt) {
            if (attempt > 0 && !worker_sleep(kLcuSummaryWaitMs)) return;
            auto link = job.lcu.lock();
            if (!link) break;  // the link went away at shutdown: ask the service instead
            LcuService::LocalPostGameSummary s = link->get_local_post_game_summary(job.match_id, job.puuid);
            link.reset();
            if (!s.valid) continue;
            summary = json{{"outcome", s.result},
                           {"selfChamp", s.champion_name},
                           {"mvpChamp", s.mvp_champion},
                           {"selfIsMvp", s.mvp_is_me}};
            if (!s.runner_up_champion.empty()) summary["runnerUpChamp"] = s.runner_up_champion;
            have_summary = true;
            char line[512];
            std::snprintf(line, sizeof line,
                          "[Coaching] post-game-summary via LCU OK try=%d match=%s mvp=%s runnerUp=%s outcome=%s",
                          attempt, job.match_id.c_str(), s.mvp_champion.c_str(), s.runner_up_champion.c_str(),
                          s.result.c_str());
            dbg_log(line);
            break;
        }
        if (!have_summary) log_line("[Coaching] post-game-summary LCU vazio após 30s match=" + job.match_id);
    }

    // The service's summary.
    if (!have_summary) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0 && !worker_sleep(kServiceWaitsMs[attempt])) return;
            HttpResponse r = api_get(job.api_base + "/matches/" + job.match_id + "/post-game-summary");
            char line[160];
            std::snprintf(line, sizeof line, "[Coaching] post-game-summary attempt=%d status=%d ok=%d bodyLen=%zu",
                          attempt, r.status, r.ok ? 1 : 0, r.body.size());
            dbg_log(line);
            if (!r.ok || r.status != 200 || r.body.empty()) continue;
            json doc = yonu::platform::parse_json_or_discarded(r.body);
            if (doc.is_object() && doc.contains("mvpChamp")) {
                summary = std::move(doc);
                have_summary = true;
                break;
            }
        }
        if (!have_summary) {
            log_line("[Coaching] post-game-summary indisponível pro match " + job.match_id);
            return;
        }
    }
    log_line("[Coaching] post-game-summary OK match=" + job.match_id + " mvp=" + text_or_mark(summary, "mvpChamp") +
             " runnerUp=" + text_or_mark(summary, "runnerUpChamp") + " outcome=" + text_or_mark(summary, "outcome"));

    // The ranked change.
    bool lp_valid = false;
    std::string new_tier, new_division;
    int new_lp = 0;
    if (job.queue_type.empty()) {
        log_line("[Coaching] post-game LP: partida não-ranqueada — skip lpDelta");
    } else if (!job.pre.valid) {
        log_line("[Coaching] post-game LP: pre-game snapshot inválido pra " + job.queue_type +
                 " (user não tinha rank nessa fila)");
    } else if (!job.lookup) {
        log_line("[Coaching] post-game LP: lp_lookup ausente (" + job.queue_type + ")");
    } else {
        for (int attempt = 0; attempt < kLpTries && !lp_valid; ++attempt) {
            if (!worker_sleep(kLpWaitMs)) return;
            std::string tier, division;
            int lp = 0;
            if (!job.lookup(job.queue_type, tier, division, lp)) {
                log_line("[Coaching] post-game LP attempt: lookup failed (" + job.queue_type + ")");
            } else if (tier.empty() || tier == "NONE") {
                log_line("[Coaching] post-game LP attempt: tier vazio (" + job.queue_type + ")");
            } else if (tier != job.pre.tier || division != job.pre.division || lp != job.pre.lp) {
                new_tier = tier;
                new_division = division;
                new_lp = lp;
                lp_valid = true;
                char line[256];
                std::snprintf(line, sizeof line, "[Coaching] post-game LP changed (%s): %s %s %d -> %s %s %d",
                              job.queue_type.c_str(), job.pre.tier.c_str(), job.pre.division.c_str(), job.pre.lp,
                              tier.c_str(), division.c_str(), lp);
                dbg_log(line);
            }
        }
        if (!lp_valid) {
            log_line("[Coaching] post-game LP: nenhuma mudança detectada em " + job.queue_type +
                     " (LCU lento ou partida 0 LP)");
        }
    }

    // The trigger.
    json trigger = json::object();
    trigger["kind"] = "POST_GAME_SUMMARY";
    trigger["matchId"] = job.match_id;
    trigger["outcome"] = summary.value("outcome", std::string("loss"));
    trigger["selfChamp"] = summary.value("selfChamp", std::string());
    trigger["mvpChamp"] = summary.value("mvpChamp", std::string());
    trigger["selfIsMvp"] = summary.value("selfIsMvp", false);
    if (auto it = summary.find("runnerUpChamp"); it != summary.end() && it->is_string()) {
        trigger["runnerUpChamp"] = *it;
    }
    if (job.lesson.is_object() && !job.lesson.empty()) trigger["lesson"] = job.lesson;
    if (lp_valid) {
        int const pre_rank = ranked_rank(job.pre.tier, job.pre.division);
        int const new_rank = ranked_rank(new_tier, new_division);
        if (new_rank > pre_rank) trigger["promotedTo"] = ranked_display(new_tier, new_division);
        if (new_rank < pre_rank) trigger["demotedTo"] = ranked_display(new_tier, new_division);
        int64_t const delta = ranked_ladder_points(new_tier, new_division, new_lp) -
                              ranked_ladder_points(job.pre.tier, job.pre.division, job.pre.lp);
        if (delta != 0) trigger["lpDelta"] = delta;
    }
    post_envelope_async(std::move(trigger), nullptr);

    // The challenge.
    if (!summary.contains("challenge")) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0 && !worker_sleep(kServiceWaitsMs[attempt])) return;
            HttpClient::Headers headers;
            headers["Content-Type"] = "application/json";
            HttpResponse r =
                api_post(job.api_base + "/invites/played", json{{"matchId", job.match_id}}.dump(), headers);
            char line[128];
            std::snprintf(line, sizeof line, "[Coaching] invites/played attempt=%d status=%d ok=%d", attempt, r.status,
                          r.ok ? 1 : 0);
            dbg_log(line);
            if (!r.ok || r.status != 200 || r.body.empty()) continue;
            json doc = yonu::platform::parse_json_or_discarded(r.body);
            if (!doc.is_object()) continue;
            bool const coached = doc.value("coached", false);
            bool const imported = doc.value("imported", false);
            if (!coached) break;
            if (!imported) continue;
            if (auto it = doc.find("challenge"); it != doc.end() && it->is_object()) summary["challenge"] = *it;
            break;
        }
    }
    if (auto it = summary.find("challenge"); it != summary.end() && it->is_object()) {
        JsonCallback cb;
        {
            std::lock_guard<std::mutex> lock(callbacks_mutex);
            cb = on_challenge;
        }
        if (cb) cb(*it);
    }
    log_line("[Coaching] POST_GAME_SUMMARY enviado pro match " + job.match_id + " (lp_valid=" + (lp_valid ? "1" : "0") +
             ")");
    std::lock_guard<std::mutex> lock(identity_mutex);
    pre_game_lp.clear();
}

}  // namespace yonu
