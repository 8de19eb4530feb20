// The real `yonu`, in agent mode and logged in, against the fake service,
// the fake League client and a fake game's live API on loopback: each peer
// sends one JSON value nested 200,000 levels deep, which copying or dumping
// would follow down the stack until the program died. On each path (the
// remote-control stream, the agent's commands, the coaching replies, the
// League client's gameflow, the game's live events) the program logs the
// refusal, stays up, and handles the next good message of that same path;
// at the end it still quits cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_client_process.h"
#include "harness/peer_server.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "service/fake_service.h"
#include "util/own_namespaces.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::FakeService;
using peers::RecordedRequest;
using peers::Reply;

// Far past the door's 128 levels, and deep enough that a recursive copy,
// dump or destruction overflows the program's stack.
std::string const kDeep = std::string(200000, '[') + std::string(200000, ']');
// Each peer path has a depth of its own (the game's 16, the agent's 32, the
// League client's 64, the rest 128): the door's refusal is the same words.
constexpr char kRefusal[] = "JSON refused: nesting deeper than ";

class NestedJsonE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display";
        dir_ = fs::temp_directory_path() / ("yonu-nested-json-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data" / "yonu");
        fs::permissions(dir_ / "data" / "yonu", fs::perms::owner_all, fs::perm_options::replace);
        log_ = (dir_ / "debug.log").string();
    }
    void TearDown() override {
        if (yonu_.started() && !yonu_.running() && HasFailure() && yonu_.exit_code())
            std::cerr << "yonu ended with " << *yonu_.exit_code() << "\n";
        if (yonu_.running()) {
            yonu_.kill();
            yonu_.wait();
        }
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        } else {
            std::cerr << "kept for its logs: " << dir_ << "\n";
        }
    }

    std::string log_text() const {
        std::string out;
        if (platform::read_whole_file(log_, out) != platform::ReadResult::Ok) out.clear();
        return out;
    }
    // The first place at or after `from` where the log holds every one of
    // `parts` on one line; npos once `bound` passed without it, or at once
    // when the program has ended without it.
    std::size_t wait_line(std::vector<std::string> const& parts, std::size_t from, std::chrono::seconds bound) {
        auto const deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            bool const ended = yonu_.started() && !yonu_.running();
            std::string const text = log_text();
            for (std::size_t at = from; at < text.size();) {
                std::size_t const end = std::min(text.find('\n', at), text.size());
                std::string_view const line(text.data() + at, end - at);
                bool all = true;
                for (auto const& p : parts) all = all && line.find(p) != std::string_view::npos;
                if (all) return at;
                at = end + 1;
            }
            if (ended || std::chrono::steady_clock::now() >= deadline) return std::string::npos;
            std::this_thread::sleep_for(100ms);
        }
    }
    std::size_t count(std::string const& text) const {
        std::string const all = log_text();
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    fs::path dir_;
    std::string log_;
    platform::ChildProcess yonu_;
};

