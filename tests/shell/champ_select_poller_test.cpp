// The champ-select poller against the fake League client program (found
// through /proc like the real one), with scripted sessions that ban, hover
// and lock over successive polls; the own-ban report against a fake service.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "desktop/coaching/coaching_service.h"
#include "desktop/league/lcu_service.h"
#include "desktop/shell/auth.h"
#include "desktop/util/process.h"
#include "fake_client_process.h"
#include "harness/peer_server.h"
#include "league_client/champ_select_sessions.h"
#include "platform/http.h"
#include "road_fixture.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using peers::CsAction;
using peers::CsMember;
using peers::CsSession;
using peers::PeerServer;
using peers::Reply;
using std::chrono::milliseconds;

class PollerTest : public testing::RoadTest {
protected:
    void SetUp() override {
        RoadTest::SetUp();
        ASSERT_TRUE(fake.start());
        LcuTiming timing;
        timing.detect_retry = milliseconds(20);
        timing.gameflow_period = milliseconds(50);
        // Only the client this test started: parallel tests run their own.
        LcuProcessProbe const probe = testing::probe_for_client(fake);
        g_app.lcu = std::make_shared<LcuService>(timing, probe);
        g_app.lcu->start([](GameflowPhase, json const&) {});
        ASSERT_TRUE(run_until([] { return g_app.lcu->connected.load() && !g_app.lcu->summoner_name().empty(); },
                              milliseconds(15000)));
        fast_clock = std::make_shared<testing::FakeClock>(milliseconds(0));
        previous_clock_ = set_champ_select_poller_clock(fast_clock);

        CoachingOptions options;
        options.trigger_tap = [this](json const& trigger, json const&) {
            std::lock_guard<std::mutex> lock(triggers_mutex);
            triggers.push_back(trigger);
            return std::optional<bool>(false);
        };
        g_app.coaching = std::make_shared<CoachingService>(options);
        g_app.coaching->start_champ_select();

        service.on("POST", "/api/champ-select/meu-ban", Reply::json("{}"));
        ASSERT_TRUE(service.start());
        platform::set_default_ca_file(peers::test_pki().ca_file);
        ::setenv("YONU_API_BASE", service.url("/api").c_str(), 1);
        set_auth_token_member("tok-ban");
        g_app.logged_in = true;
    }
    void TearDown() override {
        stop_champ_select_polling();
        set_champ_select_poller_clock(previous_clock_);
        if (g_app.lcu) g_app.lcu->stop();
        g_app.lcu.reset();
        platform::set_default_ca_file("");
        RoadTest::TearDown();
    }

    // ChampSelect as the phase handler starts it, then polls until the last
    // scripted session was served a few times over.
    void champ_select(std::vector<json> const& sessions) {
        fake.control("POST", "script", peers::champ_select_script(sessions));
        g_app.compact_window_pending = true;
        g_app.coach_start_pending = true;
        start_champ_select_polling();
        std::size_t const enough = sessions.size() + 3;
        ASSERT_TRUE(run_until([&] { return fake.requests("GET", "/lol-champ-select/v1/session").size() >= enough; },
                              milliseconds(20000)));
        stop_champ_select_polling();
        drain_now();
        drain_now();
    }
    std::vector<json> kinds(std::string const& kind) {
        std::lock_guard<std::mutex> lock(triggers_mutex);
        std::vector<json> out;
        for (auto const& t : triggers)
            if (t.value("kind", "") == kind) out.push_back(t);
        return out;
    }
    int count_calls(std::string const& prefix) {
        int n = 0;
        for (auto const& c : calls()) n += c.rfind(prefix, 0) == 0;
        return n;
    }

    testing::FakeClientProcess fake;
    PeerServer service{PeerServer::Scheme::https};
    std::shared_ptr<testing::FakeClock> fast_clock;
    std::mutex triggers_mutex;
    std::vector<json> triggers;

private:
    std::shared_ptr<platform::Clock> previous_clock_;
};

