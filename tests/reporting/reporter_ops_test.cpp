// The reporter account's operations against the fake service, the fake
// League client program (found through /proc) with its stateful lobby, and
// the fake game program running as "League of Legends.exe". Ticks are
// driven directly on a fake clock, so the 20 s, 3 s and 500 ms waits cost
// nothing.
#include "desktop/reporting/reporter_ops.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/util/process.h"
#include "input/input_test_support.h"
#include "league/fake_client_process.h"
#include "platform/child_process.h"
#include "platform/http.h"
#include "platform/process.h"
#include "service/fake_service.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using peers::FakeService;
using peers::Reply;
using std::chrono::milliseconds;
using testing::FakeClientProcess;
using testing::FakeClock;
using testing::LogCapture;

template <typename Pred>
bool eventually(Pred pred, milliseconds timeout = milliseconds(15000)) {
    auto const until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return pred();
}

LcuTiming fast_timing() {
    LcuTiming t;
    t.detect_retry = milliseconds(20);
    t.gameflow_period = milliseconds(20);
    t.stop_wait = milliseconds(5000);
    t.destructor_wait = milliseconds(5000);
    return t;
}

// Offers the test's own processes, whatever their name, while they run: the
// operations must check the name themselves before they close anything.
LcuProcessProbe offered(std::vector<pid_t> const* pids) {
    LcuProcessProbe probe;
    probe.find_processes = [pids](std::wstring const& name) {
        std::vector<ProcessInfo> out;
        for (pid_t const pid : *pids)
            if (platform::process_alive(static_cast<std::uint32_t>(pid)))
                out.push_back(ProcessInfo{static_cast<std::uint32_t>(pid), name});
        return out;
    };
    return probe;
}

// Sees only the processes of this test among those with the wanted name.
LcuProcessProbe probe_for(std::function<std::vector<pid_t>()> pids) {
    LcuProcessProbe probe;
    probe.find_processes = [pids = std::move(pids)](std::wstring const& name) {
        std::vector<ProcessInfo> mine;
        auto const wanted = pids();
        for (auto const& p : find_processes_by_name(name))
            if (std::find(wanted.begin(), wanted.end(), static_cast<pid_t>(p.pid)) != wanted.end()) mine.push_back(p);
        return mine;
    };
    return probe;
}

json member(long long id, std::string const& puuid, int team, bool local = false) {
    return {{"summonerId", id}, {"puuid", puuid},       {"summonerName", "lobby-" + puuid},
            {"teamId", team},   {"isSpectator", false}, {"isLeader", local},
            {"isBot", false},   {"local", local}};
}

json ack(std::string const& id, std::string const& status, std::string const& detail = "") {
    json a = {{"id", id}, {"status", status}};
    if (!detail.empty()) a["detail"] = detail;
    return a;
}

class ReporterOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        platform::set_default_ca_file(svc.ca_file());
        FakeClientProcess::Options options;
        options.fixture = std::string(YONU_SOURCE_DIR) + "/tests/reporting/fixtures/reporter_client.json";
        ASSERT_TRUE(client.start(options));
        link = std::make_unique<LcuService>(fast_timing(), probe_for([this] { return std::vector{client.pid()}; }));
        link->start([](GameflowPhase, json const&) {});
        ASSERT_TRUE(eventually([&] { return link->connected.load() && link->summoner_name() == "Ana Souza#BR1"; }));
        ops = std::make_unique<ReporterOps>(clock, offered(&game_pids));
        ops->set_api_base(svc.api_base());
        ops->set_auth_token("tok-secret-1");
        ops->set_version("1.4.27 beta");
        ops->set_lcu_service(link.get());
    }
    void TearDown() override {
        ops.reset();
        if (link) link->stop();
    }

    void lobby(json const& patch) { client.control("POST", "lobby", patch); }
    void phase(GameflowPhase p) {
        lobby({{"phase", gameflow_phase_to_string(p)}});
        ASSERT_TRUE(eventually([&] { return link->phase.load() == p; })) << gameflow_phase_to_string(p);
    }
    void command(json const& c) { svc.set_reporter_command(Reply::json(c.dump())); }
    std::vector<json> acks() { return svc.reporter_bodies("ack"); }
    std::vector<std::string> lcu_paths(std::string const& method, std::string const& prefix) {
        std::vector<std::string> out;
        for (auto const& r : client.requests(method)) {
            std::string const path = r["path"];
            if (path.rfind(prefix, 0) == 0) out.push_back(path);
        }
        return out;
    }

    LogCapture log;
    FakeService svc;
    FakeClientProcess client;
    std::unique_ptr<LcuService> link;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::vector<pid_t> game_pids;
    std::unique_ptr<ReporterOps> ops;
};

