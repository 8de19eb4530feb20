// The gameflow phase handler fed crafted notifications on the shell's
// harness: what each phase does to the windows, the pipeline hand-overs,
// F8 and the tooltip, once per game.
#include <algorithm>
#include <cstdlib>

#include "desktop/browser/client.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/core/config_manager.h"
#include "desktop/reporting/esports_reporter.h"
#include "desktop/reporting/ingame_frame_reporter.h"
#include "road_fixture.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using testing::RoadTest;

class GameflowTest : public RoadTest {
protected:
    void SetUp() override {
        RoadTest::SetUp();
        ::setenv("XDG_DATA_HOME", path("data").c_str(), 1);
        set_auth_token_member("tok");
        g_app.logged_in = true;
    }
    void TearDown() override {
        RoadTest::TearDown();
        ::unsetenv("XDG_DATA_HOME");
    }
    static json game(std::int64_t id, char const* platform = "BR1", int queue = 420) {
        return json{{"gameData", {{"gameId", id}, {"platformId", platform}, {"queue", {{"id", queue}}}}}};
    }
};

TEST_F(GameflowTest, LoggedOutNothingChangesNotEvenTheLastPhase) {
    g_app.logged_in = false;
    for (auto p : {GameflowPhase::ReadyCheck, GameflowPhase::ChampSelect, GameflowPhase::InProgress}) phase(p, game(1));
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(g_app.last_phase.load(), GameflowPhase::None);
    EXPECT_FALSE(g_app.in_game_pipeline);
    EXPECT_FALSE(g_app.champ_select_polling);
}

TEST_F(GameflowTest, ReadyCheckShowsTheToastAndStopsThereThenChampSelectHidesItFirst) {
    phase(GameflowPhase::ReadyCheck);
    EXPECT_EQ(take(), std::vector<std::string>{"toast:https://app.test/toast/ready-check?source=desktop"});
    EXPECT_EQ(g_app.last_phase.load(), GameflowPhase::ReadyCheck);

    phase(GameflowPhase::ChampSelect);
    std::vector<std::string> const expected = {"hide_toast", "debug:[Yonu] >>> ChampSelect detectado!\n",
                                               "tooltip:Yonu - Selecao de Campeao"};
    EXPECT_EQ(take(), expected);
    EXPECT_FALSE(logged("ChampSelect detectado"));  // debugger output only
    EXPECT_TRUE(g_app.champ_select_polling);
    EXPECT_TRUE(g_app.compact_window_pending);
    EXPECT_TRUE(g_app.coach_start_pending);

    // Declined: back in the queue, no navigation.
    phase(GameflowPhase::Matchmaking);
    std::vector<std::string> const queued = {"hide_toast", "hide_compact", "tooltip:yonu - Na fila..."};
    EXPECT_EQ(take(), queued);
    EXPECT_FALSE(g_app.champ_select_polling);
    EXPECT_FALSE(g_app.compact_window_pending);
}

TEST_F(GameflowTest, AGameStartsOnceAndAReconnectOnlyStopsThePollerAndHidesTheWindow) {
    g_app.live_game = std::make_shared<LiveGameService>();
    phase(GameflowPhase::ChampSelect, game(77));
    take();
    phase(GameflowPhase::InProgress, game(77));
    auto const started = take();
    std::vector<std::string> const expected = {"hide_toast",
                                               "hide_compact",
                                               "nav:https://app.test/home?source=desktop&phase=in-progress",
                                               "live_callback:record",
                                               "tooltip:Yonu - Gravando partida...",
                                               "overlay"};
    EXPECT_EQ(started, expected);
    EXPECT_TRUE(logged("[Yonu] >>> Jogo em andamento!"));
    EXPECT_TRUE(g_app.in_game_pipeline);
    EXPECT_FALSE(g_app.champ_select_polling);
    EXPECT_TRUE(g_app.live_game->running);
    EXPECT_EQ(g_app.game_data["gameId"], 77);
    EXPECT_EQ(hotkeys->calls, std::vector<std::string>{"register 1 0 119"});
    EXPECT_TRUE(bookmark_hotkey_registered());

    phase(GameflowPhase::Reconnect, game(77));
    EXPECT_EQ(take(), (std::vector<std::string>{"hide_toast", "hide_compact"}));
    phase(GameflowPhase::InProgress, game(77));
    EXPECT_EQ(take(), (std::vector<std::string>{"hide_toast", "hide_compact"}));
    EXPECT_EQ(count_logged("[Yonu] >>> Jogo em andamento!"), 1);
    EXPECT_EQ(hotkeys->calls.size(), 1u);
}

