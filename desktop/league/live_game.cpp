#include "desktop/league/live_game.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "desktop/util/debug_log.h"
#include "desktop/util/strings.h"
#include "platform/json_text.h"
#include "platform/service_addresses.h"
#include "platform/tcp_listener.h"

namespace yonu {

using json = nlohmann::json;

std::string event_category_to_string(EventCategory category) {
    switch (category) {
        case EventCategory::kill:
            return "kill";
        case EventCategory::objective:
            return "objective";
        case EventCategory::structure:
            return "structure";
        default:
            return "misc";
    }
}

EventClass classify_event_name(std::string const& name) {
    struct Row {
        char const* name;
        EventCategory category;
        int32_t importance;
    };
    static constexpr Row kTable[] = {
        {"Ace", EventCategory::kill, 5},
        {"BaronKill", EventCategory::objective, 5},
        {"Multikill", EventCategory::kill, 4},
        {"FirstBlood", EventCategory::kill, 3},
        {"DragonKill", EventCategory::objective, 3},
        {"HeraldKill", EventCategory::objective, 3},
        {"InhibKilled", EventCategory::structure, 3},
        {"FirstBrick", EventCategory::structure, 3},
        {"ChampionKill", EventCategory::kill, 2},
        {"TurretKilled", EventCategory::structure, 2},
    };
    for (auto const& row : kTable) {
        if (name == row.name) return {row.category, row.importance};
    }
    return {EventCategory::misc, 1};
}

LiveGameService::LiveGameService() : LiveGameService(LiveGameTiming{}) {}

LiveGameService::LiveGameService(LiveGameTiming timing) : timing_(timing) {
    // The game's API is on the loopback address with its own certificate.
    http_.set_skip_ssl_verify(true);
    // A game that stops answering must not hold stop() for the time-outs.
    http_.set_stop_check([this] { return !running.load(); });
}

LiveGameService::~LiveGameService() { stop(); }

void LiveGameService::start(int64_t time_base, EventCallback callback) {
    if (running.load()) return;
    if (thread_.joinable()) thread_.join();
    processed_count_ = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
        active_player_ = json();
        player_list_ = json();
        events_body_cache_.clear();
        active_player_body_cache_.clear();
        player_list_body_cache_.clear();
        active_summoner_name_.clear();
        active_riot_id_.clear();
        last_killer_.clear();
        streak_ = 0;
        last_kill_time_ = -1000.0;
    }
    callback_ = std::move(callback);
    time_base_ = time_base;
    running = true;
    thread_ = std::thread(&LiveGameService::polling_thread_fn, this, platform::live_client_origin());
}

void LiveGameService::stop() {
    {
        std::lock_guard<std::mutex> lock(wait_mutex_);
        running = false;
    }
    wait_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool LiveGameService::wait_steps(int steps) {
    std::unique_lock<std::mutex> lock(wait_mutex_);
    return !wait_cv_.wait_for(lock, timing_.wait_step * steps, [this] { return !running.load(); });
}

void LiveGameService::polling_thread_fn(std::string const& origin) {
    if (!wait_steps(100)) return;
    bool told_not_own = false;
    while (running.load()) {
        // Any account may listen on the game's loopback port: only a
        // listener of this user's own processes is the game.
        if (!platform::loopback_origin_is_own(origin)) {
            if (!told_not_own) dbg_log(("[Yonu] API do jogo em " + origin + " não é deste usuário: ignorada").c_str());
            told_not_own = true;
            connected = false;
            if (!wait_steps(20)) return;
            continue;
        }
        told_not_own = false;
        HttpResponse events = http_.get(origin + "/liveclientdata/eventdata", {});
        if (!events.ok) {
            connected = false;
            if (!wait_steps(20)) return;
            continue;
        }
        connected = true;
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (events.body != events_body_cache_) {
                events_body_cache_ = events.body;
                changed = true;
            }
        }
        if (changed) process_event_document(events.body);

        HttpResponse active = http_.get(origin + "/liveclientdata/activeplayer", {});
        if (active.ok) {
            try {
                std::unique_lock<std::mutex> lock(mutex_);
                if (active.body != active_player_body_cache_) {
                    active_player_body_cache_ = active.body;
                    lock.unlock();
                    json doc = yonu::platform::parse_json(active.body, yonu::platform::kGameReplyLimits);
                    lock.lock();
                    active_player_ = doc;
                    if (doc.is_object()) {
                        auto name = doc.find("summonerName");
                        if (name != doc.end() && name->is_string()) active_summoner_name_ = name->get<std::string>();
                        auto game_name = doc.find("riotIdGameName");
                        auto tag = doc.find("riotIdTagLine");
                        if (game_name != doc.end() && game_name->is_string() && tag != doc.end() && tag->is_string()) {
                            active_riot_id_ = game_name->get<std::string>() + "#" + tag->get<std::string>();
                        }
                    }
                }
            } catch (std::exception const&) {}
        }

        HttpResponse players = http_.get(origin + "/liveclientdata/playerlist", {});
        if (players.ok) {
            try {
                std::unique_lock<std::mutex> lock(mutex_);
                if (players.body != player_list_body_cache_) {
                    player_list_body_cache_ = players.body;
                    lock.unlock();
                    json doc = yonu::platform::parse_json(players.body, yonu::platform::kGameReplyLimits);
                    lock.lock();
                    player_list_ = std::move(doc);
                }
            } catch (std::exception const&) {}
        }

        if (!wait_steps(20)) return;
    }
}