TEST_F(ReporterOpsTest, JoinWaitsOncePerPhaseThenJoinsAsSpectator) {
    lobby({{"tournament_members", {member(111, "puuid-ana", 100, true), member(222, "p-bia", 200)}}});
    phase(GameflowPhase::ChampSelect);
    command({{"command", {{"id", "c1"}, {"code", "BR04-CODE"}}}});
    ops->tick();
    ops->tick();
    EXPECT_EQ(acks(), (std::vector<json>{ack("c1", "waiting", "cliente em ChampSelect")}));

    phase(GameflowPhase::InProgress);
    ops->tick();
    phase(GameflowPhase::None);
    ops->tick();
    ops->tick();
    EXPECT_EQ(acks(), (std::vector<json>{ack("c1", "waiting", "cliente em ChampSelect"),
                                         ack("c1", "waiting", "cliente em InProgress"), ack("c1", "joining"),
                                         ack("c1", "joined", "como espectador")}));
    EXPECT_EQ(lcu_paths("POST", "/lol-lobby/v1/tournaments/"),
              std::vector<std::string>{"/lol-lobby/v1/tournaments/BR04-CODE/join"});

    // The Riot ID and the version as the command path carries them, with the bearer.
    auto const polls = svc.reporter_requests("command");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls[0].path, "/api/esports/reporter/command/Ana+Souza-BR1");
    EXPECT_EQ(polls[0].query, "v=1.4.27beta");
    EXPECT_EQ(polls[0].header("Authorization"), "Bearer tok-secret-1");
    EXPECT_EQ(svc.reporter_requests("ack")[0].path, "/api/esports/reporter/ack/Ana+Souza-BR1");
}

TEST_F(ReporterOpsTest, EightFullSpectatorSlotsLeaveAPlayerWhoTriesAgainAlone) {
    lobby({{"tournament_members", {member(111, "puuid-ana", 100, true), member(222, "p-bia", 200)}},
           {"spectator_refusals", 8}});
    command({{"command", {{"id", "c2"}, {"code", "CODE2"}}}});
    ops->tick();
    ASSERT_EQ(acks().size(), 2u);
    EXPECT_EQ(acks()[1], ack("c2", "joined", "como jogador: vagas de espectador cheias, vou tentar de novo sozinho"));
    // A refusal is never followed by confirmation reads: one lobby read after
    // the join, one after each failed attempt.
    EXPECT_EQ(lcu_paths("POST", "/lol-lobby/v2/lobby/team/SPECTATOR").size(), 8u);
    EXPECT_EQ(lcu_paths("GET", "/lol-lobby/v2/lobby").size(), 9u);

    // The slots free up: the next tick in the lobby takes one and says so.
    ASSERT_TRUE(eventually([&] { return link->phase.load() == GameflowPhase::Lobby; }));
    ops->tick();
    EXPECT_EQ(acks().back(), ack("c2", "joined", "como espectador"));
    std::size_t const told = acks().size();
    ops->tick();
    EXPECT_EQ(acks().size(), told);
}

