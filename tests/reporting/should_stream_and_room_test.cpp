// The shell's should-stream check, custom-game test and tournament room
// check, against the fake service and the fake League client program (found
// through /proc like the real one).
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/league/lcu_service.h"
#include "desktop/reporting/esports_reporter.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/esports_match.h"
#include "desktop/shell/room_window.h"
#include "desktop/util/process.h"
#include "fake_client_process.h"
#include "platform/system_info.h"
#include "reporting/reporting_test_support.h"

namespace yonu::test {
namespace {

using json = nlohmann::json;
using peers::Reply;
using std::chrono::milliseconds;

class ShellReportingTest : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ::setenv("YONU_API_BASE", svc.api_base().c_str(), 1);
        ::setenv("YONU_WEB_ORIGIN", svc.web_origin().c_str(), 1);
        platform::set_debug_output_sink([this](std::string const& text) {
            std::lock_guard<std::mutex> lock(debug_mutex);
            debug_output += text;
        });
        ASSERT_TRUE(fake.start());
        LcuTiming timing;
        timing.detect_retry = milliseconds(20);
        timing.gameflow_period = milliseconds(50);
        // Only the client this test started: parallel tests run their own.
        LcuProcessProbe const probe = testing::probe_for_client(fake);
        lcu = std::make_shared<LcuService>(timing, probe);
        lcu->start([](GameflowPhase, json const&) {});
        ASSERT_TRUE(eventually([&] { return lcu->connected.load(); }, std::chrono::seconds(15)));
        g_app.esports_reporter = std::make_shared<EsportsReporter>();
    }
    void TearDown() override {
        g_app.esports_reporter.reset();
        g_app.room_window_opened = false;
        g_app.room_check_running = false;
        g_app.last_phase = GameflowPhase::None;
        if (lcu) lcu->stop();
        platform::set_debug_output_sink(nullptr);
        ::unsetenv("YONU_API_BASE");
        ::unsetenv("YONU_WEB_ORIGIN");
    }

    // The fake client's phase and lobby, and the link following them.
    void set_phase(std::string const& phase, json game_data = nullptr) {
        json session = {{"phase", phase}};
        if (!game_data.is_null()) session["gameData"] = std::move(game_data);
        fake.script("GET", "/lol-gameflow/v1/session", json::array({{{"status", 200}, {"body", session}}}));
        GameflowPhase const want = parse_gameflow_phase(phase);
        ASSERT_TRUE(eventually([&] { return lcu->phase.load() == want; }));
    }
    void set_lobby_custom(bool custom) {
        fake.script("GET", "/lol-lobby/v2/lobby",
                    json::array({{{"status", 200}, {"body", {{"gameConfig", {{"isCustom", custom}}}}}}}));
    }
    std::string debug_text() {
        std::lock_guard<std::mutex> lock(debug_mutex);
        return debug_output;
    }

    testing::FakeClientProcess fake;
    std::shared_ptr<LcuService> lcu;
    std::mutex debug_mutex;
    std::string debug_output;
};

TEST_F(ShellReportingTest, CustomGameTestReadsTheLobbyOrTheGameflowSession) {
    EXPECT_EQ(partida_personalizada(nullptr), -1);
    set_phase("Lobby");
    set_lobby_custom(true);
    EXPECT_EQ(partida_personalizada(lcu.get()), 1);
    set_lobby_custom(false);
    EXPECT_EQ(partida_personalizada(lcu.get()), 0);
    fake.script("GET", "/lol-lobby/v2/lobby",
                json::array({{{"status", 200}, {"body", {{"gameConfig", {{"isCustom", "yes"}}}}}}}));
    EXPECT_EQ(partida_personalizada(lcu.get()), -1);

    set_phase("ChampSelect");  // a session without "gameData"
    EXPECT_EQ(partida_personalizada(lcu.get()), -1);
    set_phase("InProgress", {{"isCustomGame", true}});
    EXPECT_EQ(partida_personalizada(lcu.get()), 1);

    set_phase("None");
    fake.clear_requests();
    EXPECT_EQ(partida_personalizada(lcu.get()), 0);
    EXPECT_TRUE(fake.requests("GET", "/lol-lobby/v2/lobby").empty());
}

TEST_F(ShellReportingTest, ShouldStreamSetsTheMatchFromTheReply) {
    svc.script_should_stream({Reply::json(R"({"stream":true,"matchId":"m-1","reporter":false})")});
    auto result = run_should_stream_check("tok-s", "Zo\xC3\xAB/x#BR1", lcu);
    ASSERT_TRUE(result.has_value());
    auto const req = svc.should_stream_requests().at(0);
    EXPECT_EQ(req.path, "/api/esports/should-stream/Zo%C3%AB%2Fx-BR1");
    EXPECT_EQ(req.header("Authorization"), "Bearer tok-s");
    apply_should_stream_result(*result);
    EXPECT_EQ(g_app.esports_reporter->match_id(), "m-1");
    EXPECT_EQ(g_app.esports_reporter->reporter_game_name(), "Zo\xC3\xAB/x");
    EXPECT_EQ(g_app.esports_reporter->reporter_tag_line(), "BR1");
    EXPECT_TRUE(log.contains("[Yonu] should-stream=true, matchId=m-1"));
    EXPECT_FALSE(log.contains("tok-s"));

    // "orq" from a lobby that is not custom: reporting turns off.
    set_phase("Lobby");
    set_lobby_custom(false);
    svc.script_should_stream({Reply::json(R"({"stream":true,"matchId":"m-2","source":"orq"})")});
    result = run_should_stream_check("tok-s", "Ana#BR1", lcu);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->stream);
    apply_should_stream_result(*result);
    EXPECT_EQ(g_app.esports_reporter->match_id(), "");

    // The same from a custom lobby is reported.
    set_lobby_custom(true);
    result = run_should_stream_check("tok-s", "Ana#BR1", lcu);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->match_id, "m-2");
}

