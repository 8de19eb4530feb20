// The trigger gate (category switches, the priority mark, family rate
// limits) and the envelope exchange with the service's coaching endpoint.
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>

#include "desktop/coaching/coaching_service.h"
#include "desktop/util/debug_log.h"
#include "platform/json_text.h"

namespace yonu {
namespace {

using json = nlohmann::json;

constexpr char kVersion[] = "1.4.27";

std::unordered_map<std::string, std::string> const& category_table() {
    static std::unordered_map<std::string, std::string> const table = [] {
        std::unordered_map<std::string, std::string> t;
        auto add = [&](char const* category, std::initializer_list<char const*> kinds) {
            for (char const* k : kinds) t.emplace(k, category);
        };
        add("champ_select", {"CHAMP_SELECT_PICK", "CHAMP_SELECT_ALLY_PROFILE", "MATCH_ACCEPTED", "PREGAME"});
        add("minimap", {"MINIMAP_TICK"});
        add("jungle", {"JUNGLE_SPOTTED", "GANK_WARNING", "JUNGLER_RECALLED", "JUNGLER_MISSING",
                       "ENEMY_JUNGLER_GANK_IMMINENT", "ENEMY_JUNGLER_PROFILE", "OWN_JUNGLER_GANK_PROFILE"});
        add("kill_death",
            {"SELF_KILL", "SELF_DEATH", "SELF_MULTIKILL", "FIRST_BLOOD_ALLY", "FIRST_BLOOD_ENEMY", "ENEMY_DEATH",
             "ENEMY_RESPAWNING", "TRADE_FAVORABLE", "ESCAPE", "TEAMFIGHT_RESULT", "LEVEL_LEAD", "LEVEL_BEHIND",
             "LEVEL_LEAD_FIRST_6", "GOLD_LEAD_BIG", "GOLD_BEHIND_BIG", "LANE_SWING", "ALLY_COLLAPSE", "TEAM_PICK"});
        add("mental", {"TILT_BRAKE", "TILT_RELIEF"});
        add("objectives", {"OBJECTIVE_KILLED", "OBJECTIVE_SOON"});
        add("build", {"ITEM_COMPLETED", "ENEMY_COMPONENT", "FIRST_ITEM_LATE"});
        add("role", {"LANE_OPPONENT_INTRO"});
        add("ward", {"WARD_TICK", "MAP_DARK"});
        add("tips", {"RECALL_SUGGESTION", "TRINKET_SWAP", "LANE_OPPONENT_PROFILE", "LANE_KILL_IMMINENT",
                     "LIVE_GAME_PROFILE", "CS_CHECK", "ENEMY_LEVEL6_SOON"});
        return t;
    }();
    return table;
}

std::string kind_of(json const& trigger) {
    if (!trigger.is_object()) return {};
    auto it = trigger.find("kind");
    return it != trigger.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The kind as the dispatch logs show it, whatever its JSON type.
std::string kind_text(json const& trigger) {
    json const& k = trigger.at("kind");
    return k.is_string() ? k.get<std::string>() : k.dump();
}

}  // namespace

std::string coaching_kind_category(std::string const& kind) {
    auto const& t = category_table();
    auto it = t.find(kind);
    return it == t.end() ? std::string() : it->second;
}

int coaching_kind_priority(std::string const& kind) {
    static std::unordered_map<std::string, int> const table = {
        {"SELF_DEATH", 2},         {"GANK_WARNING", 2},
        {"OBJECTIVE_SOON", 2},     {"ENEMY_RESPAWNING", 2},
        {"MAP_DARK", 2},           {"FIRST_BLOOD_ALLY", 2},
        {"FIRST_BLOOD_ENEMY", 2},  {"ENEMY_JUNGLER_GANK_IMMINENT", 2},
        {"LANE_KILL_IMMINENT", 2}, {"ALLY_COLLAPSE", 2},
        {"MINIMAP_TICK", 0},       {"WARD_TICK", 0},
        {"TRADE_FAVORABLE", 0},    {"MATCH_ACCEPTED", 0},
        {"CS_CHECK", 0},           {"TILT_RELIEF", 0},
    };
    auto it = table.find(kind);
    return it == table.end() ? 1 : it->second;
}

std::string coaching_trigger_family(std::string const& kind, json const& trigger) {
    static std::unordered_map<std::string, std::string> const table = {
        {"GANK_WARNING", "danger"}, {"JUNGLE_SPOTTED", "danger"},        {"ENEMY_JUNGLER_GANK_IMMINENT", "danger"},
        {"MAP_DARK", "danger"},     {"LANE_KILL_IMMINENT", "danger"},    {"TRADE_FAVORABLE", "lead"},
        {"LEVEL_LEAD", "lead"},     {"LEVEL_LEAD_FIRST_6", "lead"},      {"GOLD_LEAD_BIG", "lead"},
        {"STREAK", "lead"},         {"RECALL_SUGGESTION", "self_state"}, {"ESCAPE", "self_state"},
    };
    if (kind == "MINIMAP_TICK") {
        std::string reason;
        if (trigger.is_object()) {
            auto it = trigger.find("reason");
            if (it != trigger.end() && it->is_string()) reason = it->get<std::string>();
        }
        return reason.rfind("jungler", 0) == 0 ? "danger" : std::string();
    }
    auto it = table.find(kind);
    return it == table.end() ? std::string() : it->second;
}

int64_t coaching_family_gap_ms(std::string const& family) {
    if (family == "danger") return 30000;
    if (family == "lead") return 45000;
    if (family == "self_state") return 20000;
    return 0;
}

bool CoachingService::is_kind_blocked(std::string const& kind) const {
    std::string const category = coaching_kind_category(kind);
    if (category.empty()) return false;
    std::lock_guard<std::mutex> lock(categories_mutex);
    auto it = categories.find(category);
    return it != categories.end() && !it->second;
}

bool CoachingService::post_envelope_async(json trigger, json context) {
    if (options_.trigger_tap) {
        if (std::optional<bool> answer = options_.trigger_tap(trigger, context)) return *answer;
    }
    std::string const kind = kind_of(trigger);
    if (!kind.empty()) {
        if (is_kind_blocked(kind)) return false;
        int const priority = coaching_kind_priority(kind);
        {
            int64_t const now = now_ms();
            std::string suppressed;
            {
                std::lock_guard<std::mutex> lock(identity_mutex);
                if (priority >= last_trigger_prio) {
                    last_trigger_prio = priority;
                    last_trigger_ms = now;
                } else {
                    int64_t const elapsed = now - last_trigger_ms;
                    bool const passes =
                        (last_trigger_prio == 2 && elapsed > 11999) || (last_trigger_prio == 1 && elapsed > 4999);
                    if (!passes) {
                        suppressed = "[Coaching] suprimido kind=" + kind + " prio=" + std::to_string(priority) +
                                     " (last_prio=" + std::to_string(last_trigger_prio) +
                                     " elapsed=" + std::to_string(elapsed) + "ms)";
                    }
                }
            }
            if (!suppressed.empty()) {
                dbg_log(suppressed.c_str());
                return false;
            }
        }
        std::string const family = coaching_trigger_family(kind, trigger);
        if (!family.empty()) {
            int64_t const now = now_ms();
            bool passes = false;
            {
                std::lock_guard<std::mutex> lock(identity_mutex);
                int64_t const last = family_last_sent[family];
                if (last < 1 || now - last >= coaching_family_gap_ms(family)) {
                    family_last_sent[family] = now;
                    passes = true;
                }
            }
            if (!passes) {
                std::string const line = "[Coaching] suprimido kind=" + kind + " (família " + family + ")";
                dbg_log(line.c_str());
                return false;
            }
        }
    }
    if (options_.trigger_sent) {
        options_.trigger_sent(trigger, context);
        return true;
    }
    enqueue_job(
        [this, trigger = std::move(trigger), context = std::move(context)] { post_envelope(trigger, context); });
    return true;
}

HttpClient::Headers CoachingService::api_headers() const {
    HttpClient::Headers headers;
    std::lock_guard<std::mutex> lock(identity_mutex);
    if (!auth_token.empty()) headers["Authorization"] = "Bearer " + auth_token;
    return headers;
}

HttpResponse CoachingService::api_get(std::string const& url) {
    HttpClient::Headers headers;
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        if (auth_token.empty() || (job_token_serial && *job_token_serial != token_serial)) return HttpResponse{};
        headers["Authorization"] = "Bearer " + auth_token;
    }
    return api_client.get(url, headers);
}

HttpResponse CoachingService::api_post(std::string const& url, std::string const& body, HttpClient::Headers headers) {
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        if (auth_token.empty() || (job_token_serial && *job_token_serial != token_serial)) return HttpResponse{};
        headers["Authorization"] = "Bearer " + auth_token;
    }
    return api_client.post(url, body, headers);
}