TEST_F(ReporterOpsTest, LeaveHandsTheLobbyToAPlayerFirst) {
    struct Case {
        std::string name;
        bool leader;
        json refused;
        std::vector<std::string> promotes;
        std::string detail;
    };
    std::vector<Case> const cases = {
        {"leader",
         true,
         json::array(),
         {"/lol-lobby/v2/lobby/members/222/promote"},
         "dono passado pra outro jogador, saiu da sala"},
        {"player refuses",
         true,
         {222},
         {"/lol-lobby/v2/lobby/members/222/promote", "/lol-lobby/v2/lobby/members/222/promote",
          "/lol-lobby/v2/lobby/members/333/promote"},
         "dono passado pra outro jogador, saiu da sala"},
        {"not leader", false, json::array(), {}, "saiu da sala"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        json me = member(111, "puuid-ana", 100, true);
        me["isLeader"] = c.leader;
        json spectator = member(333, "p-spec", 100);
        spectator["isSpectator"] = true;
        json bot = member(444, "p-bot", 200);
        bot["isBot"] = true;
        lobby({{"members", {me, bot, member(222, "p-bia", 200), spectator}}, {"promote_refused", c.refused}});
        phase(GameflowPhase::Lobby);
        client.clear_requests();
        svc.server().clear_requests();
        std::string const id = "leave-" + std::to_string(n++);
        command({{"command", {{"id", id}, {"kind", "leave"}}}});
        ops->tick();
        EXPECT_EQ(acks(), (std::vector<json>{ack(id, "joining", "saindo da sala"), ack(id, "joined", c.detail)}));
        EXPECT_EQ(lcu_paths("POST", "/lol-lobby/v2/lobby/members/"), c.promotes);
        EXPECT_EQ(lcu_paths("DELETE", "/lol-lobby/v2/lobby").size(), 1u);
    }
}

// Ids and teams no summoner or side can have are nobody's: never wrapped
// into a member to promote or a side to switch from.
TEST_F(ReporterOpsTest, NumbersOfTheLobbyNoIdHoldsAreNobodys) {
    json me = member(111, "puuid-ana", 100, true);
    me["teamId"] = 1099511627776LL;
    json odd = member(0, "p-odd", 200);
    odd["summonerId"] = 18446744073709551615ULL;
    lobby({{"members", {me, odd, member(222, "p-bia", 200)}}});
    phase(GameflowPhase::Lobby);
    client.clear_requests();
    EXPECT_EQ(ops->ensure_side(link.get(), "blue"), "como jogador, mas no lado errado: troque pro lado azul");
    EXPECT_TRUE(lcu_paths("POST", "/lol-lobby/v1/lobby/custom/switch-teams").empty());

    command({{"command", {{"id", "leave-odd"}, {"kind", "leave"}}}});
    ops->tick();
    EXPECT_EQ(lcu_paths("POST", "/lol-lobby/v2/lobby/members/"),
              std::vector<std::string>{"/lol-lobby/v2/lobby/members/222/promote"});
}

TEST_F(ReporterOpsTest, StartAndLeaveOutsideTheLobby) {
    phase(GameflowPhase::InProgress);
    command({{"command", {{"id", "s1"}, {"kind", "start"}}}});
    ops->tick();
    ops->tick();
    command({{"command", {{"id", "l1"}, {"kind", "leave"}}}});
    ops->tick();
    ops->tick();
    EXPECT_EQ(acks(), (std::vector<json>{ack("s1", "waiting", "cliente em InProgress"),
                                         ack("s1", "waiting", "cliente em InProgress"),
                                         ack("l1", "failed", "cliente em InProgress, não dá pra sair agora")}));

    lobby({{"members", {member(111, "puuid-ana", 100, true)}}});
    phase(GameflowPhase::Lobby);
    command({{"command", {{"id", "s2"}, {"kind", "start"}}}});
    ops->tick();
    EXPECT_EQ(acks().back(), ack("s2", "joined", "partida iniciada"));
    EXPECT_EQ(lcu_paths("POST", "/lol-lobby/v1/lobby/custom/start-champ-select").size(), 1u);
}

TEST_F(ReporterOpsTest, CommandsTheServiceFinishedOrCannotBeDoneAreLeftAlone) {
    phase(GameflowPhase::Lobby);
    for (json const& c : {json{{"id", "f1"}, {"code", "X1"}, {"status", "joined"}},
                          json{{"id", "f2"}, {"code", "X1"}, {"status", "failed"}, {"kind", "leave"}},
                          json{{"id", "f3"}, {"code", ""}}, json{{"code", "X1"}}}) {
        command({{"command", c}});
        ops->tick();
    }
    EXPECT_TRUE(acks().empty());
    EXPECT_TRUE(lcu_paths("POST", "/lol-lobby/v1/tournaments/").empty());
    EXPECT_TRUE(lcu_paths("DELETE", "/lol-lobby/v2/lobby").empty());

    // A member of the wrong type ends the tick before any state report.
    svc.server().clear_requests();
    command({{"command", {{"id", 7}, {"code", "X1"}}}});
    EXPECT_THROW(ops->tick(), json::type_error);
    EXPECT_TRUE(svc.reporter_requests("state").empty());
}

TEST_F(ReporterOpsTest, StateReportCarriesTheRosterInTheMatchLobby) {
    json spectator = member(333, "p-spec", 100);
    spectator["isSpectator"] = true;
    lobby({{"members", {member(111, "puuid-ana", 100, true), member(222, "p-bia", 200), spectator}},
           {"summoners",
            {{{"puuid", "puuid-ana"}, {"gameName", "Ana Souza"}, {"tagLine", "BR1"}},
             {{"puuid", "p-bia"}, {"gameName", "Bia"}, {"tagLine", "BR1"}}}}});
    phase(GameflowPhase::Lobby);
    int lobby_calls = 0;
    ops->set_on_reporter_lobby([&] { ++lobby_calls; });
    command({{"collector", {{"gameId", "G-77"}}}});
    ops->tick();
    auto states = svc.reporter_bodies("state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], (json{{"collector", "disabled"},
                               {"gameId", "G-77"},
                               {"lcuConnected", true},
                               {"lobby",
                                {{"spectators", {"lobby-p-spec"}},
                                 {"team1", {"Ana Souza#BR1"}},
                                 {"team2", {"Bia#BR1"}},
                                 {"via", "batch"}}},
                               {"phase", "Lobby"},
                               {"version", "1.4.27 beta"}}));
    EXPECT_EQ(lobby_calls, 1);
    EXPECT_TRUE(log.has("[ReporterOps] sala: 1 x 1 (via batch)"));

    // Spectators only make no roster, and so no "lobby" in the report.
    json me = member(111, "puuid-ana", 100, true);
    me["isSpectator"] = true;
    lobby({{"members", {me, spectator}}});
    ops->tick();
    states = svc.reporter_bodies("state");
    EXPECT_FALSE(states.back().contains("lobby"));
    EXPECT_FALSE(states.back().contains("gameId"));
}

