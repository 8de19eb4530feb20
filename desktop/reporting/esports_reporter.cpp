#include "desktop/reporting/esports_reporter.h"

#include <map>
#include <set>

#include "desktop/util/debug_log.h"
#include "desktop/util/strings.h"

namespace yonu {

namespace {

void log(std::string const& line) { dbg_log(line.c_str()); }

bool locked(ChampSelectPick const& p) { return !p.active && p.championId >= 1; }

long long phase_end(ChampSelectDto const& d) { return d.internalNowInEpochMs + d.adjustedTimeLeftInPhase; }

long long distance(long long a, long long b) { return a > b ? a - b : b - a; }

nlohmann::json roster(ChampSelectTeam const& team) {
    nlohmann::json out = nlohmann::json::array();
    for (auto const& p : team.picks)
        out.push_back({{"cellId", p.cellId}, {"lane", p.lane}, {"displayName", clean_riot_name(p.displayName)}});
    return out;
}

}  // namespace

EsportsReporter::EsportsReporter(std::shared_ptr<platform::Clock> clock, PostQueue::Delivery delivery)
    : clock_(clock ? std::move(clock) : platform::real_clock()),
      queue_("Esports", queue_policy(), clock_, std::move(delivery)) {
    queue_.start();
}

EsportsReporter::~EsportsReporter() { queue_.stop(); }

void EsportsReporter::set_api_base(std::string const& api_base) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        api_base_ = api_base;
        if (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
    }
    queue_.set_api_base(api_base);
}

void EsportsReporter::set_auth_token(std::string const& token) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auth_token_ = token;
    }
    queue_.set_auth_token(token);
}

void EsportsReporter::set_match_id(std::string const& match_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (match_id == match_id_) return;
    last_status_.clear();
    last_session_id_.clear();
    reset_pending_ = !match_id.empty();
    match_id_ = match_id;
}

void EsportsReporter::set_reporter_riot_id(std::string const& game_name, std::string const& tag_line) {
    std::lock_guard<std::mutex> lock(mutex_);
    reporter_game_name_ = clean_riot_name(game_name);
    reporter_tag_line_ = clean_riot_name(tag_line);
}

bool EsportsReporter::has_match_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !match_id_.empty();
}

std::string EsportsReporter::match_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return match_id_;
}

std::string EsportsReporter::reporter_game_name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reporter_game_name_;
}

std::string EsportsReporter::reporter_tag_line() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reporter_tag_line_;
}

void EsportsReporter::post_event(std::string const& type, nlohmann::json const& data, std::string const& session_id) {
    std::string match_id;
    std::string game_name;
    std::string tag_line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        match_id = match_id_;
        game_name = reporter_game_name_;
        tag_line = reporter_tag_line_;
    }
    auto const ts =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->system_now().time_since_epoch()).count();
    nlohmann::json doc = {{"v", 1},
                          {"matchId", match_id},
                          {"reporterRiotId", {{"gameName", game_name}, {"tagLine", tag_line}}},
                          {"role", "primary"},
                          {"ts", static_cast<long long>(ts)},
                          {"type", type},
                          {"data", data},
                          {"lcuSessionId", session_id}};
    queue_.enqueue({"/esports/events", doc.dump(), type});
}

