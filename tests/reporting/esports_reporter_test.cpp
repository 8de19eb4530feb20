// The champ-select esports reporter against the fake service: which
// snapshot changes become which events, in which order, and the readiness
// gate.
#include "desktop/reporting/esports_reporter.h"

#include <gtest/gtest.h>

#include "reporting/reporting_test_support.h"

namespace yonu::test {
namespace {

ChampSelectPick pick(int cell, int champion, bool active, std::string name = "???") {
    ChampSelectPick p;
    p.cellId = cell;
    p.championId = champion;
    p.active = active;
    p.displayName = std::move(name);
    p.lane = cell < 5 ? "top" : "mid";
    p.spell1Id = 4;
    p.spell2Id = 14;
    return p;
}

ChampSelectBan ban(int actor, int champion, bool completed) { return {champion, completed, actor}; }

// A champ select under way: an action in progress, hovers, locks and bans on both sides.
ChampSelectDto running_select() {
    ChampSelectDto d;
    d.gameId = "g-77";
    d.timerPhase = "BAN_PICK";
    d.currentActionId = 3;
    d.currentActionType = "pick";
    d.currentActorCell = 4;
    d.currentGroupIndex = 2;
    d.internalNowInEpochMs = 1'700'000'000'000;
    d.adjustedTimeLeftInPhase = 27'000;
    d.totalTimeInPhase = 30'000;
    d.queueId = 0;
    d.isCustomGame = true;
    d.blue.picks = {pick(0, 10, true, "Ana#BR1"), pick(1, 20, false, "Bia#BR1")};
    d.red.picks = {pick(5, 30, false, "Caio#BR1")};
    d.blue.bans = {ban(2, 40, false), ban(1, 50, true)};
    d.red.bans = {ban(6, 60, true)};
    return d;
}

class EsportsReporterTest : public ServiceFixture {
protected:
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
    std::unique_ptr<EsportsReporter> rep;

    void SetUp() override {
        ServiceFixture::SetUp();
        clock->fake.set_system_time(
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'123'456)));
        rep = std::make_unique<EsportsReporter>(clock);
        rep->set_api_base(svc.api_base() + "/");
        rep->set_auth_token("tok-e");
        rep->set_reporter_riot_id("Ana", "BR1");
    }

    // Types posted since the last call, ended by a marker so that "nothing
    // more" is known once the marker arrived (one worker keeps the order).
    std::vector<std::string> drain() {
        static int marker = 0;
        std::string const id = "marker-" + std::to_string(++marker);
        rep->post_event(id, nlohmann::json::object(), "");
        EXPECT_TRUE(eventually([&] {
            auto const ev = svc.esports_events();
            return !ev.empty() && ev.back()["type"] == id;
        }));
        auto const ev = svc.esports_events();
        std::vector<std::string> out;
        for (std::size_t i = seen_; i + 1 < ev.size(); ++i) out.push_back(ev[i]["type"].get<std::string>());
        seen_ = ev.size();
        return out;
    }

    std::size_t seen_ = 0;
};

TEST_F(EsportsReporterTest, NewMatchReportsEverythingPresentInStepOrder) {
    rep->set_match_id("m-1");
    ChampSelectDto const snap = running_select();
    rep->on_session_update(ChampSelectDto{}, snap);
    EXPECT_EQ(drain(), (std::vector<std::string>{"session.start", "phase.change", "subphase.change", "timer.update",
                                                 "hover.changed", "pick.completed", "pick.completed", "ban.hover",
                                                 "ban.completed", "ban.completed"}));
    auto const ev = svc.esports_events();
    nlohmann::json const& start = ev[0];
    EXPECT_EQ(start["v"], 1);
    EXPECT_EQ(start["matchId"], "m-1");
    EXPECT_EQ(start["reporterRiotId"], (nlohmann::json{{"gameName", "Ana"}, {"tagLine", "BR1"}}));
    EXPECT_EQ(start["role"], "primary");
    EXPECT_EQ(start["ts"], 1'700'000'123'456LL);
    EXPECT_EQ(start["lcuSessionId"], "g-77");
    EXPECT_EQ(start["data"]["blueRoster"][1],
              (nlohmann::json{{"cellId", 1}, {"lane", "top"}, {"displayName", "Bia#BR1"}}));
    EXPECT_EQ(start["data"]["isCustomGame"], true);
    EXPECT_EQ(ev[2]["data"]["side"], "blue");  // actor cell 4, no side given
    EXPECT_EQ(ev[3]["data"]["phaseEndsAtMs"], 1'700'000'027'000LL);
    EXPECT_EQ(ev[6]["data"]["side"], "red");
    EXPECT_EQ(ev[6]["data"]["spell2Id"], 14);
    EXPECT_EQ(ev[7]["data"], (nlohmann::json{{"side", "blue"}, {"championId", 40}, {"actorCellId", 2}, {"cellId", 2}}));

    // The same id again: no reset, no second "session.start".
    rep->set_match_id("m-1");
    rep->on_session_update(snap, snap);
    EXPECT_TRUE(drain().empty());
}