// The game as the desktop program sees it under Wine, started by the
// launcher with the spectator parameters as one argument.
class GameProcess {
public:
    bool start(std::string const& dir, std::string const& exe_name, std::string const& argv0) {
        std::string const program = dir + "/" + exe_name;
        std::error_code ec;
        std::filesystem::copy_file(std::string(YONU_BIN_DIR) + "/League of Legends.exe", program, ec);
        if (ec) return false;
        platform::SpawnOptions o;
        o.program = program;
        o.argv = {argv0, "spectator 127.0.0.1:8080 KEY-spec-secret 4242 BR1", "-UseRads"};
        o.env.emplace_back("YONU_LIVE_CLIENT_ORIGIN", "https://127.0.0.1:0");
        o.env.emplace_back("YONU_FAKE_GAME_SERVE", "1");
        o.stdout_mode = platform::StreamMode::Pipe;
        if (!child_.start(o)) return false;
        std::string line;
        return child_.read_stdout_line(line, std::chrono::seconds(20)) == platform::PipeRead::Data &&
               line.rfind("ready ", 0) == 0;
    }
    ~GameProcess() {
        child_.kill();
        child_.wait();
    }
    pid_t pid() const { return child_.pid(); }
    bool running() { return child_.running(); }
    bool ended() { return child_.wait_for(std::chrono::seconds(10)).has_value(); }

private:
    platform::ChildProcess child_;
};

