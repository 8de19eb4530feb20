// The League-client commands against the fake League client program, found
// through /proc like the real one: the gate, the worker replies and their
// channels.
#include <thread>

#include "desktop/league/lcu_service.h"
#include "desktop/util/process.h"
#include "dispatch_fixture.h"
#include "fake_client_process.h"

namespace yonu::testing {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

class LeagueCommands : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        ASSERT_TRUE(fake.start());
        LcuTiming timing;
        timing.detect_retry = milliseconds(20);
        timing.gameflow_period = milliseconds(50);
        timing.action_check_sleep = milliseconds(5);
        // Only the client this test started: parallel tests run their own.
        LcuProcessProbe const probe = testing::probe_for_client(fake);
        app.lcu = std::make_shared<LcuService>(timing, probe);
        app.lcu->start([](GameflowPhase, json const&) {});
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!app.lcu->connected.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(milliseconds(5));
        ASSERT_TRUE(app.lcu->connected.load());
        with_client();
    }
    void TearDown() override {
        finish_workers();
        if (app.lcu) app.lcu->stop();
        DispatchTest::TearDown();
    }
    // The one event the command sent, with its channels.
    std::vector<SentEvent> run(std::string const& name, std::string const& payload = "") {
        ipc(name, payload);
        drain();
        return events();
    }

    FakeClientProcess fake;
};

TEST_F(LeagueCommands, SpellsPickAndBanAnswerTheCompactWindow) {
    fake.set_session({{"localPlayerCellId", 0}, {"myTeam", json::array({{{"cellId", 0}}})}});
    auto sent = run("setSpells", R"({"spell1Id":4,"spell2Id":14})");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, "champ");
    EXPECT_EQ(sent[0].payload, R"({"success":true})");
    auto const me = fake.session()["myTeam"][0];
    EXPECT_EQ(me["spell1Id"], 4);
    EXPECT_EQ(me["spell2Id"], 14);

    EXPECT_EQ(run("setSpells", R"({"spell1Id":"4"})")[0].payload, R"({"success":false})");
    EXPECT_EQ(run("selectChampion", "{}")[0].payload, R"({"championId":0,"lock":false,"success":false})");
    EXPECT_EQ(run("selectChampion", R"({"championId":64,"lock":"x"})")[0].payload,
              R"({"championId":64,"lock":false,"success":false})");
    EXPECT_EQ(run("banChampion", R"({"championId":"Zed","actionId":1})")[0].payload,
              R"({"championId":0,"success":false})");
    EXPECT_NE(log_text().find("[Yonu] IPC selectChampion {}"), std::string::npos);
}

// A number no 32-bit integer holds is refused, never cut down to another
// champion or spell: 2^32 + 1 would otherwise wrap to 1.
TEST_F(LeagueCommands, NumbersOutsideThirtyTwoBitsAreRefused) {
    fake.set_session({{"localPlayerCellId", 0}, {"myTeam", json::array({{{"cellId", 0}, {"spell1Id", 7}}})}});
    struct Case {
        char const* name;
        char const* payload;
        char const* reply;
    };
    Case const cases[] = {
        {"selectChampion", R"({"championId":4294967297,"actionId":1})",
         R"({"championId":0,"lock":false,"success":false})"},
        {"selectChampion", R"({"championId":1e20,"actionId":1,"lock":true})",
         R"({"championId":0,"lock":false,"success":false})"},
        {"selectChampion", R"({"championId":64,"actionId":18446744073709551615})",
         R"({"championId":64,"lock":false,"success":false})"},
        {"selectChampion", R"({"championId":64.5,"actionId":1})", R"({"championId":0,"lock":false,"success":false})"},
        {"banChampion", R"({"championId":-4294967295,"actionId":1})", R"({"championId":0,"success":false})"},
        {"banChampion", R"({"championId":53,"actionId":-1e300})", R"({"championId":53,"success":false})"},
        {"setSpells", R"({"spell1Id":4294967300,"spell2Id":14})", R"({"success":false})"},
        {"setSpells", R"({"spell1Id":4,"spell2Id":2147483648})", R"({"success":false})"},
    };
    for (auto const& c : cases) {
        auto const sent = run(c.name, c.payload);
        ASSERT_EQ(sent.size(), 1u) << c.payload;
        EXPECT_EQ(sent[0].payload, c.reply) << c.payload;
    }
    EXPECT_TRUE(fake.requests("PATCH", "/lol-champ-select/v1/session/actions/1").empty());
    EXPECT_TRUE(fake.requests("PATCH", "/lol-champ-select/v1/session/my-selection").empty());
    EXPECT_EQ(fake.session()["myTeam"][0]["spell1Id"], 7);
    // The refusals keep the commands' own log lines.
    EXPECT_NE(log_text().find("[Yonu] IPC selectChampion {\"championId\":4294967297"), std::string::npos);
    EXPECT_NE(log_text().find("[Yonu] IPC banChampion {\"championId\":-4294967295"), std::string::npos);
    // Whole numbers written as decimals still fit.
    fake.set_session({{"localPlayerCellId", 0}, {"myTeam", json::array({{{"cellId", 0}}})}});
    EXPECT_EQ(run("setSpells", R"({"spell1Id":4.0,"spell2Id":14.0})")[0].payload, R"({"success":true})");
}

TEST_F(LeagueCommands, StartOfChampSelectReportsStatusAndACutBody) {
    fake.script("POST", "/lol-lobby/v1/lobby/custom/start-champ-select", {{{"status", 204}, {"body", ""}}});
    auto sent = run("startTournamentGame");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel, "champ");
    EXPECT_EQ(sent[1].channel, "main");
    EXPECT_EQ(sent[0].payload, R"({"http_code":204,"success":true})");

    fake.script("POST", "/lol-lobby/v1/lobby/custom/start-champ-select",
                {{{"status", 500}, {"body", std::string(1000, 'e')}}});
    EXPECT_EQ(json::parse(run("startTournamentGame")[0].payload)["error"], std::string(200, 'e'));

    std::string multi;
    while (multi.size() < 1000) multi += "ç";  // two bytes each; 199 + 'a' shifts the boundary
    fake.script("POST", "/lol-lobby/v1/lobby/custom/start-champ-select", {{{"status", 500}, {"body", "a" + multi}}});
    std::string const error = json::parse(run("startTournamentGame")[0].payload)["error"];
    EXPECT_EQ(error, "a" + multi.substr(0, 198));
    EXPECT_NE(log_text().find("[Yonu] start-champ-select -> HTTP 500"), std::string::npos);
}

TEST_F(LeagueCommands, TournamentCodeReadyCheckAndSession) {
    auto join = json::parse(run("joinTournamentCode", "")[0].payload);
    EXPECT_EQ(join["success"], false);
    EXPECT_TRUE(join.contains("error"));

    auto sent = run("acceptReadyCheck");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(ops.take(), std::vector<std::string>{"hide_toast:0"});
    EXPECT_FALSE(fake.requests("POST", "/lol-matchmaking/v1/ready-check/accept").empty());

    fake.script("GET", "/lol-champ-select/v1/session", {{{"status", 404}, {"body", ""}}});
    EXPECT_TRUE(run("requestChampSelectState").empty());
    fake.script("GET", "/lol-champ-select/v1/session", {{{"status", 200}, {"body", {{"myTeam", json::array()}}}}});
    sent = run("requestChampSelectState");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, "champ");
    EXPECT_EQ(sent[0].payload, R"({"myTeam":[]})");
}

}  // namespace
}  // namespace yonu::testing