TEST_F(NestedJsonE2E, DISABLED_EveryPeerPathInItsOwnProcesses) {
    FakeService service;
    auto& api = service.server();
    api.on("POST", "/api/users/online", Reply::json("{}"));
    api.on("POST", "/api/auth/link-riot", Reply::json(R"({"switched":false,"linked":false})"));
    api.on("*", "/api/agentes/*", Reply::json("{}"));
    // The remote-control stream: a command whose payload is the deep value,
    // then a hello on the same stream, which stays open; a later connection
    // hears nothing.
    service.script_remote_stream(
        {FakeService::remote_stream({FakeService::sse_block("cmd", R"({"cmd":"acceptMatch","payload":)" + kDeep + "}"),
                                     FakeService::sse_block("hello", R"({"paired":false,"enabled":true})")},
                                    true),
         FakeService::remote_stream({}, true)});
    // The agent's command poll: nothing (after a pause, as the long poll
    // holds) until armed, then the deep reply once, then one command.
    std::atomic<int> agent_step{0};
    api.on("GET", "/api/agentes/comandos", [&](RecordedRequest const&) {
        int expected = 1;
        if (agent_step.compare_exchange_strong(expected, 2)) return Reply::json(R"({"comandos":)" + kDeep + "}");
        expected = 2;
        if (agent_step.compare_exchange_strong(expected, 3))
            return Reply::json(R"({"comandos":[{"tipo":"aviso-de-teste"}]})");
        Reply none = Reply::json(R"({"comandos":[]})");
        none.delay = 300ms;
        return none;
    });
    // Coaching: the first reply is the deep value, the later ones a batch
    // whose server-sent window the program logs.
    std::atomic<int> coaching_replies{0};
    api.on("POST", "/api/coaching/c", [&](RecordedRequest const&) {
        if (coaching_replies++ == 0) return Reply::json(kDeep);
        return Reply::json(
            R"({"insights":[{"id":"i-1","text":"ok","meta":{"laneKillWindowSec":{"fromSec":100,"toSec":200}}}]})");
    });
    ASSERT_TRUE(service.start());

    // The game's live API, served by this test's own process (so its
    // listener is this user's). The poller asks for the events, then the
    // active player, each cycle: the deep event list comes twice (the second
    // time unchanged, so not read again), the deep active player once, then
    // the player "A" and a kill by "A", which counts as the player's own
    // (importance 3, not 2) only when the active player after the deep one
    // was taken.
    peers::PeerServer game(peers::PeerServer::Scheme::https);
    std::atomic<int> event_replies{0};
    std::atomic<int> player_replies{0};
    game.on("GET", "/liveclientdata/eventdata", [&](RecordedRequest const&) {
        if (event_replies++ < 2) return Reply::json(R"({"Events":)" + kDeep + "}");
        return Reply::json(
            R"({"Events":[{"EventID":0,"EventName":"ChampionKill","EventTime":12.5,"KillerName":"A","VictimName":"B"}]})");
    });
    game.on("GET", "/liveclientdata/activeplayer", [&](RecordedRequest const&) {
        if (player_replies++ == 0) return Reply::json(kDeep);
        return Reply::json(R"({"summonerName":"A","level":3})");
    });
    ASSERT_TRUE(game.start());

    testing::FakeClientProcess client;
    ASSERT_TRUE(client.start());

    std::string const data = (dir_ / "data").string();
    ASSERT_TRUE(platform::write_direct(
        data + "/yonu/config.json",
        R"({"authToken":"token-nested","agente":{"deviceId":"dev-nested","token":"cred-nested"}})", 0600));
    platform::SpawnOptions o;
    o.argv = {std::string(YONU_BIN_DIR) + "/yonu", "--agente"};
    o.stdin_mode = platform::StreamMode::Null;
    o.stdout_mode = o.stderr_mode = platform::StreamMode::AppendFile;
    o.append_file = (dir_ / "yonu.out").string();
    o.env = {{"XDG_DATA_HOME", data},
             {"YONU_DEBUG_LOG", log_},
             {"YONU_WEB_ORIGIN", service.web_origin()},
             {"YONU_STORAGE_ORIGIN", service.web_origin()},
             {"YONU_CA_FILE", service.ca_file()},
             {"YONU_LIVE_CLIENT_ORIGIN", game.url()},
             {"ASAN_OPTIONS", "detect_leaks=0"}};
    ASSERT_TRUE(yonu_.start(o));
    ASSERT_NE(wait_line({"[Yonu] All services started. Entering message loop..."}, 0, 120s), std::string::npos);

    // The remote-control stream.
    std::size_t at = wait_line({"[RemoteCtrl] event parse falhou: ", kRefusal}, 0, 60s);
    ASSERT_NE(at, std::string::npos) << "the stream's deep command was not refused";
    ASSERT_NE(wait_line({"[RemoteCtrl] hello paired="}, at, 30s), std::string::npos)
        << "the hello after it on the same stream was not handled";

    // The agent's commands (its reply is refused without a line of its own:
    // the door's line is counted while no other peer sends a deep value).
    ASSERT_NE(wait_line({"[Yonu] League Client detectado!"}, 0, 60s), std::string::npos);
    std::size_t const refusals_before_agent = count(std::string("[Yonu] ") + kRefusal);
    at = log_text().size();
    agent_step = 1;
    std::size_t const agent_command = wait_line({"[Agente] comando: aviso-de-teste"}, at, 60s);
    ASSERT_NE(agent_command, std::string::npos) << "the command after the deep reply was not handled";
    EXPECT_GT(count(std::string("[Yonu] ") + kRefusal), refusals_before_agent);
    EXPECT_GE(agent_step.load(), 3);

    // The League client's gameflow: the deep session, then champ select.
    at = log_text().size();
    client.script("GET", "/lol-gameflow/v1/session", nlohmann::json::array({{{"status", 200}, {"body", kDeep}}}));
    std::size_t const gameflow_refused = wait_line({"[Yonu] Erro ao parsear gameflow JSON: ", kRefusal}, at, 60s);
    ASSERT_NE(gameflow_refused, std::string::npos) << "the deep gameflow session was not refused";
    client.set_session({{"actions", nlohmann::json::array({nlohmann::json::array({{{"id", 1},
                                                                                   {"actorCellId", 0},
                                                                                   {"championId", 0},
                                                                                   {"completed", false},
                                                                                   {"isInProgress", true},
                                                                                   {"type", "pick"}}})})},
                        {"localPlayerCellId", 0},
                        {"myTeam", nlohmann::json::array({{{"cellId", 0}, {"championId", 0}}})},
                        {"theirTeam", nlohmann::json::array()},
                        {"timer", {{"phase", "BAN_PICK"}}}});
    auto const phase = [&](std::string const& name, nlohmann::json extra = nlohmann::json::object()) {
        extra["phase"] = name;
        at = log_text().size();
        client.script("GET", "/lol-gameflow/v1/session", nlohmann::json::array({{{"status", 200}, {"body", extra}}}));
        return wait_line({"[Yonu] Gameflow: ", "-> " + name}, at, 60s);
    };
    ASSERT_NE(phase("ChampSelect"), std::string::npos) << "the gameflow after the deep one was not handled";

    // Coaching: champ select's first trigger gets the deep reply ...
    std::size_t const coaching_refused =
        wait_line({"[Coaching] insight batch: JSON inválido (", kRefusal}, gameflow_refused, 60s);
    ASSERT_NE(coaching_refused, std::string::npos) << "the deep coaching reply was not refused";
    // ... and the next champ select's trigger a good one.
    ASSERT_NE(phase("Lobby"), std::string::npos);
    ASSERT_NE(phase("ChampSelect"), std::string::npos);
    EXPECT_NE(wait_line({"[Coaching] lane kill window from server: 100-200s"}, coaching_refused, 60s),
              std::string::npos)
        << "the coaching reply after the deep one was not handled";

    // The game's live API: the game starts, the deep event list and the
    // deep active player are refused, then the player and the kill taken.
    std::size_t const refusals_before_game = count(std::string("[Yonu] ") + kRefusal);
    ASSERT_NE(phase("InProgress", {{"gameData", {{"gameId", 754}, {"queue", {{"id", 420}}}}}}), std::string::npos);
    std::size_t const events_refused = wait_line({"[Yonu] Erro ao parsear eventos: ", kRefusal}, at, 60s);
    ASSERT_NE(events_refused, std::string::npos) << "the deep event list was not refused";
    EXPECT_NE(wait_line({"[Yonu] Evento: ChampionKill", "[kill imp=3]"}, events_refused, 60s), std::string::npos)
        << "the event list and the active player after the deep ones were not both taken";
    EXPECT_GE(player_replies.load(), 2);
    EXPECT_GE(count(std::string("[Yonu] ") + kRefusal), refusals_before_game + 2);

    // Still the same process, which ends as asked.
    ASSERT_TRUE(yonu_.running()) << "yonu died; see " << (dir_ / "yonu.out");
    yonu_.terminate();
    auto const code = yonu_.wait_for(120s);
    ASSERT_TRUE(code.has_value()) << "yonu did not end within 120 s";
    EXPECT_EQ(*code, 0);
    EXPECT_NE(wait_line({"[Yonu] Encerrado."}, 0, 1s), std::string::npos);
}

// The program takes the first League client it finds on the machine: the
// run above goes in user, PID and mount namespaces of its own, where the
// client it starts is the only one there is.
TEST(NestedJsonE2EOutside, EveryPeerPathRefusesADeepValueAndHandlesTheNextGoodOne) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display";
    std::string const out =
        (fs::temp_directory_path() / ("yonu-nested-json-inside-" + std::to_string(::getpid()) + ".txt")).string();
    fs::remove(out);
    std::string const inner = "NestedJsonE2E.DISABLED_EveryPeerPathInItsOwnProcesses";
    int const code = testing::run_in_own_namespaces(testing::this_test_program(inner), out, 540s);
    std::string output;
    if (platform::read_whole_file(out, output) != platform::ReadResult::Ok) output.clear();
    EXPECT_EQ(code, 0) << output;
    EXPECT_TRUE(testing::inner_test_passed(output, inner));
    if (!HasFailure()) fs::remove(out);
}

}  // namespace
}  // namespace yonu