TEST_F(ReporterOpsTest, SpectatorParametersOnceAndTheGameClosedTwentySecondsAfterTheMatch) {
    testing::ScratchDir dir;
    GameProcess game;
    GameProcess bystander;
    ASSERT_TRUE(
        game.start(dir.path(), "wine64-preloader", "C:\\Riot Games\\League of Legends\\Game\\League of Legends.exe"));
    ASSERT_TRUE(bystander.start(dir.path(), "yonu-bystander", dir.path() + "/yonu-bystander"));
    // The bystander is offered as a game too: only the game's name may be closed.
    game_pids = {game.pid(), bystander.pid()};
    EXPECT_EQ(ops->watching_game(nullptr), 1);

    command({{"command", {{"id", "done"}, {"code", "C"}, {"status", "joined"}, {"gameId", "G-9"}}},
             {"collector", json::object()}});
    svc.script_reporter_spectate({500, 200});
    phase(GameflowPhase::InProgress);
    ops->tick();  // refused: tried again at the next tick
    ops->tick();
    ops->tick();
    auto const sent = svc.reporter_bodies("spectate");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (json{{"gameId", "G-9"},
                             {"host", "127.0.0.1:8080"},
                             {"key", "KEY-spec-secret"},
                             {"matchGameId", "4242"},
                             {"platform", "BR1"}}));
    EXPECT_TRUE(log.has("[ReporterOps] spec HTTP 500"));
    EXPECT_TRUE(log.has("[ReporterOps] dados do spec enviados (partida 4242)"));

    phase(GameflowPhase::EndOfGame);
    ops->tick();  // the count starts
    clock->advance(milliseconds(15000));
    phase(GameflowPhase::InProgress);
    ops->tick();  // the condition fails: the count starts over
    clock->advance(milliseconds(10000));
    phase(GameflowPhase::EndOfGame);
    ops->tick();
    clock->advance(milliseconds(19999));
    ops->tick();
    EXPECT_TRUE(game.running());
    clock->advance(milliseconds(1));
    ops->tick();
    EXPECT_TRUE(game.ended());
    EXPECT_TRUE(log.has("[ReporterOps] fechou League of Legends.exe (pid " + std::to_string(game.pid()) +
                        ") depois do fim da partida"));
    EXPECT_TRUE(bystander.running());

    // Neither the spectator key nor the bearer token reaches the log.
    EXPECT_FALSE(log.has("KEY-spec-secret"));
    EXPECT_FALSE(log.has("tok-secret-1"));
}

TEST_F(ReporterOpsTest, WorkerTicksAtOnceOnAPhaseChangeAndSurvivesABadReply) {
    auto real = std::make_unique<ReporterOps>(platform::real_clock());
    real->set_api_base(svc.api_base());
    real->set_auth_token("tok-secret-1");
    real->set_riot_id("Ana Souza#BR1");
    command({{"command", {{"id", 5}}}});
    real->start();
    real->start();
    ASSERT_TRUE(eventually([&] { return svc.reporter_requests("command").size() == 1; }));
    real->on_gameflow_phase(GameflowPhase::Lobby);
    ASSERT_TRUE(eventually([&] { return svc.reporter_requests("command").size() == 2; }, milliseconds(7000)));
    EXPECT_TRUE(log.has("[ReporterOps] tick: [json.exception.type_error"));
    real->stop();
    real->stop();
    EXPECT_TRUE(log.has("[ReporterOps] started"));
    EXPECT_TRUE(log.has("[ReporterOps] stopped"));
}