TEST_F(PollerTest, ADraftAnnouncesEachLockOnceReportsTheOwnBanAndFeedsTheCompactWindow) {
    champ_select(peers::draft_timeline(9001, 420));

    auto const picks = kinds("CHAMP_SELECT_PICK");
    ASSERT_EQ(picks.size(), 3u) << json(picks).dump();
    EXPECT_EQ(picks[0], json::parse(R"({"kind":"CHAMP_SELECT_PICK","byTeam":"SELF","champId":157,
        "allyIds":[157],"enemyIds":[238],"selfId":157})"));
    EXPECT_EQ(picks[1]["byTeam"], "ALLY");
    EXPECT_EQ(picks[1]["champId"], 121);
    EXPECT_EQ(picks[1]["allyIds"], json::parse("[121,157]"));
    EXPECT_EQ(picks[2]["byTeam"], "ENEMY");
    EXPECT_EQ(picks[2]["champId"], 238);
    auto const profiles = kinds("CHAMP_SELECT_ALLY_PROFILE");
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0], json::parse(R"({"kind":"CHAMP_SELECT_ALLY_PROFILE","champId":121,"role":"JUNGLE",
        "riotId":"Mata Leao#BR1"})"));
    EXPECT_EQ(kinds("MATCH_ACCEPTED").size(), 1u);

    EXPECT_EQ(count_calls("compact:https://app.test/champ-select/compact?source=desktop"), 1);
    EXPECT_GE(count_calls("champ:champSelectState {"), 6);
    EXPECT_EQ(g_app.last_champ_select.localPlayerCellId, 2);
    EXPECT_EQ(g_app.riot_id, "Name#BR1");
    EXPECT_TRUE(logged("[Yonu] Summoner atualizado mid-session: Name#BR1"));

    ASSERT_TRUE(wait_shell_tasks(std::chrono::seconds(20)));
    auto const bans = service.requests("POST", "/api/champ-select/meu-ban");
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0].body, R"({"championId":64,"gameId":9001,"queueId":420})");
    EXPECT_EQ(bans[0].header("Authorization"), "Bearer tok-ban");
    EXPECT_EQ(count_logged("[Yonu] meu ban 64 (jogo 9001): registrado"), 1);
    EXPECT_FALSE(logged("tok-ban"));

    // Every wait is a step of 100 ms, checked before each.
    EXPECT_GT(fast_clock->sleeps(), 0);
}

// One poll each: what the own-ban scan and the spectator check make of it.
TEST_F(PollerTest, SessionTable) {
    auto base = [] {
        CsSession s;
        s.local_cell = 1;
        s.game_id = 77;
        s.my_team = {{0, 0, "", "", ""}, {1, 0, "", "Eu", "BR1"}};
        s.their_team = {{5, 0, "", "", ""}};
        return s;
    };
    struct Case {
        char const* name;
        std::vector<json> sessions;
        std::string ban_body;  // "" when nothing is reported
        bool spectating;
        char const* log_line;
    };
    CsSession two_phases = base();
    two_phases.actions = {{{1, 1, "ban", 64, true}}, {{2, 1, "pick", 0}}, {{3, 1, "ban", 99, true}}};
    CsSession blind = base();
    blind.game_id = 0;
    blind.my_team[0] = {0, 51, "", "Aliado", "BR1"};
    blind.my_team[1].champion = 22;
    blind.actions = {{{1, 1, "pick", 22, true}, {2, 0, "pick", 51, true}}};
    CsSession no_game = base();
    no_game.game_id = 0;
    no_game.actions = {{{1, 1, "ban", 64, true}}};
    CsSession spectator = base();
    spectator.spectating = true;
    spectator.actions = {{{1, 1, "ban", 64, true}}};
    json bad_type = champ_select_session(base());
    bad_type["actions"] = json::parse(R"([[{"id":1,"actorCellId":1,"type":5,"championId":64,"completed":true}]])");
    CsSession hidden = base();
    hidden.my_team[0] = {0, 31, "JUNGLE", "", ""};
    hidden.actions = {{{1, 0, "pick", 31, true}}};

    std::vector<Case> const cases = {
        {"two ban phases",
         {champ_select_session(two_phases)},
         R"({"championId":99,"gameId":77,"queueId":420})",
         false,
         nullptr},
        {"blind pick", {champ_select_session(blind)}, "", false, nullptr},
        {"game id 0", {champ_select_session(no_game)}, "", false, nullptr},
        {"spectator",
         {champ_select_session(spectator)},
         "",
         true,
         "[Yonu] Champ select como ESPECTADOR — janelinha e coach desligados (o reporter do HUD segue)"},
        {"type 5", {bad_type}, "", false, "[Yonu] Champ select: sessao com valor inesperado, tick ignorado: "},
        {"hidden ally name", {champ_select_session(hidden)}, "", false, nullptr},
    };
    for (auto const& c : cases) {
        service.clear_requests();
        fake.clear_requests();
        take();
        {
            std::lock_guard<std::mutex> lock(triggers_mutex);
            triggers.clear();
        }
        g_app.last_champ_select = ChampSelectDto{};
        g_app.coaching->start_champ_select();
        champ_select(c.sessions);
        ASSERT_TRUE(wait_shell_tasks(std::chrono::seconds(20)));
        auto const bans = service.requests("POST", "/api/champ-select/meu-ban");
        if (c.ban_body.empty()) {
            EXPECT_TRUE(bans.empty()) << c.name;
        } else {
            ASSERT_EQ(bans.size(), 1u) << c.name;
            EXPECT_EQ(bans[0].body, c.ban_body) << c.name;
        }
        if (c.log_line) {
            EXPECT_EQ(count_logged(c.log_line), 1) << c.name;
        }
        if (c.spectating) {
            EXPECT_EQ(count_calls("compact:"), 0) << c.name;
            EXPECT_EQ(count_calls("champ:"), 0) << c.name;
            EXPECT_EQ(count_calls("hide_compact"), 1) << c.name;
            EXPECT_TRUE(triggers.empty()) << c.name;
            EXPECT_EQ(g_app.coaching->mode.load(), 0) << c.name;
        }
        if (std::string(c.name) == "blind pick") {
            auto const picks = kinds("CHAMP_SELECT_PICK");
            EXPECT_EQ(picks.size(), 2u) << c.name;
            EXPECT_TRUE(kinds("CHAMP_SELECT_ALLY_PROFILE").empty()) << c.name;
        }
        if (std::string(c.name) == "hidden ally name") {
            EXPECT_EQ(kinds("CHAMP_SELECT_PICK").size(), 1u) << c.name;
            EXPECT_TRUE(kinds("CHAMP_SELECT_ALLY_PROFILE").empty()) << c.name;
        }
        if (std::string(c.name) == "type 5") {
            EXPECT_EQ(count_calls("champ:"), 0) << c.name;
        }
        clear_log();
    }
}