TEST_F(GameflowTest, TheRecordingDecision) {
    struct Case {
        char const* name;
        bool logged_in, enabled, agent;
        char const* callback;
        bool no_auth_event;
    } const cases[] = {
        {"recorded", true, true, false, "live_callback:record", false},
        {"disabled", true, false, false, "live_callback:skip", false},
        {"agent", true, true, true, "live_callback:skip", false},
        {"logged out", false, true, false, "live_callback:skip", true},
        {"disabled and logged out", false, false, false, "live_callback:skip", false},
    };
    for (auto const& c : cases) {
        g_app.config = std::make_shared<ConfigManager>();
        g_app.config->recording.enabled = c.enabled;
        g_agent_mode = c.agent;
        g_app.logged_in = c.logged_in;
        g_app.client = std::make_shared<YonuClient>([] {});
        g_app.live_game = std::make_shared<LiveGameService>();
        g_app.in_game_pipeline = false;
        // The notification was posted before a logout.
        handle_gameflow_notification({GameflowPhase::InProgress, game(5), "Eu#BR1"});
        drain_now();
        auto const seen_calls = take();
        auto has = [&](std::string const& s) {
            return std::find(seen_calls.begin(), seen_calls.end(), s) != seen_calls.end();
        };
        EXPECT_TRUE(has(c.callback)) << c.name;
        EXPECT_EQ(has("main:recordingSkippedNoAuth {}"), c.no_auth_event) << c.name;
        EXPECT_EQ(count_logged("[Yonu] Gravacao pulada: usuario nao logado no yonu.") > 0, c.no_auth_event) << c.name;
        EXPECT_TRUE(has("overlay")) << c.name;
        g_app.live_game->stop();
        clear_log();
    }
    g_app.client.reset();
}

TEST_F(GameflowTest, WaitingForStatsThenEndOfGameRunsTheEndOnce) {
    g_app.live_game = std::make_shared<LiveGameService>();
    phase(GameflowPhase::InProgress, game(754));
    take();
    phase(GameflowPhase::WaitingForStats, game(754));
    std::vector<std::string> const end = {"hide_toast", "nav:https://app.test/postgame?source=desktop",
                                          R"(finish:{"gameId":754,"platformId":"BR1","queue":{"id":420}} EndOfGame 0)",
                                          "hide_overlay", "tooltip:yonu - Partida finalizada"};
    EXPECT_EQ(take(), end);
    EXPECT_FALSE(g_app.in_game_pipeline);
    EXPECT_FALSE(g_app.live_game->running);
    EXPECT_FALSE(bookmark_hotkey_registered());
    EXPECT_EQ(hotkeys->calls.back(), "unregister 1");
    EXPECT_TRUE(logged("[Coaching] post-game: g_app.coaching null, skip"));

    phase(GameflowPhase::EndOfGame, game(754));
    EXPECT_EQ(take(), std::vector<std::string>{"hide_toast"});
    EXPECT_EQ(count_logged("[Yonu] >>> Fim de jogo!"), 1);

    // Then back to the lobby: home page, idle tooltip.
    phase(GameflowPhase::Lobby);
    std::vector<std::string> const idle = {"hide_toast", "hide_compact", "nav:https://app.test/home?source=desktop",
                                           "tooltip:yonu - Aguardando partida..."};
    EXPECT_EQ(take(), idle);
}