TEST_F(ShellReportingTest, FailuresGoToTheDebuggerOutputAndChangeNothing) {
    g_app.esports_reporter->set_match_id("m-keep");
    struct Case {
        Reply reply;
        std::string line;
    };
    std::vector<Case> const cases = {
        {Reply::json(R"({"stream":"yes","matchId":"m-3"})"), "[Yonu] /esports/should-stream parse error: "},
        {Reply::json(R"([1,2])"), "[Yonu] /esports/should-stream parse error: "},
        {Reply::json("not json"), "[Yonu] /esports/should-stream parse error: "},
        {Reply::status_only(500), "[Yonu] /esports/should-stream HTTP 500\n"},
    };
    for (auto const& c : cases) {
        svc.script_should_stream({c.reply});
        std::size_t const before = debug_text().size();
        EXPECT_FALSE(run_should_stream_check("tok-s", "Ana#BR1", lcu).has_value());
        EXPECT_EQ(debug_text().substr(before, c.line.size()), c.line);
    }
    EXPECT_EQ(g_app.esports_reporter->match_id(), "m-keep");
}

TEST_F(ShellReportingTest, WireSkipsWithoutTokenOrRiotId) {
    set_auth_token_member("");
    wire_esports_reporter_match();
    EXPECT_TRUE(log.contains("[Yonu] should-stream skipped: sem auth token."));
    set_auth_token_member("tok-s");
    set_riot_id_member("Ana");
    wire_esports_reporter_match();
    EXPECT_TRUE(log.contains("[Yonu] should-stream skipped: Riot ID ainda nao detectado."));
    set_auth_token_member("");
    set_riot_id_member("");
    EXPECT_TRUE(svc.should_stream_requests().empty());
}

TEST_F(ShellReportingTest, TournamentCodeLobbyOpensTheRoomWindowWithoutAskingTheService) {
    set_phase("Lobby");
    set_lobby_custom(true);
    lcu->joined_by_code = true;
    auto const reason = run_room_check("tok-r", "Ana#BR1", lcu, {});
    ASSERT_TRUE(reason.has_value());
    EXPECT_TRUE(svc.sala_check_requests().empty());

    g_app.last_phase = GameflowPhase::Lobby;
    std::vector<std::string> shown;
    open_sala_window(*reason, [&](std::string const& url) { shown.push_back(url); });
    open_sala_window(*reason, [&](std::string const& url) { shown.push_back(url); });
    EXPECT_TRUE(
        log.contains("[Yonu] Sala de jogo de torneio (entrou pelo c\xC3\xB3"
                     "digo): janelinha no modo Sala"));
    EXPECT_EQ(shown, (std::vector<std::string>{svc.web_origin() + "/champ-select/compact?source=desktop"}));
}

TEST_F(ShellReportingTest, RoomCheckAsksTheServiceForCustomLobbiesOnly) {
    set_phase("Lobby");
    set_lobby_custom(false);
    EXPECT_FALSE(run_room_check("tok-r", "Ana#BR1", lcu, {}).has_value());
    EXPECT_TRUE(svc.sala_check_requests().empty());

    set_lobby_custom(true);
    svc.script_sala_check({Reply::json(R"({"abrir":true})"), Reply::json(R"({"abrir":false,"motivo":"x"})"),
                           Reply::status_only(500), Reply::json("{")});
    // A lobby member of the wrong type is answered with an empty roster.
    auto const throwing_roster = []() -> json { return json::parse(R"({"isBot":"no"})")["isBot"].get<bool>(); };
    EXPECT_EQ(run_room_check("tok-r", "Ana#BR1", lcu, throwing_roster), std::optional<std::string>("servidor"));
    EXPECT_EQ(svc.sala_check_bodies().at(0), (json{{"lobby", json::object()}, {"self", "Ana#BR1"}}));
    EXPECT_EQ(svc.sala_check_requests().at(0).header("Authorization"), "Bearer tok-r");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(run_room_check("tok-r", "Ana#BR1", lcu, {}).has_value());

    // The phase left Lobby before the open task ran: nothing opens, the flag stays clear.
    g_app.last_phase = GameflowPhase::ChampSelect;
    open_sala_window("servidor", [](std::string const&) { ADD_FAILURE() << "opened"; });
    EXPECT_FALSE(g_app.room_window_opened.load());
}

}  // namespace
}  // namespace yonu::test