TEST_F(PollerTest, LoggedOutTheOwnBanIsNotSent) {
    set_auth_token_member("");
    CsSession s;
    s.local_cell = 0;
    s.game_id = 5;
    s.my_team = {{0, 0, "", "", ""}};
    s.actions = {{{1, 0, "ban", 64, true}}};
    champ_select({champ_select_session(s)});
    ASSERT_TRUE(wait_shell_tasks(std::chrono::seconds(20)));
    EXPECT_EQ(service.count("POST", "/api/champ-select/meu-ban"), 0u);
    EXPECT_FALSE(logged("meu ban"));
}

// A logout mid champ select ends the session before it returns: the poller,
// coaching and the link stop, and the locks that follow reach the service
// neither bare nor at all. A login mid game starts that game, also after a
// logout in the same game. Coaching here really posts its triggers.
TEST_F(PollerTest, ALogoutEndsChampSelectAndALoginMidGameStartsTheGame) {
    service.on("POST", "/api/coaching/c", Reply::json("{}"));
    g_app.coaching = std::make_shared<CoachingService>();
    g_app.coaching->set_api_base_url(service.url("/api"));
    g_app.config.reset();
    apply_auth_token("tok-ban", "config.json");

    CsSession open;
    open.local_cell = 0;
    open.game_id = 77;
    open.my_team = {{0, 0, "", "Eu", "BR1"}, {1, 0, "JUNGLE", "Mata Leao", "BR1"}};
    open.their_team = {{5, 0, "", "", ""}};
    open.actions = {{{1, 0, "pick", 0, false, true}, {2, 1, "pick", 0, false}, {3, 5, "pick", 0, false}}};
    fake.control("POST", "script", peers::champ_select_script({champ_select_session(open)}));
    g_app.compact_window_pending = true;
    g_app.coach_start_pending = true;
    start_champ_select_polling();
    auto coaching_posts = [&] { return service.requests("POST", "/api/coaching/c"); };
    ASSERT_TRUE(run_until([&] { return !coaching_posts().empty(); }, milliseconds(15000)));

    apply_auth_token("", "web bridge");
    EXPECT_FALSE(g_app.champ_select_polling.load());
    EXPECT_FALSE(g_app.champ_select_thread.joinable());
    EXPECT_EQ(g_app.coaching->mode.load(), 0);
    EXPECT_FALSE(g_app.lcu->connected.load());
    EXPECT_EQ(g_app.lcu->phase.load(), GameflowPhase::None);
    std::size_t const at_logout = coaching_posts().size();

    // Everyone locks after the logout, the own ban included.
    CsSession locked = open;
    locked.my_team = {{0, 157, "", "Eu", "BR1"}, {1, 121, "JUNGLE", "Mata Leao", "BR1"}};
    locked.their_team = {{5, 238, "", "", ""}};
    locked.actions = {{{9, 0, "ban", 64, true}},
                      {{1, 0, "pick", 157, true}, {2, 1, "pick", 121, true}, {3, 5, "pick", 238, true}}};
    fake.control("POST", "script", peers::champ_select_script({champ_select_session(locked)}));
    run_until([] { return false; }, milliseconds(1500));
    ASSERT_TRUE(wait_shell_tasks(std::chrono::seconds(20)));
    drain_now();

    auto const posts = coaching_posts();
    EXPECT_EQ(posts.size(), at_logout) << "the service heard from a logged-out user";
    for (auto const& p : posts) EXPECT_EQ(p.header("Authorization"), "Bearer tok-ban") << p.body;
    for (auto const& p : posts) EXPECT_EQ(p.body.find("Mata Leao"), std::string::npos) << p.body;
    EXPECT_EQ(service.count("POST", "/api/champ-select/meu-ban"), 0u);

    // A login while the game runs: the link reports the phase the client is
    // in as new, and the game starts; likewise after a logout in that game.
    json const in_game = {{"phase", "InProgress"}, {"gameData", {{"gameId", 77}}}};
    fake.script("GET", "/lol-gameflow/v1/session", json::array({json{{"status", 200}, {"body", in_game}}}));
    for (char const* token : {"tok-2", "tok-3"}) {
        SCOPED_TRACE(token);
        clear_log();
        apply_auth_token(token, "web bridge");
        ASSERT_TRUE(run_until([] { return g_app.in_game_pipeline.load(); }, milliseconds(15000)));
        EXPECT_TRUE(logged("[Yonu] >>> Jogo em andamento!"));
        EXPECT_EQ(g_app.last_phase.load(), GameflowPhase::InProgress);
        apply_auth_token("", "web bridge");
        EXPECT_TRUE(seen("stop_pipeline:logout durante a partida"));
        EXPECT_FALSE(g_app.in_game_pipeline.load());
    }
}