TEST_F(GameflowTest, PostGameCoachingRunsWithTheMatchIdOrLogsWhyNot) {
    g_app.coaching = std::make_shared<CoachingService>();
    struct Case {
        json doc;
        char const* line;
    } const cases[] = {
        {game(754), "[Coaching] post-game: disparando on_post_game match=BR1_754 queueId=420"},
        {json{{"gameData", {{"gameId", "754"}, {"platformId", "BR1"}}}},
         "[Coaching] post-game: gameId=0 platformId='BR1' inválido — skip"},
        {json::array(), "[Coaching] post-game: session_data sem gameData, skip"},
        {json{{"phase", "EndOfGame"}}, "[Coaching] post-game: session_data sem gameData, skip"},
    };
    for (auto const& c : cases) {
        g_app.last_phase = GameflowPhase::InProgress;
        handle_gameflow_notification({GameflowPhase::EndOfGame, c.doc, ""});
        EXPECT_TRUE(logged(c.line)) << c.doc.dump();
        clear_log();
    }
}

TEST_F(GameflowTest, LeavingAGameWithoutItsEndStopsThePipelineThenGoesHome) {
    g_app.in_game_pipeline = true;
    g_app.last_phase = GameflowPhase::InProgress;
    phase(GameflowPhase::Lobby);
    std::vector<std::string> const expected = {
        "hide_toast", "hide_compact", "stop_pipeline:gameflow saiu de InProgress sem EndOfGame",
        "nav:https://app.test/home?source=desktop", "tooltip:yonu - Aguardando partida..."};
    EXPECT_EQ(take(), expected);
    // Lobby to lobby: no navigation.
    phase(GameflowPhase::None);
    EXPECT_EQ(take(), (std::vector<std::string>{"hide_toast", "hide_compact", "tooltip:yonu - Aguardando partida..."}));
}

TEST_F(GameflowTest, UnknownPhaseOnlyHidesTheToastAndTheRiotIdIsKept) {
    handle_gameflow_notification({GameflowPhase::Unknown, json(), "Eu Mesmo#BR1"});
    EXPECT_EQ(take(), std::vector<std::string>{"hide_toast"});
    EXPECT_EQ(g_app.riot_id, "Eu Mesmo#BR1");
    EXPECT_EQ(g_app.last_phase.load(), GameflowPhase::Unknown);
}

TEST_F(GameflowTest, AHotkeyHeldElsewhereIsLoggedAndTheGameGoesOn) {
    hotkeys->held_elsewhere = true;
    phase(GameflowPhase::InProgress, game(9));
    EXPECT_TRUE(logged("[Yonu] RegisterHotKey(F8) falhou (conflito?)"));
    EXPECT_FALSE(bookmark_hotkey_registered());
    EXPECT_TRUE(seen("tooltip:Yonu - Gravando partida..."));
}

TEST_F(GameflowTest, AGameWhoseSessionNamesNoGameDoesNotTakeTheLastGamesIdentity) {
    g_app.coaching = std::make_shared<CoachingService>();
    g_app.live_game = std::make_shared<LiveGameService>();
    phase(GameflowPhase::InProgress, game(77));
    phase(GameflowPhase::EndOfGame, game(77));
    phase(GameflowPhase::Lobby);
    // The client's session has no "gameData" this time.
    phase(GameflowPhase::InProgress, json::object());
    EXPECT_TRUE(g_app.in_game_pipeline);
    EXPECT_TRUE(g_app.game_data.is_null());
    std::lock_guard<std::mutex> lock(g_app.coaching->identity_mutex);
    EXPECT_EQ(g_app.coaching->match_id, "");
}