// A stop (a logout, the program closing) while the worker waits between
// spectator attempts is back at once instead of after the placement's ~25 s,
// and the cut placement sends nothing after it, with or without a token.
TEST_F(ReporterOpsTest, AStopMidPlacementIsBackAtOnceAndNothingFollowsIt) {
    lobby({{"tournament_members", {member(111, "puuid-ana", 100, true), member(222, "p-bia", 200)}},
           {"spectator_refusals", 8}});
    command({{"command", {{"id", "c9"}, {"code", "CODE9"}}}});
    auto real = std::make_unique<ReporterOps>(platform::real_clock(), offered(&game_pids));
    real->set_api_base(svc.api_base());
    real->set_auth_token("tok-secret-1");
    real->set_version("1.4.27");
    real->set_lcu_service(link.get());
    real->start();
    ASSERT_TRUE(eventually([&] { return !lcu_paths("POST", "/lol-lobby/v2/lobby/team/SPECTATOR").empty(); }));
    auto sent = [&] { return svc.reporter_requests("ack").size() + svc.reporter_requests("state").size(); };
    std::size_t const before = sent();

    auto const t0 = std::chrono::steady_clock::now();
    real->set_auth_token("");  // as the logout hands it over
    real->stop();
    // Generous for a loaded machine; the placement it cut lasts ~25 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(2000));

    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(sent(), before);
    EXPECT_LE(lcu_paths("POST", "/lol-lobby/v2/lobby/team/SPECTATOR").size(), 2u);
    for (char const* kind : {"command", "ack", "state"})
        for (auto const& r : svc.reporter_requests(kind)) EXPECT_EQ(r.header("Authorization"), "Bearer tok-secret-1");
}

// ---- Lobby operations ----

TEST_F(ReporterOpsTest, SpectatorAttemptConfirmsOnlyAnAcceptedMove) {
    lobby({{"members", {member(111, "puuid-ana", 100, true)}}, {"spectator_refusals", 1}});
    std::string detail;
    int const sleeps = clock->sleeps();
    EXPECT_FALSE(ops->try_spectator(link.get(), &detail));
    EXPECT_EQ(detail.rfind("HTTP 409 ", 0), 0u) << detail;
    EXPECT_NE(detail.find("TEAM_SIZE_LIMIT"), std::string::npos);
    EXPECT_TRUE(lcu_paths("GET", "/lol-lobby/v2/lobby").empty());
    EXPECT_EQ(clock->sleeps(), sleeps);
    EXPECT_EQ(ops->is_spectator(link.get()), 0);

    EXPECT_TRUE(ops->try_spectator(link.get(), nullptr));
    EXPECT_EQ(ops->is_spectator(link.get()), 1);
    EXPECT_TRUE(log.has("[ReporterOps] POST /lol-lobby/v2/lobby/team/SPECTATOR -> HTTP 204"));
    lobby({{"members", nullptr}});
    EXPECT_EQ(ops->is_spectator(link.get()), -1);
}

TEST_F(ReporterOpsTest, TeamSide) {
    lobby({{"members", {member(111, "puuid-ana", 100, true)}}});
    client.clear_requests();
    EXPECT_EQ(ops->ensure_side(link.get(), "green"), "como jogador");
    EXPECT_EQ(ops->ensure_side(link.get(), "Blue"), "como jogador");
    EXPECT_TRUE(lcu_paths("", "/lol-lobby").empty());

    EXPECT_EQ(ops->ensure_side(link.get(), "blue"), "como jogador, lado azul");
    EXPECT_TRUE(lcu_paths("POST", "/lol-lobby/v1/lobby/custom/switch-teams").empty());
    EXPECT_EQ(ops->ensure_side(link.get(), "red"), "como jogador, lado vermelho");
    EXPECT_EQ(lcu_paths("POST", "/lol-lobby/v1/lobby/custom/switch-teams").size(), 1u);

    lobby({{"stuck_team", true}});
    EXPECT_EQ(ops->ensure_side(link.get(), "blue"),
              "como jogador, mas no lado errado: troque pro lado azul (HTTP 204)");
    EXPECT_EQ(lcu_paths("POST", "/lol-lobby/v1/lobby/custom/switch-teams").size(), 4u);
}