TEST_F(PollerTest, AStopEndsThePollerWithinOneWaitStep) {
    set_champ_select_poller_clock(platform::real_clock());
    fake.control("POST", "script", peers::champ_select_script({json::object()}));
    start_champ_select_polling();
    ASSERT_TRUE(run_until([&] { return !fake.requests("GET", "/lol-champ-select/v1/session").empty(); }));
    auto const before = std::chrono::steady_clock::now();
    stop_champ_select_polling();
    // One wait step of 100 ms at most (generous for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(1000));
    EXPECT_FALSE(g_app.champ_select_thread.joinable());
}

// The stop joins the poller on the UI thread; a League client that takes
// the session request and hangs must not freeze the UI for the request's
// time-outs.
TEST_F(PollerTest, AStopIsNotHeldByAClientHungInTheSessionRequest) {
    set_champ_select_poller_clock(platform::real_clock());
    json script = peers::champ_select_script({json::object()});
    script["replies"][0]["delay_ms"] = 6000;
    fake.control("POST", "script", script);
    start_champ_select_polling();
    ASSERT_TRUE(run_until([&] { return !fake.requests("GET", "/lol-champ-select/v1/session").empty(); }));
    auto const before = std::chrono::steady_clock::now();
    stop_champ_select_polling();
    EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(3000));
    EXPECT_FALSE(g_app.champ_select_thread.joinable());
    // The link itself goes on answering the rest of the program.
    fake.control("DELETE", "script", json{{"method", "GET"}, {"path", "/lol-champ-select/v1/session"}});
    EXPECT_TRUE(g_app.lcu->connected.load());
}

TEST(OwnBanReport, TheBearerGoesOnlyToAnHttpsApi) {
    PeerServer plain;
    plain.on("POST", "/api/champ-select/meu-ban", Reply::json("{}"));
    ASSERT_TRUE(plain.start());
    ::setenv("YONU_API_BASE", plain.url("/api").c_str(), 1);
    send_own_ban("segredo", 64, 7, 420);
    EXPECT_EQ(plain.count("POST", "/api/champ-select/meu-ban"), 0u);
    ::unsetenv("YONU_API_BASE");
}

}  // namespace
}  // namespace yonu