TEST_F(EsportsReporterTest, TimerIsReportedOnlyForRealChanges) {
    rep->set_match_id("m-1");
    ChampSelectDto a = running_select();
    rep->on_session_update(ChampSelectDto{}, a);
    drain();

    struct Case {
        char const* what;
        long long now_step;
        long long left_step;
        std::vector<std::string> expected;
    };
    std::vector<Case> const cases = {
        {"identical", 0, 0, {}},
        {"800 ms later, same end", 800, -800, {}},
        {"1001 ms later, same end", 1001, -1001, {"timer.update"}},
        {"end moved 501 ms", 0, 501, {"timer.update"}},
        {"end moved 500 ms", 0, 500, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ChampSelectDto b = a;
        b.internalNowInEpochMs += c.now_step;
        b.adjustedTimeLeftInPhase += c.left_step;
        rep->on_session_update(a, b);
        EXPECT_EQ(drain(), c.expected);
    }
}

TEST_F(EsportsReporterTest, LaterChangesTradesRostersAndBans) {
    rep->set_match_id("m-1");
    ChampSelectDto a = running_select();
    rep->on_session_update(ChampSelectDto{}, a);
    drain();

    ChampSelectDto b = a;
    b.blue.picks[1].championId = 21;            // a trade of a locked pick
    b.red.picks[0].displayName = "???";         // a name going back to unknown
    b.blue.picks[0].displayName = "Ana Souza";  // a new name on a known cell
    b.blue.bans[0].championId = 41;             // the pending ban switches
    b.red.bans.push_back(ban(7, 50, true));     // the other team may ban what blue banned
    b.currentActionId = -1;                     // no action: no subphase
    b.timerPhase = "";                          // empty phase: no phase change, but a timer update
    rep->on_session_update(a, b);
    EXPECT_EQ(drain(), (std::vector<std::string>{"timer.update", "pick.completed", "roster.changed", "ban.hover",
                                                 "ban.completed"}));
    auto const ev = svc.esports_events();
    EXPECT_EQ(ev[ev.size() - 5]["data"]["championId"], 21);
    EXPECT_EQ(ev[ev.size() - 4]["data"]["displayName"], "Ana Souza");
}

TEST_F(EsportsReporterTest, EmptyTagLineBailsOnceAndPostsNothing) {
    rep->set_reporter_riot_id("Ana", "");
    rep->set_match_id("m-1");
    ChampSelectDto const snap = running_select();
    rep->on_session_update(ChampSelectDto{}, snap);
    rep->on_session_update(snap, snap);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(lines_with(log, "[Yonu] EsportsReporter bail: reporter_riot_id vazio").size(), 1u);

    // The reset was taken by the bailed update: the next ready one compares
    // against the real previous snapshot, but still starts the session.
    rep->set_reporter_riot_id("Ana", "BR1");
    rep->on_session_update(snap, snap);
    EXPECT_EQ(drain(), (std::vector<std::string>{"session.start"}));
    EXPECT_EQ(lines_with(log, "[Yonu] EsportsReporter ready:m-1").size(), 1u);
}

}  // namespace
}  // namespace yonu::test