TEST_F(GameflowTest, LiveCoachingStartsFromTheLastChampSelect) {
    g_app.coaching = std::make_shared<CoachingService>();
    g_app.last_champ_select.localSide = "red";
    g_app.last_champ_select.localPlayerCellId = 7;
    ChampSelectPick other;
    other.cellId = 6;
    other.championId = 64;
    other.lane = "TOP";
    ChampSelectPick me;
    me.cellId = 7;
    me.championId = 157;
    me.lane = "JNG";
    g_app.last_champ_select.red.picks = {other, me};
    handle_gameflow_notification({GameflowPhase::InProgress, game(12), "Eu Mesmo#BR1"});
    {
        auto& c = *g_app.coaching;
        std::lock_guard<std::mutex> lock(c.identity_mutex);
        EXPECT_EQ(c.match_id, "BR1_12");
        EXPECT_EQ(c.self_shared.team, "CHAOS");
        EXPECT_EQ(c.self_shared.role, "JUNGLE");
        EXPECT_EQ(c.self_shared.champion_id, 157);
        EXPECT_EQ(c.session_id, "Eu Mesmo#BR1");
    }
    EXPECT_EQ(g_app.coaching->mode.load(), 2);

    // A game id of the wrong type gives no match id at the next game.
    on_end_of_game(game(12), GameflowPhase::InProgress);
    handle_gameflow_notification({GameflowPhase::InProgress, json{{"gameData", {{"gameId", "12"}}}}, ""});
    std::lock_guard<std::mutex> lock(g_app.coaching->identity_mutex);
    EXPECT_EQ(g_app.coaching->match_id, "");
}

TEST(GameflowData, GameDataIdsAndMatchIds) {
    EXPECT_EQ(read_game_data(json{{"gameId", 5}, {"platformId", "BR1"}, {"queue", {{"id", 420}}}}).queue_id, 420);
    EXPECT_EQ(read_game_data(json{{"gameId", "5"}}).game_id, 0);
    EXPECT_EQ(read_game_data(json{{"queue", 420}}).queue_id, 0);
    // Numbers no id of the field can be: no game, no queue.
    auto const huge =
        read_game_data(json{{"gameId", 18446744073709551615ULL}, {"queue", {{"id", 1099511627776LL + 420}}}});
    EXPECT_EQ(huge.game_id, 0);
    EXPECT_EQ(huge.queue_id, 0);
    EXPECT_EQ(read_game_data(json::array()).game_id, 0);
    EXPECT_EQ(make_match_id("BR1", 5), "BR1_5");
    EXPECT_EQ(make_match_id("", 5), "");
    EXPECT_EQ(make_match_id("BR1", 0), "");
    EXPECT_EQ(coaching_role("JNG"), "JUNGLE");
    EXPECT_EQ(coaching_role("SUP"), "SUPPORT");
    EXPECT_EQ(coaching_role("UTILITY"), "UTILITY");
}

TEST(GameflowData, TheLpLookupWithoutALinkSaysNothing) {
    auto lookup = make_lp_lookup(nullptr);
    std::string tier = "x", division = "y";
    int lp = 3;
    EXPECT_FALSE(lookup("RANKED_SOLO_5x5", tier, division, lp));
    EXPECT_EQ(tier, "x");
    EXPECT_EQ(lp, 3);
}

TEST_F(GameflowTest, EachReportedMatchHasItsOwnFrameReporterRun) {
    g_app.live_game = std::make_shared<LiveGameService>();
    g_app.esports_reporter = std::make_shared<EsportsReporter>();
    g_app.esports_reporter->set_reporter_riot_id("Eu", "BR1");
    g_app.frame_reporter = std::make_shared<IngameFrameReporter>();
    g_app.frame_reporter->set_api_base("https://127.0.0.1:1/api");
    for (std::int64_t id : {101, 102}) {
        std::string const match_id = "m" + std::to_string(id);
        g_app.esports_reporter->set_match_id(match_id);
        phase(GameflowPhase::InProgress, game(id));
        EXPECT_TRUE(g_app.frame_reporter->running()) << match_id;
        EXPECT_TRUE(logged("[Frames] ligado, matchId=" + match_id));
        phase(GameflowPhase::EndOfGame, game(id));
        // Still running, the next match's start would be ignored and its
        // frames sent under this match's id.
        EXPECT_FALSE(g_app.frame_reporter->running()) << match_id;
        phase(GameflowPhase::Lobby);
    }
    EXPECT_EQ(count_logged("[Frames] desligado."), 2);
    g_app.frame_reporter.reset();
    g_app.esports_reporter.reset();
}

}  // namespace
}  // namespace yonu
