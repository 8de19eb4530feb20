// The spectator launch: parameter check, the game started from a League
// folder with the exact arguments, game.cfg's replay switch, and the
// synchronized start against a replay interface on loopback.
#include "desktop/agent/agent_spec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/agent/agent_commands.h"
#include "desktop/agent/agent_service.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/spectate.h"
#include "desktop/util/strings.h"
#include "harness/peer_server.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
using peers::Reply;

std::string ler(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LeagueFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/yonu-lol-$ \"quoted\"-XXXXXX";
        root = mkdtemp(tmpl);
        fs::create_directories(root / "Game");
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST(SpecArgs, ChecksAndRegions) {
    SpecArgs a;
    std::string const ok = R"({"host":"spec.example:8080","key":"a+b/c=_-","matchGameId":"123","platform":"BR1"})";
    EXPECT_EQ(spec_args_de(ok, a), "");
    for (std::string bad : {
             nlohmann::json{{"host", std::string(201, 'h')}, {"key", "k"}, {"matchGameId", "1"}, {"platform", "BR1"}}
                 .dump(),
             std::string(R"({"host":"h","key":"a b","matchGameId":"1","platform":"BR1"})"),
             std::string(R"({"host":"h","key":"k","matchGameId":"1","platform":"BR-1"})"),
             std::string(R"({"host":"h","key":"k","matchGameId":1,"platform":"BR1"})"),
             std::string(R"(["h"])"),
         })
        EXPECT_EQ(spec_args_de(bad, a), "dados de spec inválidos") << bad;
    for (auto [p, r] : std::vector<std::pair<char const*, char const*>>{
             {"BR1", "BR"}, {"EUW1", "EUW"}, {"LA2", "LAS"}, {"LA1", "LAN"}, {"EUN1", "EUNE"}, {"KR", "KR"}})
        EXPECT_EQ(spec_region(p), r);
}

TEST_F(LeagueFolder, LaunchStartsTheGameWithTheExactArguments) {
    SpecArgs a{"spec.example:8080", "k3y+/=", "4021", "LA2"};
    EXPECT_EQ(lancar_spec(utf8_to_wide(root.string()), a), "League of Legends não encontrado");

    fs::path const exe = root / "Game" / "League of Legends.exe";
    fs::copy_file(fs::path(YONU_BIN_DIR) / "League of Legends.exe", exe);
    ASSERT_EQ(lancar_spec(utf8_to_wide(root.string()), a), "");
    fs::path const record = root / "Game" / "spectator-args.json";
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto const got = nlohmann::json::parse(ler(record));
    std::string const lol = root.string();
    EXPECT_EQ(
        got["argv"],
        (nlohmann::json{lol + "/Game/League of Legends.exe", "spectator spec.example:8080 k3y+/= 4021 LA2",
                        "-Product=LoL", "-GameID=4021", "-PlayerNameMode=ALIAS", "-GameBaseDir=" + lol, "-Region=LAS",
                        "-PlatformID=LA2", "-Locale=pt_BR", "-SkipBuild", "-EnableCrashpad=true"}));
    EXPECT_EQ(got["cwd"], lol + "/Game");

    // A game that may not be run gives the access-denied text.
    fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(lancar_spec(utf8_to_wide(root.string()), a),
              "O Windows negou abrir o jogo. Feche o Vanguard (ícone na bandeja, Sair) e tente de novo.");
}

TEST_F(LeagueFolder, GameCfgGetsTheReplaySwitchByteForByte) {
    fs::path const cfg = root / "Config" / "game.cfg";
    struct Caso {
        char const* antes;  // nullptr: no file
        char const* depois;
    };
    for (Caso c : {
             Caso{nullptr, "[General]\r\nEnableReplayApi=1\r\n"},
             Caso{"[General]\r\nEnableReplayApi=0 ; off\r\nX=1\r\n", "[General]\r\nEnableReplayApi=1\r\nX=1\r\n"},
             Caso{"[General]\nEnableReplayApi=10\nY=2", "[General]\nEnableReplayApi=1\nY=2"},
             Caso{"[General]\r\nEnableReplayApi=1\r\nZ=3", "[General]\r\nEnableReplayApi=1\r\nZ=3"},
             Caso{"[HUD]\r\nA=1\r\n[General]\r\nB=2\r\n", "[HUD]\r\nA=1\r\n[General]\r\nEnableReplayApi=1\r\nB=2\r\n"},
             Caso{"[HUD]\r\nA=1", "[HUD]\r\nA=1\r\n[General]\r\nEnableReplayApi=1\r\n"},
             Caso{"A=1\r\n[General]", "A=1\r\n[General]\r\nEnableReplayApi=1\r\n"},
         }) {
        fs::remove_all(root / "Config");
        if (c.antes) {
            fs::create_directories(cfg.parent_path());
            std::ofstream(cfg, std::ios::binary) << c.antes;
        }
        garantir_replay_api(utf8_to_wide(root.string()));
        EXPECT_EQ(ler(cfg), c.depois) << (c.antes ? c.antes : "(none)");
    }
}

// The synchronized start against a replay interface that loads after a while.
class SyncStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        game.on_sequence("GET", "/replay/playback",
                         {Reply::json(R"({"length":0})"), Reply::status_only(503), Reply::json(R"({"length":12.5})")});
        game.on("POST", "/replay/playback", Reply::json("{}"));
        ASSERT_TRUE(game.start());
        setenv("YONU_LIVE_CLIENT_ORIGIN", game.url().c_str(), 1);
        set_agent_clock(clock);
        set_agent_game_exe_name(L"yonu-agent-game-" + std::to_wstring(getpid()) + L".exe");
        g_app.agent = agent;
    }
    void TearDown() override {
        ++g_spec_geracao;
        g_app.agent.reset();
        set_agent_clock(nullptr);
        set_agent_game_exe_name({});
        unsetenv("YONU_LIVE_CLIENT_ORIGIN");
    }
    bool esperar(std::function<bool()> const& ok) {
        for (int i = 0; i < 1000; ++i) {
            if (ok()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    peers::PeerServer game{peers::PeerServer::Scheme::https, true};
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    std::shared_ptr<AgentService> agent = std::make_shared<AgentService>();
};

TEST_F(SyncStartTest, GroupStartRewindsPausedAndIsReady) {
    preparar_inicio("grupo-a");
    EXPECT_EQ(agent->snapshot()["inicio"], "carregando");
    ASSERT_TRUE(esperar([&] { return agent->snapshot()["inicio"] == "pronto"; }));
    EXPECT_EQ(agent->grupo_de_inicio(), "grupo-a");
    auto const posts = game.requests("POST", "/replay/playback");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"({"time":0,"paused":true})");
    EXPECT_EQ(game.count("GET", "/replay/playback"), 3u);
}

TEST_F(SyncStartTest, WithoutGroupTheReplayRunsFromTheStart) {
    preparar_inicio("");
    ASSERT_TRUE(esperar([&] { return agent->snapshot()["inicio"] == "rodando"; }));
    ASSERT_EQ(game.count("POST", "/replay/playback"), 1u);
    EXPECT_EQ(game.requests("POST", "/replay/playback")[0].body, R"({"time":0,"paused":false})");
}

TEST_F(SyncStartTest, InvalidSpecCommandReportsWithoutLaunching) {
    agent->set_inicio("pronto", "g");
    auto const geracao = g_spec_geracao.load();
    executar_comando_do_agente(
        nlohmann::json::parse(R"({"tipo":"spec","spec":{"host":"h","key":"k","matchGameId":"1","platform":"BR-1"}})"));
    auto const s = agent->snapshot();
    EXPECT_EQ(s["atividade"], "parado");
    EXPECT_EQ(s["detalhe"], "Comando de spec inválido");
    EXPECT_EQ(s["inicio"], "pronto");
    EXPECT_EQ(g_spec_geracao.load(), geracao);
    executar_comando_do_agente(nlohmann::json::parse(R"({"tipo":"spec","spec":"{}"})"));
    EXPECT_EQ(agent->snapshot()["detalhe"], "Comando de spec inválido");
}

TEST_F(SyncStartTest, CloseDuringTheWaitLeavesTheStateAlone) {
    game.on("GET", "/replay/playback", Reply::json(R"({"length":0})"));
    std::atomic<int> publicados{0};
    agent->set_on_estado([&](nlohmann::json const&) { ++publicados; });
    preparar_inicio("g");
    ASSERT_TRUE(esperar([&] { return game.count("GET", "/replay/playback") >= 2; }));
    executar_comando_do_agente({{"tipo", "fechar"}});
    int const depois = publicados.load();
    auto const pedidos = game.count("GET", "/replay/playback");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(publicados.load(), depois);
    EXPECT_LE(game.count("GET", "/replay/playback"), pedidos + 1);
    EXPECT_EQ(game.count("POST", "/replay/playback"), 0u);
    EXPECT_EQ(agent->snapshot()["inicio"], "");
}

}  // namespace
}  // namespace yonu
