// Remote control: what it reports to the phone. Each snapshot kind is
// posted only when its signature changed (commands force theirs), the
// gameflow phase only when it changed, live-game snapshots at most every
// 2 seconds while a public share runs.
#include <cstdint>
#include <utility>

#include "desktop/league/champ_select_converter.h"
#include "desktop/reporting/remote_control_service.h"
#include "desktop/util/json_numbers.h"
#include "desktop/util/strings.h"

namespace yonu {

using json = nlohmann::json;

namespace {

std::uint64_t fnv1a64(std::string const& text) {
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Copies the listed members that `from` has into `to`, values unchanged.
void copy_members(json const& from, json& to, std::initializer_list<char const*> names) {
    for (char const* name : names) {
        auto it = from.find(name);
        if (it != from.end()) to[name] = *it;
    }
}

}  // namespace

// ---- Posting ----

void RemoteControlService::enqueue_post(std::string body, std::string label) {
    queue_.enqueue(PostQueue::Item{"/remote/state", std::move(body), std::move(label)});
}

void RemoteControlService::post_state(std::string const& kind, json const& data) {
    enqueue_post(json{{"data", data}, {"kind", kind}}.dump(), kind);
}

void RemoteControlService::post_state_simple(std::string const& kind) { post_state(kind, json::object()); }

void RemoteControlService::post_state_gameflow(std::string const& phase_name) {
    enqueue_post(json{{"kind", "gameflow"}, {"phase", phase_name}}.dump(), "gameflow:" + phase_name);
}

// ---- Signatures ----

bool RemoteControlService::sig_changed(std::string& stored, std::string const& fresh, bool force) {
    if (!force && stored == fresh) return false;
    stored = fresh;
    return true;
}

std::string RemoteControlService::sig_of(json const& value) {
    if (value.is_null()) return "null";
    try {
        return std::to_string(fnv1a64(value.dump()));
    } catch (json::exception const&) {
        return std::string();
    }
}

void RemoteControlService::reset_sigs_locked() {
    for (auto& s : sigs_) s.clear();
}

std::string RemoteControlService::signature(Slot slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot < kSigCount ? sigs_[slot] : std::string();
}

GameflowPhase RemoteControlService::last_posted_phase() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_phase_;
}

// ---- Refreshes ----

void RemoteControlService::refresh(Slot slot, char const* kind, json (LcuService::*getter)(), bool force) {
    LcuService* const lcu = lcu_ptr();
    if (lcu == nullptr) return;
    json doc = (lcu->*getter)();
    if (slot == kSigLobby) enrich_names(doc);
    if (slot == kSigInvites) enrich_invites(doc);
    std::string const sig = sig_of(doc);
    std::lock_guard<std::mutex> lock(mutex_);
    if (sig_changed(sigs_[slot], sig, force)) post_state(kind, doc);
}

void RemoteControlService::refresh_lobby(bool force) {
    refresh(kSigLobby, "lobby.snapshot", &LcuService::get_lobby, force);
}
void RemoteControlService::refresh_matchmaking(bool force) {
    refresh(kSigMatchmaking, "matchmaking.snapshot", &LcuService::get_matchmaking_search, force);
}
void RemoteControlService::refresh_search_state(bool force) {
    refresh(kSigSearchState, "search.snapshot", &LcuService::get_lobby_search_state, force);
}
void RemoteControlService::refresh_invites(bool force) {
    refresh(kSigInvites, "invites.snapshot", &LcuService::get_received_invitations, force);
}
void RemoteControlService::refresh_suggested(bool force) {
    refresh(kSigSuggested, "suggested.snapshot", &LcuService::get_suggested_players, force);
}
void RemoteControlService::refresh_game_queues(bool force) {
    refresh(kSigQueues, "queues.snapshot", &LcuService::get_game_queues, force);
}
void RemoteControlService::refresh_runes(bool force) {
    refresh(kSigRunes, "runes.snapshot", &LcuService::get_rune_pages, force);
}

// ---- The state poll ----

void RemoteControlService::state_poll_fn() {
    std::uint64_t tick = 0;
    while (!stopping_) {
        LcuService* const lcu = lcu_ptr();
        if (paired_.load() && enabled_.load() && lcu != nullptr && lcu->connected.load()) {
            try {
                switch (lcu->phase.load()) {
                    case GameflowPhase::None:
                    case GameflowPhase::Lobby:
                        refresh_lobby(false);
                        if (tick % 2 == 0)
                            refresh_invites(false);
                        else
                            refresh_search_state(false);
                        break;
                    case GameflowPhase::Matchmaking:
                    case GameflowPhase::ReadyCheck:
                        refresh_matchmaking(false);
                        if (tick % 4 == 0) refresh_lobby(false);
                        break;
                    default:
                        if (tick % 5 == 0) refresh_invites(false);
                        break;
                }
            } catch (std::exception const& e) {
                dbg(std::string("state_poll exc: ") + e.what());
            }
            ++tick;
        }
        if (wait_wake(kPollPeriodMs, nullptr, true)) break;
    }
}

// ---- What the shell forwards ----

void RemoteControlService::on_gameflow_phase(GameflowPhase phase) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase == last_phase_) return;
    last_phase_ = phase;
    // The phase is kept either way: the phone is told it when the control
    // comes on. A public share needs none of it (its game snapshots say all).
    if (control_on()) post_state_gameflow(gameflow_phase_to_string(phase));
    switch (phase) {
        case GameflowPhase::ChampSelect:
            for (Slot s : {kSigLobby, kSigMatchmaking, kSigSearchState}) sigs_[s].clear();
            break;
        case GameflowPhase::Lobby:
            for (Slot s : {kSigChampSelect, kSigMatchmaking}) sigs_[s].clear();
            break;
        case GameflowPhase::Matchmaking:
            for (Slot s : {kSigChampSelect, kSigLobby, kSigSearchState}) sigs_[s].clear();
            break;
        default:
            for (Slot s : {kSigChampSelect, kSigLobby, kSigMatchmaking, kSigSearchState}) sigs_[s].clear();
            break;
    }
}