void CoachingService::post_envelope(json const& trigger, json const& context) {
    std::string sid, voice_pref, match, base;
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        sid = session_id;
        voice_pref = voice;
    }
    json envelope = json::object();
    envelope["v"] = 1;
    envelope["sid"] = sid.empty() ? std::string("anon") : sid;
    envelope["ts"] = static_cast<double>(now_ms()) / 1000.0;
    envelope["trigger"] = trigger;
    envelope["ctx"] = context.is_null() ? json::object() : context;
    envelope["cachedAudioRefs"] = json::array();
    if (!voice_pref.empty()) envelope["voicePref"] = voice_pref;
    std::string const kind = kind_of(trigger);
    std::string const line = "[Coaching] envelope voicePref='" + voice_pref + "' kind=" + kind;
    dbg_log(line.c_str());
    {
        std::lock_guard<std::mutex> lock(audio_index_mutex);
        auto& refs = envelope["cachedAudioRefs"];
        for (auto const& key : audio_index) refs.push_back(key);
    }
    HttpClient::Headers headers;
    headers["Content-Type"] = "application/json";
    headers["X-Yonu-Version"] = kVersion;
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        match = match_id;
        base = api_base;
    }
    if (!match.empty()) headers["X-Yonu-Match"] = match;
    HttpResponse r = api_post(base + "/coaching/c", envelope.dump(), headers);
    if (!r.ok || r.status != 200) return;
    json reply;
    try {
        reply = yonu::platform::parse_json(r.body);
    } catch (json::parse_error const& e) {
        std::string const bad = std::string("[Coaching] insight batch: JSON inválido (") + e.what() + ")";
        dbg_log(bad.c_str());
        return;
    }
    on_insight_batch(reply, kind);
}

void CoachingService::dispatch_trigger(json const& trigger) {
    if (mode.load() == 0) return;
    if (trigger.is_object() && trigger.contains("kind")) {
        std::string const line = "[Coaching] dispatch kind=" + kind_text(trigger);
        dbg_log(line.c_str());
    }
    post_envelope_async(trigger, nullptr);
}

void CoachingService::dispatch_global_trigger(json const& trigger) {
    if (api_headers().empty()) return;
    if (trigger.is_object() && trigger.contains("kind")) {
        std::string const line = "[Coaching] dispatch (global) kind=" + kind_text(trigger);
        dbg_log(line.c_str());
    }
    post_envelope_async(trigger, nullptr);
}

}  // namespace yonu