void LiveGameService::process_event_document(std::string const& body) {
    try {
        json doc = yonu::platform::parse_json(body, yonu::platform::kGameReplyLimits);
        if (doc.is_object()) {
            auto it = doc.find("Events");
            if (it != doc.end() && it->is_array()) handle_new_events(*it);
        }
    } catch (std::exception const& e) {
        std::string line = std::string("[Yonu] Erro ao parsear eventos: ") + e.what();
        dbg_log(line.c_str());
    }
}

bool LiveGameService::is_active_player(std::string const& name, std::string const& summoner,
                                       std::string const& riot_id) const {
    if (name.empty()) return false;
    if (!summoner.empty() && name == summoner) return true;
    if (!riot_id.empty() && name == riot_id) return true;
    auto hash = riot_id.find('#');
    if (hash != std::string::npos && name == riot_id.substr(0, hash)) return true;
    return false;
}

namespace {

// Far beyond any match; keeps a hostile "EventTime" (1e300 is valid JSON)
// from overflowing the offset in milliseconds.
constexpr double kMaxEventTimeS = 1e7;

}  // namespace

void LiveGameService::handle_new_events(json const& list) {
    int32_t n = static_cast<int32_t>(std::min<size_t>(list.size(), INT32_MAX));
    if (processed_count_ >= n) return;
    std::string summoner, riot_id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        summoner = active_summoner_name_;
        riot_id = active_riot_id_;
    }
    // Each entry on its own: one the game garbled is skipped and counted, so
    // it neither stalls the later ones nor brings the earlier ones back.
    for (; processed_count_ < n; ++processed_count_) {
        json const& entry = list[static_cast<size_t>(processed_count_)];
        try {
            handle_event(entry, summoner, riot_id);
        } catch (std::exception const& e) {
            std::string line = "[Yonu] Evento ignorado (#" + std::to_string(processed_count_) + "): " + e.what();
            dbg_log(line.c_str());
        }
    }
}

void LiveGameService::handle_event(json const& entry, std::string const& summoner, std::string const& riot_id) {
    if (!entry.is_object()) throw std::invalid_argument("not an object");
    {
        GameEvent ev;
        ev.eventName = entry.value("EventName", std::string("Unknown"));
        ev.eventTime = std::clamp(entry.value("EventTime", 0.0), 0.0, kMaxEventTimeS);
        ev.data = entry;
        ev.videoOffsetMs = static_cast<int64_t>(ev.eventTime * 1000.0);
        EventClass cls = classify_event_name(ev.eventName);
        ev.category = cls.category;
        ev.importance = cls.importance;

        std::string killer = entry.value("KillerName", std::string());
        std::string victim = entry.value("VictimName", std::string());
        ev.activePlayerKiller = is_active_player(killer, summoner, riot_id);
        ev.activePlayerVictim = is_active_player(victim, summoner, riot_id);
        auto assisters = entry.find("Assisters");
        if (assisters != entry.end() && assisters->is_array()) {
            for (auto const& a : *assisters) {
                if (a.is_string() && is_active_player(a.get<std::string>(), summoner, riot_id)) {
                    ev.activePlayerAssist = true;
                    break;
                }
            }
        }

        if (ev.activePlayerKiller) {
            ev.importance = std::min(ev.importance + 1, 5);
            if (ev.eventName == "ChampionKill") {
                std::lock_guard<std::mutex> lock(mutex_);
                if (killer == last_killer_ && ev.eventTime - last_kill_time_ <= 10.0) {
                    ++streak_;
                } else {
                    streak_ = 1;
                }
                last_killer_ = killer;
                last_kill_time_ = ev.eventTime;
                if (streak_ > 1) {
                    ev.multikillStreak = std::min(streak_, 5);
                    ev.importance = streak_ == 2 ? 4 : 5;
                }
            }
        } else if (ev.activePlayerVictim) {
            ev.importance = std::min(ev.importance + 1, 5);
        }

        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(ev);
        }
        if (callback_) callback_(ev);

        std::string line = "[Yonu] Evento: " + ev.eventName + " @ " + format_fixed(ev.eventTime, 6) + "s [" +
                           event_category_to_string(ev.category) + " imp=" + std::to_string(ev.importance);
        if (ev.multikillStreak > 1) line += " x" + std::to_string(ev.multikillStreak);
        line += "]";
        dbg_log(line.c_str());
    }
}

json LiveGameService::get_events_json() const {
    std::lock_guard<std::mutex> lock(mutex_);
    json out = json::array();
    for (auto const& ev : events_) {
        json item = json::object();
        item["activePlayerAssist"] = ev.activePlayerAssist;
        item["activePlayerKiller"] = ev.activePlayerKiller;
        item["activePlayerVictim"] = ev.activePlayerVictim;
        item["category"] = event_category_to_string(ev.category);
        item["data"] = ev.data;
        item["eventName"] = ev.eventName;
        item["eventTime"] = ev.eventTime;
        item["importance"] = ev.importance;
        item["multikillStreak"] = ev.multikillStreak;
        item["videoOffsetMs"] = ev.videoOffsetMs;
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<GameEvent> LiveGameService::get_events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

json LiveGameService::get_active_player() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_player_;
}

json LiveGameService::get_all_players() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return player_list_;
}

}  // namespace yonu