void RemoteControlService::on_champ_select_tick(json const& session) {
    // The draft is the phone's only: nothing of it leaves while no phone is
    // paired or the user has the remote control switched off.
    if (!running_.load() || !paired_.load() || !enabled_.load()) return;
    if (session.is_null() || ((session.is_object() || session.is_array()) && session.empty())) return;
    json cleaned = session;
    remove_chat_credentials(cleaned);
    std::string const sig = sig_of(cleaned);
    std::lock_guard<std::mutex> lock(mutex_);
    if (sig_changed(sigs_[kSigChampSelect], sig, false)) post_state("cs.snapshot", cleaned);
}

void RemoteControlService::on_lcu_disconnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    reset_sigs_locked();
    last_phase_ = GameflowPhase::None;
    if (control_on()) post_state_simple("lcu-disconnected");
}

void RemoteControlService::post_current_phase_locked() {
    if (!control_on() || lcu_ == nullptr || !lcu_->connected.load()) return;
    last_phase_ = lcu_->phase.load();
    post_state_gameflow(gameflow_phase_to_string(last_phase_));
}

// ---- Player names ----

std::string RemoteControlService::name_of(LcuService* link, long long summoner_id) {
    if (link == nullptr || summoner_id <= 0) return std::string();
    {
        std::lock_guard<std::mutex> lock(names_mutex_);
        auto it = name_cache_.find(summoner_id);
        if (it != name_cache_.end()) return it->second;
    }
    json const summoner = link->get_summoner_by_id(summoner_id);
    std::string name;
    if (summoner.is_object()) {
        auto game = summoner.find("gameName");
        if (game != summoner.end() && game->is_string()) name = clean_riot_name(game->get<std::string>());
        auto display = summoner.find("displayName");
        if (name.empty() && display != summoner.end() && display->is_string())
            name = clean_riot_name(display->get<std::string>());
    }
    if (!name.empty()) {
        std::lock_guard<std::mutex> lock(names_mutex_);
        name_cache_[summoner_id] = name;
    }
    return name;
}

namespace {

// Fills the name and game-name members of one object from its id member.
template <typename NameOf>
void fill_names(json& obj, char const* id_member, char const* name_member, char const* game_member,
                NameOf const& name_of) {
    if (!obj.is_object()) return;
    auto id = obj.find(id_member);
    if (id == obj.end()) return;
    auto const summoner = json_int64(*id);
    if (!summoner) return;
    auto current = obj.find(name_member);
    if (current != obj.end() && current->is_string() && !current->get<std::string>().empty()) return;
    std::string const name = name_of(*summoner);
    if (name.empty()) return;
    obj[name_member] = name;
    obj[game_member] = name;
}

}  // namespace