void EsportsReporter::on_session_update(ChampSelectDto const& prev, ChampSelectDto const& next) {
    bool reset = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reset = reset_pending_;
        reset_pending_ = false;
        std::string status;
        if (match_id_.empty())
            status = "bail: match_id vazio";
        else if (auth_token_.empty())
            status = "bail: auth_token vazio";
        else if (api_base_.empty())
            status = "bail: api_base vazio";
        else if (!reporter_game_name_.empty() && !reporter_tag_line_.empty())
            status = "ready:" + match_id_;
        else
            status = "bail: reporter_riot_id vazio";
        if (status != last_status_) {
            last_status_ = status;
            log("[Yonu] EsportsReporter " + status);
        }
        if (status.rfind("bail", 0) == 0) return;
    }

    std::string const& sid = next.gameId;
    bool new_session = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!sid.empty() && sid != last_session_id_) {
            last_session_id_ = sid;
            new_session = true;
        }
    }
    if (new_session) {
        post_event("session.start",
                   {{"phase", next.timerPhase},
                    {"blueRoster", roster(next.blue)},
                    {"redRoster", roster(next.red)},
                    {"queueId", next.queueId},
                    {"isCustomGame", next.isCustomGame},
                    {"hasSimultaneousBans", next.hasSimultaneousBans},
                    {"hasSimultaneousPicks", next.hasSimultaneousPicks}},
                   sid);
    }

    ChampSelectDto const empty;
    ChampSelectDto const& base = reset ? empty : prev;

    if (!next.timerPhase.empty() && next.timerPhase != base.timerPhase)
        post_event("phase.change", {{"phase", next.timerPhase}}, sid);

    if (next.currentActionId != base.currentActionId && next.currentActionId >= 0) {
        std::string side = next.currentActionSide;
        if (side.empty()) side = next.currentActorCell < 5 ? "blue" : "red";
        post_event("subphase.change",
                   {{"actionId", next.currentActionId},
                    {"actionType", next.currentActionType},
                    {"actorCellId", next.currentActorCell},
                    {"groupIndex", next.currentGroupIndex},
                    {"side", side}},
                   sid);
    }

    if (distance(phase_end(next), phase_end(base)) > 500 || next.totalTimeInPhase != base.totalTimeInPhase ||
        next.timerPhase != base.timerPhase || distance(next.internalNowInEpochMs, base.internalNowInEpochMs) > 1000) {
        post_event("timer.update",
                   {{"serverNowMs", next.internalNowInEpochMs},
                    {"phaseEndsAtMs", phase_end(next)},
                    {"totalTimeInPhaseMs", next.totalTimeInPhase}},
                   sid);
    }

    post_picks("blue", base.blue, next.blue, sid);
    post_picks("red", base.red, next.red, sid);
    post_bans("blue", base.blue, next.blue, sid);
    post_bans("red", base.red, next.red, sid);
}

void EsportsReporter::post_picks(char const* side, ChampSelectTeam const& base, ChampSelectTeam const& next,
                                 std::string const& sid) {
    std::set<int> hovered;
    for (auto const& p : base.picks)
        if (p.active) hovered.insert(p.championId);
    for (auto const& p : next.picks) {
        if (p.active && p.championId >= 1 && !hovered.count(p.championId)) {
            post_event("hover.changed",
                       {{"side", side},
                        {"cellId", p.cellId},
                        {"championId", p.championId},
                        {"lane", p.lane},
                        {"displayName", p.displayName}},
                       sid);
        }
    }

    std::map<int, ChampSelectPick const*> by_cell;
    std::set<int> locked_cells;
    for (auto const& p : base.picks) {
        by_cell[p.cellId] = &p;
        if (locked(p)) locked_cells.insert(p.cellId);
    }
    for (auto const& p : next.picks) {
        if (!locked(p)) continue;
        auto const it = by_cell.find(p.cellId);
        bool const report = (it != by_cell.end() && locked(*it->second)) ? it->second->championId != p.championId
                                                                         : !locked_cells.count(p.cellId);
        if (report) {
            post_event("pick.completed",
                       {{"side", side},
                        {"cellId", p.cellId},
                        {"championId", p.championId},
                        {"lane", p.lane},
                        {"displayName", p.displayName},
                        {"spell1Id", p.spell1Id},
                        {"spell2Id", p.spell2Id}},
                       sid);
        }
    }

    for (auto const& p : next.picks) {
        auto const it = by_cell.find(p.cellId);
        if (it == by_cell.end()) continue;
        if (p.displayName.empty() || p.displayName == "???") continue;
        if (p.displayName != it->second->displayName)
            post_event("roster.changed",
                       {{"side", side}, {"cellId", p.cellId}, {"displayName", p.displayName}, {"lane", p.lane}}, sid);
    }
}

void EsportsReporter::post_bans(char const* side, ChampSelectTeam const& base, ChampSelectTeam const& next,
                                std::string const& sid) {
    auto pending = [](ChampSelectTeam const& team) {
        std::map<int, int> out;  // actor cell -> champion, ascending cells
        for (auto const& b : team.bans)
            if (!b.completed) out[b.actorCellId] = b.championId;
        return out;
    };
    auto const before = pending(base);
    for (auto const& [cell, champion] : pending(next)) {
        auto const it = before.find(cell);
        if (it != before.end() && it->second == champion) continue;
        post_event("ban.hover", {{"side", side}, {"championId", champion}, {"actorCellId", cell}, {"cellId", cell}},
                   sid);
    }

    std::set<int> banned;
    for (auto const& b : base.bans)
        if (b.completed) banned.insert(b.championId);
    for (auto const& b : next.bans) {
        if (b.completed && !banned.count(b.championId))
            post_event("ban.completed", {{"side", side}, {"championId", b.championId}, {"actorCellId", b.actorCellId}},
                       sid);
    }
}

}  // namespace yonu
