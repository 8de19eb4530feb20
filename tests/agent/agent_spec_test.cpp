// The spectator launch: parameter check, the game started from a League
// folder with the exact arguments, game.cfg's replay switch, and the
// synchronized start against a replay interface on loopback.
#include "desktop/agent/agent_spec.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "desktop/agent/agent_commands.h"
#include "desktop/agent/agent_service.h"
#include "desktop/agent/replay_api.h"
#include "desktop/core/config_manager.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/spectate.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/process.h"
#include "desktop/util/strings.h"
#include "game/fake_game.h"
#include "harness/peer_server.h"
#include "platform/child_process.h"
#include "platform/http.h"
#include "platform/process.h"
#include "service/fake_service_agent.h"
#include "temp_product.h"
#include "util/child_modes.h"
#include "util/fake_clock.h"
#include "util/own_namespaces.h"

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
    // The game runs on (the launch returned after its first seconds); it ends here.
    EXPECT_TRUE(platform::process_alive(got["pid"].get<std::uint32_t>()));
    ::kill(got["pid"].get<pid_t>(), SIGTERM);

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

// A write that fails part way (here the file-size limit, as a full disk
// would) leaves the player's settings whole; a rewrite keeps the file's mode.
TEST_F(LeagueFolder, GameCfgIsReplacedWholeOrNotAtAll) {
    fs::path const cfg = root / "Config" / "game.cfg";
    fs::create_directories(cfg.parent_path());
    std::string settings = "[General]\r\nEnableReplayApi=0\r\n[HUD]\r\n";
    while (settings.size() < 8192) settings += "Setting" + std::to_string(settings.size()) + "=1\r\n";
    std::ofstream(cfg, std::ios::binary) << settings;

    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            4096, 4096
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        garantir_replay_api(utf8_to_wide(root.string()));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(ler(cfg), settings);
    std::vector<std::string> left;
    for (auto const& e : fs::directory_iterator(cfg.parent_path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"game.cfg"});

    ASSERT_EQ(::chmod(cfg.c_str(), 0664), 0);
    mode_t const umask_before = ::umask(077);
    garantir_replay_api(utf8_to_wide(root.string()));
    ::umask(umask_before);
    EXPECT_EQ(ler(cfg).substr(0, 35), "[General]\r\nEnableReplayApi=1\r\n[HUD]");
    struct stat st {};
    ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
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

// A match that never loads: the start gives up after 240 attempts, four
// minutes on the agent's clock, clears the start state and stops asking.
TEST(SyncStartGiveUp, AfterTwoHundredFortyAttemptsTheStartIsCleared) {
    testing::TempProduct temp;
    peers::FakeGame game{nlohmann::json::object()};
    ASSERT_TRUE(game.start());
    setenv("YONU_LIVE_CLIENT_ORIGIN", game.origin().c_str(), 1);
    auto const clock = std::make_shared<testing::FakeClock>();
    set_agent_clock(clock);
    auto const agent = std::make_shared<AgentService>();
    g_app.agent = agent;

    preparar_inicio("grupo-b");
    EXPECT_EQ(agent->grupo_de_inicio(), "grupo-b");
    char const* const desistiu = "[Agente] spec não carregou em 4 min: sem volta pro início";
    for (int i = 0; i < 18000 && temp.debug_log().find(desistiu) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(temp.debug_log().find(desistiu), std::string::npos);
    // Give a thread that went on a moment to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(game.count("/replay/playback"), 240u);
    EXPECT_TRUE(game.replay().posts().empty()) << "nothing is rewound";
    EXPECT_EQ(clock->elapsed(), std::chrono::seconds(240));
    EXPECT_EQ(agent->snapshot()["inicio"], "");
    EXPECT_EQ(agent->grupo_de_inicio(), "");

    g_app.agent.reset();
    set_agent_clock(nullptr);
    unsetenv("YONU_LIVE_CLIENT_ORIGIN");
}

// The agent's clock for a launch whose game must be up before the
// synchronized start polls it: every wait holds until the test opens the
// gate, then passes at once.
class GatedClock final : public platform::Clock {
public:
    SteadyTime now() override { return fake_.now(); }
    SystemTime system_now() override { return fake_.system_now(); }
    void sleep_for(std::chrono::milliseconds d) override {
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
        }
        fake_.sleep_for(d);
    }
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                  std::function<bool()> const& pred) override {
        return fake_.wait_for(cv, lock, timeout, pred);
    }
    void open() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    testing::FakeClock fake_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

int free_port() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The "spec" command end to end: fetched by the long poll, run on the UI
// thread, the game started from the configured League folder inside a Wine
// prefix whose path holds "$", quotes and blanks, its replay loaded and
// rewound paused for the group, the state back at the service; then
// "fechar" ends the game.
//
// A running League client or game outranks the configured folder, and other
// tests start fake ones at any moment: the body runs in a PID namespace of
// its own (see below), where only this test's processes exist.
//
// `configured`: the folder is the one the configuration remembers; else no
// folder is remembered and the game is found through the traces its
// installer left in the Wine prefix (the product settings file in
// C:\ProgramData, naming a Windows path), as on an unattended machine.
void spec_command_end_to_end(bool configured) {
    testing::TempProduct temp;
    testing::TempWinePrefix wine{temp.root / "wine $HOME \"aspas\" 'e' brancos"};
    fs::path const lol = wine.drive_c() / "Riot Games" / "League of Legends";
    fs::path const exe = lol / "Game" / "League of Legends.exe";
    fs::create_directories(exe.parent_path());
    fs::copy_file(fs::path(YONU_BIN_DIR) / "League of Legends.exe", exe);
    ASSERT_TRUE(find_processes_by_name(L"LeagueClientUx.exe").empty());
    ASSERT_TRUE(find_processes_by_name(L"League of Legends.exe").empty());

    std::string const origin = "https://127.0.0.1:" + std::to_string(free_port());
    setenv("YONU_LIVE_CLIENT_ORIGIN", origin.c_str(), 1);
    setenv("YONU_FAKE_GAME_SERVE", "1", 1);
    setenv("YONU_FAKE_GAME_REPLAY_LENGTH", "1800", 1);
    g_app.config = std::make_shared<ConfigManager>();
    if (configured) {
        g_app.config->lolInstallDir = lol.string() + "/";
    } else {
        fs::path const settings = wine.drive_c() / "ProgramData" / "Riot Games" / "Metadata" / "league_of_legends.live";
        fs::create_directories(settings);
        std::ofstream(settings / "league_of_legends.live.product_settings.yaml")
            << "product_install_full_path: \"C:/Riot Games/League of Legends\"\r\n";
    }

    peers::FakeAgentService svc;
    ASSERT_TRUE(svc.start());
    platform::set_default_ca_file(svc.ca_file());
    auto const clock = std::make_shared<GatedClock>();
    set_agent_clock(clock);
    auto const agent = std::make_shared<AgentService>(clock);
    agent->set_api_base(svc.api_base());
    agent->set_credencial("credencial-do-agente");
    g_app.agent = agent;
    instalar_receptores_do_agente();

    svc.push_comandos(nlohmann::json::parse(R"([{"tipo":"spec","grupo":"final-a",
        "spec":{"host":"spec.example:8080","key":"k3y+/=","matchGameId":"4021","platform":"EUN1"}}])"));
    ASSERT_TRUE(agent->buscar_comandos());
    drain_ui_tasks();

    // The game of the configured folder, started with the exact vector.
    fs::path const record = lol / "Game" / "spectator-args.json";
    for (int i = 0; i < 2000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto const got = nlohmann::json::parse(ler(record));
    std::string const l = lol.string();
    EXPECT_EQ(got["argv"], (nlohmann::json{exe.string(), "spectator spec.example:8080 k3y+/= 4021 EUN1", "-Product=LoL",
                                           "-GameID=4021", "-PlayerNameMode=ALIAS", "-GameBaseDir=" + l, "-Region=EUNE",
                                           "-PlatformID=EUN1", "-Locale=pt_BR", "-SkipBuild", "-EnableCrashpad=true"}));
    EXPECT_EQ(got["cwd"], l + "/Game");
    auto const jogos = find_processes_by_name(L"League of Legends.exe");
    ASSERT_EQ(jogos.size(), 1u);
    EXPECT_EQ(got["pid"], jogos[0].pid);
    EXPECT_EQ(get_process_image_path(jogos[0].pid), utf8_to_wide(exe.string()));
    EXPECT_EQ(ler(lol / "Config" / "game.cfg"), "[General]\r\nEnableReplayApi=1\r\n");
    EXPECT_EQ(g_app.config->lolInstallDir, l);
    // Reported once the game has stayed up through its first seconds.
    for (int i = 0; i < 2000 && agent->snapshot()["atividade"] != "assistindo"; ++i) {
        drain_ui_tasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(agent->snapshot()["atividade"], "assistindo");
    EXPECT_EQ(agent->snapshot()["inicio"], "carregando");

    // Once the game serves, the start goes on: loaded, rewound, paused.
    bool serve = false;
    for (int i = 0; i < 2000 && !serve; ++i) {
        serve = replay_api("GET", "/replay/playback", "").ok;
        if (!serve) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(serve);
    clock->open();
    for (int i = 0; i < 2000 && agent->snapshot()["inicio"] != "pronto"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto const playback = nlohmann::json::parse(replay_api("GET", "/replay/playback", "").body);
    EXPECT_EQ(playback["time"], 0.0);
    EXPECT_EQ(playback["paused"], true);
    EXPECT_EQ(playback["length"], 1800.0);

    agent->tick_sinal();
    auto const estado = svc.estados().back();
    EXPECT_EQ(estado["atividade"], "assistindo");
    EXPECT_EQ(estado["detalhe"], "Assistindo Partida 4021");
    EXPECT_EQ(estado["inicio"], "pronto");
    EXPECT_EQ(estado["grupo"], "final-a");
    EXPECT_EQ(estado["tempo"], 0.0);

    svc.push_comandos(nlohmann::json::parse(R"([{"tipo":"fechar"}])"));
    ASSERT_TRUE(agent->buscar_comandos());
    drain_ui_tasks();
    bool vivo = true;
    for (int i = 0; i < 1000 && vivo; ++i) {
        vivo = platform::process_alive(jogos[0].pid);
        if (vivo) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(vivo) << "the game is closed";
    agent->tick_sinal();
    EXPECT_EQ(svc.estados().back()["atividade"], "parado");
    EXPECT_EQ(svc.estados().back()["inicio"], "");

    g_app.agent.reset();
    g_app.config.reset();
    set_agent_clock(nullptr);
    for (char const* v : {"YONU_LIVE_CLIENT_ORIGIN", "YONU_FAKE_GAME_SERVE", "YONU_FAKE_GAME_REPLAY_LENGTH"})
        unsetenv(v);
}

// The agent reports "assistindo" only for a game that stays up through its
// first seconds; one that ends at once (with an exit code or by a signal)
// is reported stopped with the reason, as any launch that failed. In its
// own processes (see below): a running client would choose the folder.
void agent_watches_only_a_game_that_stays_up() {
    testing::TempProduct temp;
    fs::path const root = temp.root / "League of Legends";
    fs::create_directories(root / "Game");
    ASSERT_TRUE(find_processes_by_name(L"LeagueClientUx.exe").empty());
    fs::copy_file(fs::path(YONU_BIN_DIR) / "League of Legends.exe", root / "Game" / "League of Legends.exe");
    g_app.config = std::make_shared<ConfigManager>();
    g_app.config->lolInstallDir = root.string();
    set_agent_clock(std::make_shared<testing::FakeClock>());
    set_agent_game_exe_name(L"yonu-agent-game-" + std::to_wstring(getpid()) + L".exe");
    auto const agent = std::make_shared<AgentService>();
    std::mutex mu;
    std::vector<std::string> atividades;
    agent->set_on_estado([&](nlohmann::json const& e) {
        std::lock_guard<std::mutex> lock(mu);
        atividades.push_back(e["atividade"].get<std::string>());
    });
    g_app.agent = agent;
    fs::path const record = root / "Game" / "spectator-args.json";

    struct Caso {
        char const* fim;  // YONU_FAKE_GAME_SPECTATOR_END; nullptr: the game runs on
        char const* detalhe;
    };
    for (Caso c :
         {Caso{"exit:3", kJogoFechou}, Caso{"signal:9", kJogoFechou}, Caso{nullptr, "Assistindo Partida 4021"}}) {
        std::string const nome = c.fim ? c.fim : "runs on";
        if (c.fim)
            setenv("YONU_FAKE_GAME_SPECTATOR_END", c.fim, 1);
        else
            unsetenv("YONU_FAKE_GAME_SPECTATOR_END");
        agent->set_atividade("parado", "");
        {
            std::lock_guard<std::mutex> lock(mu);
            atividades.clear();
        }
        fs::remove(record);
        executar_comando_do_agente(nlohmann::json::parse(
            R"({"tipo":"spec","spec":{"host":"spec.example:8080","key":"k3y","matchGameId":"4021","platform":"BR1"}})"));
        bool relatado = false;
        for (int i = 0; i < 2000 && !relatado; ++i) {
            drain_ui_tasks();
            relatado = agent->snapshot()["detalhe"] == c.detalhe;
            if (!relatado) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(relatado) << nome << ": " << agent->snapshot().dump();
        ASSERT_TRUE(fs::exists(record)) << nome << ": the game never ran";
        auto const got = nlohmann::json::parse(ler(record));
        std::lock_guard<std::mutex> lock(mu);
        if (c.fim) {
            EXPECT_EQ(agent->snapshot()["atividade"], "parado") << nome;
            EXPECT_EQ(std::count(atividades.begin(), atividades.end(), "assistindo"), 0) << nome;
            EXPECT_EQ(agent->snapshot()["inicio"], "") << nome;
        } else {
            EXPECT_EQ(agent->snapshot()["atividade"], "assistindo");
            EXPECT_TRUE(platform::process_alive(got["pid"].get<std::uint32_t>()));
            ::kill(got["pid"].get<pid_t>(), SIGTERM);
        }
    }
    ++g_spec_geracao;
    unsetenv("YONU_FAKE_GAME_SPECTATOR_END");
    g_app.agent.reset();
    g_app.config.reset();
    set_agent_clock(nullptr);
    set_agent_game_exe_name({});
}

TEST(DISABLED_SpecCommandInItsOwnProcesses, AGameThatEndsAtOnceIsNeverWatched) {
    agent_watches_only_a_game_that_stays_up();
}

TEST(DISABLED_SpecCommandInItsOwnProcesses, FromTheLongPollToTheGameOfTheConfiguredFolder) {
    spec_command_end_to_end(true);
}

TEST(DISABLED_SpecCommandInItsOwnProcesses, FromTheLongPollToTheGameFoundInTheWinePrefix) {
    spec_command_end_to_end(false);
}

// Runs one test above in new user, PID and mount namespaces (unshare), with
// /proc showing only its own processes; the shell in between stays PID 1.
void in_own_processes(std::string const& test) {
    auto const unshare = [](std::vector<std::string> const& argv, std::string const& out) {
        return testing::run_in_own_namespaces(argv, out, std::chrono::seconds(240));
    };
    testing::TempProduct temp;
    std::string const out = (temp.root / "inside.txt").string();
    if (unshare({"true"}, out) != 0) GTEST_SKIP() << "no user and PID namespaces here: " << ler(out);
    std::string const inner = "DISABLED_SpecCommandInItsOwnProcesses." + test;
    int const code = unshare(testing::this_test_program(inner), out);
    std::string const output = ler(out);
    EXPECT_EQ(code, 0) << output;
    EXPECT_TRUE(testing::inner_test_passed(output, inner));
}

TEST(SpecCommand, FromTheLongPollToTheGameOfTheConfiguredFolder) {
    in_own_processes("FromTheLongPollToTheGameOfTheConfiguredFolder");
}

// No folder remembered and nobody at the machine: the agent finds the game
// in the Wine prefix and spectates without asking.
TEST(SpecCommand, FromTheLongPollToTheGameFoundInTheWinePrefix) {
    in_own_processes("FromTheLongPollToTheGameFoundInTheWinePrefix");
}

TEST(SpecCommand, AGameThatEndsAtOnceIsNeverWatched) { in_own_processes("AGameThatEndsAtOnceIsNeverWatched"); }

}  // namespace
}  // namespace yonu