void RemoteControlService::enrich_names(json& lobby) {
    LcuService* const lcu = lcu_ptr();
    if (lcu == nullptr || !lobby.is_object()) return;
    auto const lookup = [this, lcu](long long id) { return name_of(lcu, id); };
    if (lobby.contains("members") && lobby["members"].is_array())
        for (auto& m : lobby["members"]) fill_names(m, "summonerId", "summonerName", "gameName", lookup);
    if (lobby.contains("localMember"))
        fill_names(lobby["localMember"], "summonerId", "summonerName", "gameName", lookup);
    if (lobby.contains("invitations") && lobby["invitations"].is_array())
        for (auto& i : lobby["invitations"]) fill_names(i, "toSummonerId", "toSummonerName", "toGameName", lookup);
}

void RemoteControlService::enrich_invites(json& invites) {
    LcuService* const lcu = lcu_ptr();
    if (lcu == nullptr || !invites.is_array()) return;
    auto const lookup = [this, lcu](long long id) { return name_of(lcu, id); };
    for (auto& i : invites) fill_names(i, "fromSummonerId", "fromSummonerName", "fromGameName", lookup);
}

// ---- Match share ----

std::int64_t RemoteControlService::steady_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count();
}

json RemoteControlService::trim_live_snapshot(json const& doc) {
    json out = json::object();
    json players = json::array();
    if (doc.is_object() && doc.contains("allPlayers") && doc["allPlayers"].is_array()) {
        for (auto const& p : doc["allPlayers"]) {
            if (!p.is_object()) continue;
            json player = json::object();
            copy_members(p, player,
                         {"championName", "rawChampionName", "summonerName", "riotId", "riotIdGameName",
                          "riotIdTagLine", "position", "team", "level", "isDead", "respawnTimer", "isBot", "scores"});
            json items = json::array();
            if (p.contains("items") && p["items"].is_array()) {
                for (auto const& it : p["items"]) {
                    if (!it.is_object()) continue;
                    json item = json::object();
                    copy_members(it, item, {"itemID", "count", "displayName", "slot", "price", "canUse", "consumable"});
                    items.push_back(std::move(item));
                }
            }
            player["items"] = std::move(items);
            json spells = json::object();
            if (p.contains("summonerSpells") && p["summonerSpells"].is_object()) {
                json const& src = p["summonerSpells"];
                for (char const* key : {"summonerSpellOne", "summonerSpellTwo"}) {
                    if (!src.contains(key) || !src[key].is_object()) continue;
                    json spell = json::object();
                    copy_members(src[key], spell, {"displayName"});
                    spells[key] = std::move(spell);
                }
            }
            player["summonerSpells"] = std::move(spells);
            players.push_back(std::move(player));
        }
    }
    out["allPlayers"] = std::move(players);
    if (!doc.is_object()) return out;

    if (doc.contains("activePlayer") && doc["activePlayer"].is_object()) {
        json const& src = doc["activePlayer"];
        json active = json::object();
        copy_members(src, active,
                     {"riotId", "summonerName", "riotIdGameName", "riotIdTagLine", "currentGold", "level"});
        if (src.contains("championStats") && src["championStats"].is_object()) {
            json stats = json::object();
            copy_members(src["championStats"], stats,
                         {"currentHealth", "maxHealth", "resourceValue", "resourceMax", "resourceType"});
            active["championStats"] = std::move(stats);
        }
        out["activePlayer"] = std::move(active);
    }
    if (doc.contains("events") && doc["events"].is_object() && doc["events"].contains("Events"))
        out["events"] = json{{"Events", doc["events"]["Events"]}};
    if (doc.contains("gameData") && doc["gameData"].is_object()) {
        json game = json::object();
        copy_members(doc["gameData"], game, {"gameTime", "gameMode", "mapName", "mapNumber"});
        out["gameData"] = std::move(game);
    }
    return out;
}

void RemoteControlService::on_live_snapshot(json const& doc) {
    // A share the viewers follow needs no phone, but nothing of the game
    // leaves while the user has the remote control switched off.
    if (!running_.load() || !share_active_.load() || !enabled_.load()) return;
    std::int64_t const now = steady_ms();
    if (now - last_game_snapshot_ms_.load() < kGameSnapshotSpacingMs) return;
    // Stored before building, so a snapshot that fails still counts.
    last_game_snapshot_ms_ = now;
    try {
        post_state("game.snapshot", trim_live_snapshot(doc));
    } catch (std::exception const& e) {
        dbg(std::string("game.snapshot falhou: ") + e.what());
    }
}

void RemoteControlService::set_share_viewers_callback(ShareViewersCallback cb) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_share_viewers_ = std::move(cb);
}

void RemoteControlService::emit_share_viewers(json const& counts) {
    ShareViewersCallback cb;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cb = on_share_viewers_;
    }
    if (cb) cb(counts);
}

}  // namespace yonu