TEST_F(ReporterOpsTest, RosterNamesAndTheirSource) {
    json bot = member(9, "p-bot", 200);
    bot["isBot"] = true;
    json spectator = member(333, "p-spec", 100);
    spectator["isSpectator"] = true;
    json no_tag = {{"puuid", "p-dn"}, {"displayName", "Old Name"}};
    struct Case {
        std::string name;
        json members;
        json summoners;
        int batch_status;
        json roster;
    };
    std::vector<Case> const cases = {
        {"bots only", json::array({bot}), json::array(), 200, json::object()},
        {"spectators only", json::array({spectator}), json::array(), 200, json::object()},
        {"lobby names",
         {member(1, "p-a", 100), member(2, "", 200)},
         json::array(),
         200,
         {{"spectators", json::array()}, {"team1", {"lobby-p-a"}}, {"team2", {"lobby-"}}, {"via", "summonerName"}}},
        {"one by one",
         {member(1, "p-dn", 100), member(2, "p-b", 200)},
         json::array({no_tag}),
         500,
         {{"spectators", json::array()}, {"team1", {"Old Name"}}, {"team2", {"lobby-p-b"}}, {"via", "single"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        lobby({{"members", c.members}, {"summoners", c.summoners}, {"batch_status", c.batch_status}});
        EXPECT_EQ(ops->read_lobby(link.get()), c.roster);
    }
    EXPECT_EQ(ops->read_lobby(nullptr), json::object());

    // A PUUID from the lobby stays one path segment; ".." is refused outright.
    lobby({{"members", {member(1, "a/b", 100), member(2, "..", 200)}}, {"summoners", json::array()}});
    client.clear_requests();
    ops->read_lobby(link.get());
    EXPECT_EQ(lcu_paths("GET", "/lol-summoner/v2/summoners/puuid/"),
              std::vector<std::string>{"/lol-summoner/v2/summoners/puuid/a%2Fb"});
    EXPECT_TRUE(log.has("[Yonu] LCU: caminho recusado: /lol-summoner/v2/summoners/puuid/.."));

    json odd = member(1, "p-a", 100);
    odd["isBot"] = "no";
    lobby({{"members", {odd}}});
    EXPECT_THROW(ops->read_lobby(link.get()), json::type_error);
}

TEST(ReporterOpsAlone, WithoutTheClientCommandsWaitOrAreDone) {
    LogCapture log;
    FakeService svc;
    ASSERT_TRUE(svc.start());
    platform::set_default_ca_file(svc.ca_file());
    auto clock = std::make_shared<FakeClock>();
    ReporterOps ops(clock, probe_for([] { return std::vector<pid_t>{}; }));
    ops.set_api_base(svc.api_base());
    ops.tick();  // no token, no Riot ID: no request at all
    ops.set_auth_token("tok");
    ops.tick();
    EXPECT_TRUE(svc.server().requests().empty());
    int told = 0;  // once per process: an earlier test in this process may have told it
    for (auto const& line : log.lines()) told += line.rfind("[ReporterOps] parado: sem ", 0) == 0;
    EXPECT_LE(told, 1);

    ops.set_riot_id("no tag line");
    ops.set_riot_id("Zoë/x#BR1");
    EXPECT_EQ(ops.riot_id_path(), "Zo%C3%AB%2Fx-BR1");
    auto set = [&](json const& c) { svc.set_reporter_command(Reply::json(c.dump())); };
    set({{"command", {{"id", "s1"}, {"kind", "start"}}}});
    ops.tick();
    ops.tick();
    set({{"command", {{"id", "j1"}, {"code", "C"}}}});
    ops.tick();
    ops.tick();
    set({{"command", {{"id", "l1"}, {"kind", "leave"}}}});
    ops.tick();
    ops.tick();
    EXPECT_EQ(svc.reporter_bodies("ack"),
              (std::vector<json>{ack("s1", "waiting", "cliente do LoL fechado"),
                                 ack("s1", "waiting", "cliente do LoL fechado"),
                                 ack("j1", "waiting", "cliente do LoL fechado"),
                                 ack("l1", "joined", "cliente do LoL fechado, fora da sala")}));
    auto const states = svc.reporter_bodies("state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(),
              (json{{"collector", "disabled"}, {"lcuConnected", false}, {"phase", "Unknown"}, {"version", ""}}));

    // A command poll the service refuses ends the tick before the report.
    svc.set_reporter_command(Reply::status_only(503));
    ops.tick();
    EXPECT_EQ(svc.reporter_bodies("state").size(), states.size());
    EXPECT_TRUE(log.has("[ReporterOps] command HTTP 503"));
}

}  // namespace
}  // namespace yonu
