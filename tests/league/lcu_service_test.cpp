// The League client link against the fake League client program, found
// through /proc like the real client.
#include "desktop/league/lcu_service.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/league/champ_select_converter.h"
#include "desktop/util/debug_log.h"
#include "fake_client_process.h"
#include "platform/system_info.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using testing::FakeClientProcess;
using testing::TempDir;

template <typename Pred>
bool eventually(Pred pred, milliseconds timeout = milliseconds(15000)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return pred();
}

class LogCapture {
public:
    LogCapture() : path_(dir_.path() + "/yonu-debug.log") { set_debug_log_path_for_tests(path_); }
    ~LogCapture() { set_debug_log_path_for_tests(""); }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(path_, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto close = line.find("] ");
            out.push_back(close == std::string::npos ? line : line.substr(close + 2));
        }
        return out;
    }
    std::string all() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int count(std::string const& exact) const {
        int n = 0;
        for (auto const& l : lines()) n += (l == exact);
        return n;
    }
    int count_containing(std::string const& part) const {
        int n = 0;
        for (auto const& l : lines()) n += (l.find(part) != std::string::npos);
        return n;
    }

private:
    TempDir dir_;
    std::string path_;
};

LcuTiming fast_timing() {
    LcuTiming t;
    t.detect_retry = milliseconds(20);
    t.gameflow_period = milliseconds(20);
    t.stop_wait = milliseconds(5000);
    t.destructor_wait = milliseconds(5000);
    t.action_check_sleep = milliseconds(5);
    return t;
}

// Discovery through /proc for real, but only among the clients this test
// started: parallel tests run clients of their own.
LcuProcessProbe probe_for(FakeClientProcess* const* clients, size_t n) {
    LcuProcessProbe probe;
    probe.find_processes = [clients, n](std::wstring const& name) {
        std::vector<ProcessInfo> mine;
        for (auto const& p : find_processes_by_name(name)) {
            for (size_t i = 0; i < n; ++i) {
                if (clients[i]->pid() > 0 && p.pid == static_cast<uint32_t>(clients[i]->pid())) mine.push_back(p);
            }
        }
        return mine;
    };
    return probe;
}

class LcuServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fake.start()); }

    std::unique_ptr<LcuService> make_service(LcuProcessProbe probe = {}) {
        if (!probe.find_processes) probe = probe_for(&clients[0], 1);
        return std::make_unique<LcuService>(fast_timing(), std::move(probe));
    }

    // Starts the link and waits until it has the client and its first phase.
    void connect(LcuService& svc) {
        svc.start([this](GameflowPhase p, json const& doc) {
            std::lock_guard<std::mutex> lock(mutex);
            phases.emplace_back(p, doc);
        });
        ASSERT_TRUE(eventually([&] { return svc.connected.load() && svc.phase.load() == GameflowPhase::Lobby; }));
    }

    std::vector<std::pair<GameflowPhase, json>> seen_phases() {
        std::lock_guard<std::mutex> lock(mutex);
        return phases;
    }

    LogCapture log;
    FakeClientProcess fake;
    FakeClientProcess* clients[1] = {&fake};
    std::mutex mutex;
    std::vector<std::pair<GameflowPhase, json>> phases;
};

TEST_F(LcuServiceTest, ReadsThePlayerAndAStartAfterAStopReportsTheCurrentPhaseAgain) {
    auto svc = make_service();
    connect(*svc);
    EXPECT_TRUE(eventually([&] { return svc->platform_id() == "BR1"; }));
    EXPECT_EQ(svc->summoner_name(), "Name#BR1");
    EXPECT_EQ(svc->summoner_puuid(), "puuid-local");
    EXPECT_EQ(svc->lcu_port(), std::to_string(fake.port()));
    EXPECT_EQ(svc->lcu_token(), fake.password());

    ASSERT_TRUE(eventually([&] { return seen_phases().size() == 1; }));
    auto seen = seen_phases();
    EXPECT_EQ(seen[0].first, GameflowPhase::Lobby);
    EXPECT_EQ(seen[0].second.value("phase", ""), "Lobby");

    // A stop (a logout) forgets the client's state; a start (the next
    // login) reports the phase the client is in as if it had just begun.
    svc->stop();
    EXPECT_FALSE(svc->running.load());
    EXPECT_FALSE(svc->connected.load());
    EXPECT_EQ(svc->phase.load(), GameflowPhase::None);
    std::mutex restarted_mutex;
    std::vector<GameflowPhase> restarted;
    svc->start([&](GameflowPhase phase, json const&) {
        std::lock_guard<std::mutex> lock(restarted_mutex);
        restarted.push_back(phase);
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(restarted_mutex);
        return !restarted.empty();
    }));
    svc->stop();
    {
        std::lock_guard<std::mutex> lock(restarted_mutex);
        EXPECT_EQ(restarted, std::vector<GameflowPhase>{GameflowPhase::Lobby});
    }

    EXPECT_EQ(log.count("[Yonu] League Client detectado!"), 2);
    EXPECT_GE(log.count("[Yonu] Summoner: Name#BR1"), 1);
    EXPECT_EQ(log.count("[Yonu] Platform: BR1"), 1);
    EXPECT_EQ(log.count("[Yonu] Gameflow: None -> Lobby"), 2);
    EXPECT_EQ(log.all().find(fake.password()), std::string::npos) << "the password reached the log";
    for (auto const& r : fake.requests()) EXPECT_TRUE(r["authorized"].get<bool>()) << r.dump();
}

TEST_F(LcuServiceTest, SummonerRefreshEveryTenthCycleKeepsWhatAnEmptyAnswerLacks) {
    fake.script("GET", "/lol-summoner/v1/current-summoner",
                {{{"status", 200}, {"body", {{"gameName", ""}, {"tagLine", "BR1"}, {"displayName", " Disp "}}}},
                 {{"status", 200}, {"body", {{"gameName", ""}, {"tagLine", ""}, {"displayName", ""}}}}});
    fake.script("GET", "/riotclient/region-locale", {{{"status", 200}, {"body", {{"webRegion", "br"}}}}});
    auto svc = make_service();
    connect(*svc);
    // Until the refresh's answer is handled and its cycle's poll made: a stop
    // ends a request in flight, and a loaded machine can stop between them.
    ASSERT_TRUE(eventually([&] {
        return log.count("[Yonu] Summoner: Disp") >= 2 && fake.requests("GET", "/lol-gameflow/v1/session").size() >= 10;
    }));
    svc->stop();
    EXPECT_EQ(svc->summoner_name(), "Disp");
    EXPECT_EQ(svc->platform_id(), "br");
    EXPECT_GE(log.count("[Yonu] Summoner: Disp"), 2);
    EXPECT_EQ(log.count("[Yonu] Platform: br"), 1);  // logged only when it changes
    // One refresh per ten gameflow polls.
    size_t polls = fake.requests("GET", "/lol-gameflow/v1/session").size();
    size_t refreshes = fake.requests("GET", "/lol-summoner/v1/current-summoner").size();
    EXPECT_LE(refreshes, polls / 10 + 1);
}

TEST_F(LcuServiceTest, OnlyTheFirstListedClientIsExamined) {
    FakeClientProcess other;
    FakeClientProcess::Options opts;
    opts.password = "other-pw-55";
    ASSERT_TRUE(other.start(opts));
    LcuProcessProbe probe;
    probe.find_processes = [&](std::wstring const& name) {
        std::vector<ProcessInfo> listed;
        for (pid_t want : {other.pid(), fake.pid()}) {
            for (auto const& p : find_processes_by_name(name)) {
                if (p.pid == static_cast<uint32_t>(want)) listed.push_back(p);
            }
        }
        return listed;
    };
    auto svc = make_service(probe);
    connect(*svc);
    svc->stop();
    EXPECT_EQ(svc->lcu_port(), std::to_string(other.port()));
    EXPECT_EQ(svc->lcu_token(), "other-pw-55");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(LcuServiceTest, StartWhileRunningKeepsTheFirstCallback) {
    auto svc = make_service();
    std::atomic<int> first{0}, second{0};
    svc->start([&](GameflowPhase, json const&) { ++first; });
    svc->start([&](GameflowPhase, json const&) { ++second; });
    ASSERT_TRUE(eventually([&] { return first.load() == 1; }));
    EXPECT_EQ(second.load(), 0);
    svc->stop();
    svc->stop();
}

TEST_F(LcuServiceTest, RepeatedErrorStatusIsLoggedOnceAnd404ReportsNone) {
    json lobby = {{"status", 200}, {"body", {{"phase", "Lobby"}}}};
    json unavailable = {{"status", 503}, {"body", ""}};
    json not_found = {{"status", 404}, {"body", {{"message", "No gameflow session"}}}};
    fake.script(
        "GET", "/lol-gameflow/v1/session",
        {lobby, unavailable, unavailable, unavailable, unavailable, unavailable, lobby, unavailable, not_found});
    auto svc = make_service();
    svc->joined_by_code = true;
    connect(*svc);
    ASSERT_TRUE(eventually([&] { return svc->phase.load() == GameflowPhase::None; }));
    EXPECT_TRUE(svc->connected.load());  // an answer, even a 404, is not a lost client
    svc->stop();

    EXPECT_EQ(log.count("[Yonu] gameflow HTTP 503 \xE2\x80\x94 mantendo fase Lobby"), 2);
    EXPECT_FALSE(svc->joined_by_code.load());
    auto seen = seen_phases();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, GameflowPhase::None);
    EXPECT_TRUE(seen[1].second.is_null());
}

TEST_F(LcuServiceTest, UnparsableAndUnknownPhases) {
    json lobby = {{"status", 200}, {"body", {{"phase", "Lobby"}}}};
    fake.script("GET", "/lol-gameflow/v1/session",
                {lobby,
                 {{"status", 200}, {"body", "{not json"}},
                 {{"status", 200}, {"body", {{"phase", 7}}}},
                 {{"status", 200}, {"body", {{"phase", "TerminatedInError"}}}}});
    auto svc = make_service();
    connect(*svc);
    ASSERT_TRUE(eventually([&] { return svc->phase.load() == GameflowPhase::Unknown; }));
    ASSERT_TRUE(eventually([&] { return fake.requests("GET", "/lol-gameflow/v1/session").size() >= 8; }));
    svc->stop();
    EXPECT_EQ(log.count_containing("[Yonu] Erro ao parsear gameflow JSON: "), 2);
    EXPECT_EQ(log.count("[Yonu] Gameflow: Lobby -> Unknown"), 1);
    EXPECT_EQ(seen_phases().size(), 2u);
}

// A gameflow document nested far past the limit is refused before it is
// built (the phase callback copies the document); the next one is read.
TEST_F(LcuServiceTest, DeeplyNestedGameflowIsRefusedAndTheNextIsRead) {
    std::string const deep =
        R"({"phase":"Lobby","gameData":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    fake.script("GET", "/lol-gameflow/v1/session",
                {{{"status", 200}, {"body", {{"phase", "Lobby"}}}},
                 {{"status", 200}, {"body", deep}},
                 {{"status", 200}, {"body", {{"phase", "ChampSelect"}}}}});
    auto svc = make_service();
    connect(*svc);
    ASSERT_TRUE(eventually([&] { return svc->phase.load() == GameflowPhase::ChampSelect; }));
    svc->stop();
    EXPECT_EQ(log.count_containing("JSON refused: nesting deeper than 64 levels"), 1);
}

// 6 MiB of "[{},{},...]", well within the bytes the League client's replies
// may take, holds four million values: refused from the scan of its text,
// before any is built, and the next reply is read.
TEST_F(LcuServiceTest, AWideReplyIsRefusedBeforeAnyValueIsBuilt) {
    std::string wide = R"({"phase":"Lobby","gameData":[)";
    while (wide.size() < (std::size_t{6} << 20)) wide += "{},";
    wide += "{}]}";
    fake.script("GET", "/lol-gameflow/v1/session",
                {{{"status", 200}, {"body", {{"phase", "Lobby"}}}},
                 {{"status", 200}, {"body", wide}},
                 {{"status", 200}, {"body", {{"phase", "ChampSelect"}}}}});
    auto svc = make_service();
    connect(*svc);
    bool const read_on = eventually([&] { return svc->phase.load() == GameflowPhase::ChampSelect; });
    std::string said;
    for (auto const& l : log.lines()) said += l + "\n";
    ASSERT_TRUE(read_on) << said;
    svc->stop();
    EXPECT_EQ(log.count_containing("JSON refused: more than 1500000 values"), 1);
}

TEST_F(LcuServiceTest, LostClientIsFoundAgainOnANewPortWithoutRestartingTheService) {
    auto svc = make_service();
    std::atomic<int> disconnects{0};
    svc->set_disconnect_callback([&] { ++disconnects; });
    connect(*svc);
    int old_port = fake.port();

    // While the old process winds down it may still be listed and found,
    // each time losing its API again; once it is gone the link stays down.
    fake.stop();
    ASSERT_TRUE(eventually([&] { return disconnects.load() >= 1 && !svc->connected.load(); })) << log.all();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(svc->connected.load());
    int lost = disconnects.load();
    EXPECT_EQ(svc->phase.load(), GameflowPhase::None);
    EXPECT_EQ(svc->lcu_port(), "");
    EXPECT_EQ(svc->summoner_name(), "");
    EXPECT_EQ(svc->lcu_get("/lol-lobby/v2/lobby").status, 0);

    FakeClientProcess::Options again;
    again.password = "second-pw-77";
    ASSERT_TRUE(fake.start(again));
    ASSERT_NE(fake.port(), old_port);
    ASSERT_TRUE(eventually([&] { return svc->connected.load() && svc->phase.load() == GameflowPhase::Lobby; }));
    EXPECT_EQ(svc->lcu_port(), std::to_string(fake.port()));
    EXPECT_EQ(svc->lcu_token(), "second-pw-77");
    EXPECT_TRUE(svc->get_lobby().is_object());
    svc.reset();

    EXPECT_EQ(log.count("[Yonu] League Client desconectado."), lost);
    EXPECT_EQ(log.count("[Yonu] League Client detectado!"), lost + 1);
    EXPECT_EQ(disconnects.load(), lost);
}

TEST_F(LcuServiceTest, LockfileFallbackWhenTheCommandLineCannotBeRead) {
    TempDir install;
    FakeClientProcess guarded;
    FakeClientProcess::Options opts;
    opts.credentials_in_flags = false;
    opts.install_dir = install.path();
    opts.password = "lockfile-pw-9";
    ASSERT_TRUE(guarded.start(opts));
    FakeClientProcess* mine[1] = {&guarded};

    // The client runs with higher rights: its command line cannot be read.
    LcuProcessProbe probe = probe_for(mine, 1);
    probe.command_line = [](uint32_t, CommandLineError* error) {
        if (error) *error = CommandLineError::OpenFailed;
        return std::wstring();
    };
    auto svc = make_service(probe);
    std::mutex m;
    std::vector<bool> elevation;
    svc->set_elevation_callback([&](bool v) {
        std::lock_guard<std::mutex> lock(m);
        elevation.push_back(v);
    });
    svc->start([](GameflowPhase, json const&) {});
    ASSERT_TRUE(eventually([&] { return svc->needs_elevation.load(); }));
    ASSERT_TRUE(eventually([&] { return log.count("[Yonu] LCU: lockfile não encontrado ou inválido.") >= 3; }));
    EXPECT_FALSE(svc->connected.load());

    {
        std::ofstream out(install.path() + "/lockfile", std::ios::binary);
        out << "LeagueClient:" << guarded.pid() << ":" << guarded.port() << ":" << guarded.password() << ":https";
    }
    ASSERT_TRUE(eventually([&] { return svc->connected.load() && svc->phase.load() == GameflowPhase::Lobby; }));
    svc->stop();
    EXPECT_FALSE(svc->needs_elevation.load());
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(elevation, (std::vector<bool>{true, false}));
    }
    EXPECT_GE(log.count("[Yonu] LCU: OpenProcess falhou (ACCESS_DENIED?). Caindo pro lockfile."), 3);
    EXPECT_EQ(log.count("[Yonu] LCU: credenciais obtidas via lockfile."), 1);
    EXPECT_EQ(log.all().find("lockfile-pw-9"), std::string::npos);
}

// A link that reads the command line only: a good lockfile never connects
// it, each miss says why on the debugger output, and the player is read
// without asking for the region.
TEST_F(LcuServiceTest, CommandLineOnlyLinkIgnoresTheLockfileAndSkipsTheRegion) {
    std::mutex m;
    std::vector<std::string> debug;
    auto const old_sink = platform::set_debug_output_sink([&](std::string const& line) {
        std::lock_guard<std::mutex> lock(m);
        debug.push_back(line);
    });
    auto const seen = [&](std::string const& line) {
        std::lock_guard<std::mutex> lock(m);
        return std::count(debug.begin(), debug.end(), line) >= 2;
    };
    LcuOptions only_command_line;
    only_command_line.lockfile_fallback = false;
    only_command_line.region_lookup = false;
    only_command_line.join_without_time_limit = true;

    TempDir install;
    FakeClientProcess guarded;
    FakeClientProcess::Options opts;
    opts.credentials_in_flags = false;
    opts.install_dir = install.path();
    ASSERT_TRUE(guarded.start(opts));
    {
        std::ofstream out(install.path() + "/lockfile", std::ios::binary);
        out << "LeagueClient:" << guarded.pid() << ":" << guarded.port() << ":" << guarded.password() << ":https";
    }
    FakeClientProcess* mine[1] = {&guarded};
    for (bool readable : {false, true}) {
        LcuProcessProbe probe = probe_for(mine, 1);
        if (!readable) {
            probe.command_line = [](uint32_t, CommandLineError* error) {
                if (error) *error = CommandLineError::OpenFailed;
                return std::wstring();
            };
        }
        LcuService svc(fast_timing(), probe, only_command_line);
        svc.start([](GameflowPhase, json const&) {});
        std::string const why = readable ? "[Yonu] Token ou porta nao encontrados na linha de comando.\n"
                                         : "[Yonu] Processo encontrado mas nao foi possivel ler a linha de comando.\n";
        EXPECT_TRUE(eventually([&] { return seen(why); })) << why;
        EXPECT_FALSE(svc.connected.load());
        svc.stop();
    }
    EXPECT_TRUE(guarded.requests().empty());
    EXPECT_EQ(log.count("[Yonu] LCU: credenciais obtidas via lockfile."), 0);

    LcuService svc(fast_timing(), probe_for(&clients[0], 1), only_command_line);
    connect(svc);
    ASSERT_TRUE(eventually([&] { return svc.summoner_name() == "Name#BR1"; }));
    svc.stop();
    EXPECT_TRUE(fake.requests("GET", "/riotclient/region-locale").empty());
    EXPECT_EQ(log.count("[Yonu] Platform: BR1"), 0);
    platform::set_debug_output_sink(old_sink);
}

TEST_F(LcuServiceTest, LockfileBesideTheImageWhenTheFlagsLackTheToken) {
    TempDir install;
    FakeClientProcess quiet;
    FakeClientProcess::Options opts;
    opts.credentials_in_flags = false;
    opts.write_lockfile = true;
    opts.install_dir = install.path();
    ASSERT_TRUE(quiet.start(opts));
    FakeClientProcess* mine[1] = {&quiet};
    auto svc = make_service(probe_for(mine, 1));
    std::atomic<int> elevation_calls{0};
    svc->set_elevation_callback([&](bool) { ++elevation_calls; });
    svc->start([](GameflowPhase, json const&) {});
    ASSERT_TRUE(eventually([&] { return svc->connected.load(); }));
    svc->stop();
    EXPECT_EQ(svc->lcu_port(), std::to_string(quiet.port()));
    EXPECT_EQ(log.count("[Yonu] LCU: command line sem token/porta. Tentando lockfile."), 1);
    EXPECT_EQ(log.count("[Yonu] LCU: credenciais obtidas via lockfile."), 1);
    EXPECT_EQ(elevation_calls.load(), 0);
}

TEST_F(LcuServiceTest, LockfileUnderWineIsFoundInThePrefixNotBesideTheLoader) {
    // The client runs under Wine: its executable is Wine's loader in a Unix
    // folder, and its install folder is a Windows path inside the prefix.
    TempDir install;
    std::string prefix = install.path() + "/prefix";
    std::string game_dir = prefix + "/drive_c/Riot Games/League of Legends";
    std::filesystem::create_directories(game_dir);
    std::filesystem::create_directories(prefix + "/dosdevices");
    std::filesystem::create_directory_symlink("../drive_c", prefix + "/dosdevices/c:");
    FakeClientProcess wine;
    FakeClientProcess::Options opts;
    opts.credentials_in_flags = false;
    opts.install_dir = install.path();
    opts.wine_prefix = prefix;
    opts.password = "wine-pw-3";
    ASSERT_TRUE(wine.start(opts));
    {
        std::ofstream out(game_dir + "/lockfile", std::ios::binary);
        out << "LeagueClient:" << wine.pid() << ":" << wine.port() << ":" << wine.password() << ":https";
    }
    FakeClientProcess* mine[1] = {&wine};
    auto svc = make_service(probe_for(mine, 1));
    svc->start([](GameflowPhase, json const&) {});
    ASSERT_TRUE(eventually([&] { return svc->connected.load(); }));
    svc->stop();
    EXPECT_EQ(svc->lcu_port(), std::to_string(wine.port()));
    EXPECT_EQ(log.count("[Yonu] LCU: credenciais obtidas via lockfile."), 1);
}

TEST_F(LcuServiceTest, RefusesPathsThatCouldLeaveTheClientApi) {
    auto svc = make_service();
    connect(*svc);
    fake.clear_requests();
    for (std::string path : {"/../riotclient/kill", "lol-lobby/v2/lobby", "/lol-lobby\r\nX-Evil: 1", "/x@evil.example",
                             "/go?to=http://evil.example"}) {
        HttpResponse r = svc->lcu_post(path, "{}");
        EXPECT_EQ(r.status, 0) << path;
        EXPECT_FALSE(r.ok);
    }
    svc->stop();
    EXPECT_TRUE(fake.requests("POST").empty());
    EXPECT_EQ(log.count_containing("[Yonu] LCU: caminho recusado: "), 5);
}

TEST_F(LcuServiceTest, TournamentCodes) {
    LcuService idle(fast_timing(), probe_for(clients, 1));
    EXPECT_EQ(idle.join_tournament_code("BR04-abc").error, "Cliente da Riot nao detectado");

    auto svc = make_service();
    connect(*svc);
    fake.clear_requests();

    for (std::string bad : {std::string(), std::string(65, 'X'), std::string("AB CD"), std::string("AB#1")}) {
        TournamentJoinResult r = svc->join_tournament_code(bad);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.http_status, 0);
        EXPECT_EQ(r.error, "Codigo invalido");
    }
    EXPECT_TRUE(fake.requests("POST").empty());

    struct Case {
        int status;
        std::string error;
    };
    std::vector<Case> cases = {{403, "Codigo ja utilizado"},
                               {409, "Falha ao entrar (HTTP 409)"},
                               {400, "Codigo invalido ou expirado"},
                               {404, "Codigo nao encontrado"},
                               {500, "Erro no cliente da Riot"}};
    for (auto const& c : cases) {
        fake.script("POST", "/lol-lobby/v1/tournaments/BR04-abc_1/join", {{{"status", c.status}, {"body", "{}"}}});
        TournamentJoinResult r = svc->join_tournament_code("BR04-abc_1");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.http_status, c.status);
        EXPECT_EQ(r.error, c.error);
    }
    EXPECT_FALSE(svc->joined_by_code.load());
    fake.script("POST", "/lol-lobby/v1/tournaments/BR04-abc_1/join", {{{"status", 204}, {"body", ""}}});
    TournamentJoinResult ok = svc->join_tournament_code("BR04-abc_1");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.http_status, 204);
    EXPECT_EQ(ok.error, "");
    EXPECT_TRUE(svc->joined_by_code.load());
    svc->stop();
}

TEST_F(LcuServiceTest, LobbyActionsAndReaders) {
    auto svc = make_service();
    connect(*svc);
    svc->stop();
    fake.clear_requests();

    EXPECT_FALSE(svc->invite_to_lobby(0));
    EXPECT_FALSE(svc->invite_to_lobby(-5));
    EXPECT_FALSE(svc->kick_lobby_member(0));
    EXPECT_FALSE(svc->accept_received_invite(""));
    // Ids that encoding leaves as they are and the transport resolves to
    // another level of the client's paths.
    EXPECT_FALSE(svc->accept_received_invite(".."));
    EXPECT_FALSE(svc->decline_received_invite("."));
    EXPECT_TRUE(svc->resolve_summoner_by_name("\xE2\x80\x8B\xE2\x81\xA7").is_null());
    EXPECT_TRUE(fake.requests().empty());

    fake.script("POST", "/lol-lobby/v2/lobby/invitations", {{{"status", 200}, {"body", "[]"}}});
    EXPECT_TRUE(svc->invite_to_lobby_by_name("  Some Player "));
    auto invites = fake.requests("POST", "/lol-lobby/v2/lobby/invitations");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_EQ(invites[0]["body"], R"([{"toSummonerId":12345}])");

    fake.script("POST", "/lol-lobby/v2/received-invitations/a%2Fb/accept", {{{"status", 204}}});
    EXPECT_TRUE(svc->accept_received_invite("a/b"));
    fake.script("POST", "/lol-lobby/v2/lobby/members/77/revoke-invite", {{{"status", 204}}});
    EXPECT_TRUE(svc->toggle_invite_permission(77, true));
    EXPECT_FALSE(svc->toggle_invite_permission(77, false));  // grant-invite is not scripted: 404
    EXPECT_EQ(fake.requests("POST", "/lol-lobby/v2/lobby/members/77/grant-invite").size(), 1u);

    fake.script("POST", "/lol-lobby/v2/lobby", {{{"status", 200}, {"body", "{}"}}});
    EXPECT_TRUE(svc->create_lobby(420));
    EXPECT_EQ(fake.requests("POST", "/lol-lobby/v2/lobby")[0]["body"], R"({"queueId":420})");
    fake.script("PUT", "/lol-lobby/v2/lobby/members/localMember/position-preferences", {{{"status", 201}}});
    EXPECT_TRUE(svc->set_position_preferences("MIDDLE", "UTILITY"));
    EXPECT_EQ(fake.requests("PUT")[0]["body"], R"({"firstPreference":"MIDDLE","secondPreference":"UTILITY"})");
    EXPECT_FALSE(svc->accept_ready_check());  // 404 from the client

    EXPECT_EQ(svc->get_lobby().value("gameConfig", json::object()).value("queueId", 0), 420);
    EXPECT_TRUE(svc->get_lobby_search_state().is_null());
    fake.script("GET", "/lol-matchmaking/v1/search", {{{"status", 200}, {"body", "not json"}}});
    EXPECT_TRUE(svc->get_matchmaking_search().is_null());
    EXPECT_TRUE(svc->get_rune_pages().is_array());
}

json champ_select_session() {
    std::ifstream in(std::string(YONU_SOURCE_DIR) + "/tests/league/fixtures/champ_select_draft.json");
    return json::parse(in);
}

TEST_F(LcuServiceTest, LockingAChampionClosesThePickAction) {
    json s = champ_select_session();
    s["actions"][0][2]["completed"] = true;  // bans done, the pick is open
    s["actions"][0][3]["completed"] = true;
    fake.set_session(s);
    auto svc = make_service();
    connect(*svc);
    svc->stop();

    EXPECT_EQ(svc->first_uncompleted_pick_action(), 11);
    EXPECT_TRUE(svc->select_champion(157, -1, true));
    EXPECT_EQ(log.count("[Yonu] pick champ=157 action=11 -> lockado!"), 1);
    EXPECT_EQ(fake.requests("PATCH", "/lol-champ-select/v1/session/actions/11")[0]["body"],
              R"({"championId":157,"completed":true})");
    ChampSelectDto dto = convert_session(fake.session());
    EXPECT_EQ(dto.blue.picks[1].cellId, 2);
    EXPECT_FALSE(dto.blue.picks[1].active);
    EXPECT_EQ(dto.currentActionId, 12);
}

TEST_F(LcuServiceTest, AClientThatIgnoresActions) {
    fake.set_session(champ_select_session());
    fake.control("POST", "mode", {{"ignore_actions", true}});
    auto svc = make_service();
    connect(*svc);
    svc->stop();

    EXPECT_FALSE(svc->select_champion(157, 11, true));
    EXPECT_EQ(log.count("[Yonu] pick champ=157 action=11 -> NAO travou"), 1);
    EXPECT_EQ(fake.requests("POST", "/lol-champ-select/v1/session/actions/11/complete")[0]["body"],
              R"({"championId":157})");

    fake.clear_requests();
    EXPECT_TRUE(svc->select_champion(99, 11, false));  // the pick intent still lands
    EXPECT_EQ(log.count("[Yonu] intencao enviada champ=99 action=11 -> cliente guardou 0 (IGNOROU)"), 1);
    EXPECT_EQ(fake.requests("PATCH", "/lol-champ-select/v1/session/my-selection").size(), 2u);
    EXPECT_EQ(svc->intencao_na_celula(), 99);

    EXPECT_FALSE(svc->ban_champion(55, 3));
    EXPECT_EQ(log.count("[Yonu] ban NAO fechou champ=55 action=3 (cliente guardou 0, em aberto)"), 1);
}

TEST_F(LcuServiceTest, BansAndSpells) {
    json s = champ_select_session();
    s["timer"]["phase"] = "PLANNING";
    fake.set_session(s);
    auto svc = make_service();
    connect(*svc);
    svc->stop();
    fake.clear_requests();

    EXPECT_FALSE(svc->ban_champion(55, -1));
    EXPECT_EQ(log.count("[Yonu] ban: ainda é a apresentação, o cliente não fecha ban agora"), 1);
    EXPECT_TRUE(fake.requests("PATCH").empty());
    EXPECT_TRUE(fake.requests("POST").empty());

    s["timer"]["phase"] = "BAN_PICK";
    fake.set_session(s);
    EXPECT_TRUE(svc->ban_champion(55, -1));
    EXPECT_EQ(log.count("[Yonu] Campeao 55 banido!"), 1);
    EXPECT_EQ(log.count("[Yonu] acao ban: minhas acoes: [ban id=3 ativa] [pick id=11]"), 1);

    EXPECT_TRUE(svc->set_summoner_spells(4, 12));
    EXPECT_EQ(fake.requests("PATCH", "/lol-champ-select/v1/session/my-selection").back()["body"],
              R"({"spell1Id":4,"spell2Id":12})");
    fake.script("PATCH", "/lol-champ-select/v1/session/my-selection", {{{"status", 200}, {"body", "{}"}}});
    EXPECT_FALSE(svc->set_summoner_spells(4, 12));
    EXPECT_EQ(log.count("[Yonu] Falha ao trocar feiticos: HTTP 200"), 1);

    // A spectator's session: no action of ours anywhere.
    s.erase("localPlayerCellId");
    fake.set_session(s);
    EXPECT_FALSE(svc->ban_champion(55, -1));
    EXPECT_EQ(log.count("[Yonu] acao ban: sem localPlayerCellId (espectador?)"), 1);

    // A cell that is no number is no cell of ours.
    s["localPlayerCellId"] = "2";
    fake.set_session(s);
    EXPECT_EQ(svc->first_uncompleted_pick_action(), -1);
}

// The client's numbers are taken only when an int holds them as they are: a
// huge float is no cell or action (no undefined cast), and 2^32 + n does not
// wrap to the cell or action n.
TEST_F(LcuServiceTest, SessionNumbersAnIntCannotHoldAreNoneOfOurs) {
    json base = champ_select_session();
    base["actions"][0][2]["completed"] = true;
    base["actions"][0][3]["completed"] = true;
    const int local = base["localPlayerCellId"].get<int>();
    auto svc = make_service();
    connect(*svc);
    svc->stop();
    fake.set_session(base);
    ASSERT_EQ(svc->first_uncompleted_pick_action(), 11);

    const auto pick = [](json& s) -> json& {
        for (auto& group : s["actions"])
            for (auto& action : group)
                if (action["id"] == 11) return action;
        throw std::runtime_error("no pick action 11");
    };
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        int pick_action;
    };
    const std::int64_t wrap = std::int64_t{1} << 32;
    const std::vector<Case> cases = {
        {"cell 2^32 + ours", [&](json& s) { s["localPlayerCellId"] = wrap + local; }, -1},
        {"cell 1e20", [](json& s) { s["localPlayerCellId"] = 1e20; }, -1},
        {"cell 2^40", [](json& s) { s["localPlayerCellId"] = std::int64_t{1} << 40; }, -1},
        {"cell -1", [](json& s) { s["localPlayerCellId"] = -1; }, -1},
        {"cell null", [](json& s) { s["localPlayerCellId"] = nullptr; }, -1},
        {"actor 2^32 + ours", [&](json& s) { pick(s)["actorCellId"] = wrap + local; }, -1},
        {"actor 1e20", [&](json& s) { pick(s)["actorCellId"] = -1e20; }, -1},
        {"action id 2^32 + 11", [&](json& s) { pick(s)["id"] = wrap + 11; }, -1},
        {"action id 1e20", [&](json& s) { pick(s)["id"] = 1e20; }, -1},
        {"action id as text", [&](json& s) { pick(s)["id"] = "11"; }, -1},
        {"cell written 2.0", [&](json& s) { s["localPlayerCellId"] = static_cast<double>(local); }, 11},
    };
    for (const auto& c : cases) {
        json s = base;
        c.change(s);
        fake.set_session(s);
        EXPECT_EQ(svc->first_uncompleted_pick_action(), c.pick_action) << c.what;
    }

    // A pick intent past an int is none: the champion of the cell counts.
    json s = base;
    for (auto& member : s["myTeam"])
        if (member["cellId"] == local) {
            member["championPickIntent"] = 1e20;
            member["championId"] = 99;
        }
    fake.set_session(s);
    EXPECT_EQ(svc->intencao_na_celula(), 99);
    s = base;
    pick(s)["championId"] = wrap + 157;
    fake.set_session(s);
    EXPECT_EQ(svc->champion_in_action(11, nullptr), 0);
}

TEST_F(LcuServiceTest, RunePagesAreCreatedBeforeTheOldOneIsDeleted) {
    auto svc = make_service();
    connect(*svc);
    svc->stop();
    fake.clear_requests();

    json page = {{"name", "Yonu Ahri"},
                 {"primaryStyleId", 8100},
                 {"subStyleId", 8300},
                 {"selectedPerkIds", {8112, 8139, 8138, 8135, 8345, 8347, 5008, 5008, 5002}}};
    EXPECT_TRUE(svc->apply_runes(page));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1]["method"], "POST");
    EXPECT_EQ(reqs[2]["method"], "DELETE");
    EXPECT_EQ(reqs[2]["path"], "/lol-perks/v1/pages/51");
    json created = json::parse(reqs[1]["body"].get<std::string>());
    EXPECT_EQ(created["current"], true);
    EXPECT_EQ(created["primaryStyleId"], 8100);
    EXPECT_EQ(log.count("[Yonu] Runas aplicadas com sucesso!"), 1);

    // A long name refused by the client is tried again shortened.
    fake.control("POST", "mode", {{"max_rune_name", 25}});
    fake.clear_requests();
    page["name"] = "Yonu - Ahri Mid - Electrocute";
    EXPECT_TRUE(svc->apply_runes(page));
    EXPECT_EQ(log.count("[Yonu] Runas: nome longo recusado (HTTP 400), tentando 'Yonu - Ahri Mid'"), 1);
    auto pages = fake.control("GET", "pages");
    bool found = false;
    for (auto const& p : pages) found = found || p.value("name", "") == "Yonu - Ahri Mid";
    EXPECT_TRUE(found) << pages.dump();

    EXPECT_FALSE(svc->apply_runes(json{{"name", "X"}, {"primaryStyleId", 1}}));
    EXPECT_FALSE(
        svc->apply_runes(json{{"name", 5}, {"primaryStyleId", 1}, {"subStyleId", 2}, {"selectedPerkIds", {}}}));
    EXPECT_EQ(log.count_containing("[Yonu] Erro ao processar runas: "), 2);

    EXPECT_FALSE(svc->select_rune_page(0));
    EXPECT_TRUE(svc->select_rune_page(51));
}

std::vector<std::string> method_and_path(std::vector<json> const& reqs) {
    std::vector<std::string> out;
    for (auto const& r : reqs) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
}

TEST_F(LcuServiceTest, WhichRunePageIsReplacedAndWhenCreationFails) {
    auto svc = make_service();
    connect(*svc);
    svc->stop();
    json page = {{"name", "Nova"}, {"primaryStyleId", 8100}, {"subStyleId", 8300}, {"selectedPerkIds", {8112, 8139}}};

    // Only deletable pages with an id count, and only a page this program
    // made is replaced: one of the same name first, then one whose name
    // begins with "Yonu". The player's own pages stay while there is room.
    struct Case {
        char const* what;
        json pages;
        std::vector<std::string> sent;  // after the page list's GET and the creation's POST
    };
    std::vector<Case> cases = {
        {"same name",
         {{{"id", 1}, {"name", "Nova"}, {"isDeletable", false}},
          {{"id", 50}, {"name", "Minha"}, {"isDeletable", true}},
          {{"id", 60}, {"name", "Yonu Velha"}, {"isDeletable", true}},
          {{"id", 70}, {"name", "Nova"}, {"isDeletable", true}}},
         {"DELETE /lol-perks/v1/pages/70"}},
        {"Yonu prefix",
         {{{"id", 1}, {"name", "Yonu fixa"}, {"isDeletable", false}},
          {{"id", 0}, {"name", "Yonu sem id"}, {"isDeletable", true}},
          {{"id", 50}, {"name", "Minha"}, {"isDeletable", true}},
          {{"id", 60}, {"name", "Yonu Velha"}, {"isDeletable", true}}},
         {"DELETE /lol-perks/v1/pages/60"}},
        {"only the player's pages, room for one more",
         {{{"id", 1}, {"name", "Padrao"}},
          {{"id", 50}, {"name", "Minha"}, {"isDeletable", true}},
          {{"id", 60}, {"name", "Outra"}, {"isDeletable", true}}},
         {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fake.control("POST", "pages", c.pages);
        fake.clear_requests();
        EXPECT_TRUE(svc->apply_runes(page));
        std::vector<std::string> expected{"GET /lol-perks/v1/pages", "POST /lol-perks/v1/pages"};
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(method_and_path(fake.requests()), expected);
    }
    auto names = [&] {
        std::vector<std::string> out;
        for (auto const& p : fake.control("GET", "pages")) out.push_back(p.value("name", ""));
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"Padrao", "Minha", "Outra", "Nova"}));

    // A full list: a page this program made makes room, the player's stay.
    fake.control("POST", "mode", {{"max_pages", 2}});
    fake.control("POST", "pages",
                 json::array({{{"id", 50}, {"name", "Minha"}, {"isDeletable", true}},
                              {{"id", 60}, {"name", "Yonu Velha"}, {"isDeletable", true}}}));
    fake.clear_requests();
    EXPECT_TRUE(svc->apply_runes(page));
    EXPECT_EQ(method_and_path(fake.requests()),
              (std::vector<std::string>{"GET /lol-perks/v1/pages", "POST /lol-perks/v1/pages",
                                        "DELETE /lol-perks/v1/pages/60", "POST /lol-perks/v1/pages"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"Minha", "Nova"}));

    // A full list of the player's own pages: the client's refusal makes the
    // oldest of them give way.
    fake.control("POST", "pages",
                 json::array({{{"id", 50}, {"name", "Minha"}, {"isDeletable", true}, {"lastModifiedTime", 300}},
                              {{"id", 40}, {"name", "Antiga"}, {"isDeletable", true}, {"lastModifiedTime", 100}}}));
    fake.clear_requests();
    EXPECT_TRUE(svc->apply_runes(page));
    EXPECT_EQ(method_and_path(fake.requests()),
              (std::vector<std::string>{"GET /lol-perks/v1/pages", "POST /lol-perks/v1/pages",
                                        "DELETE /lol-perks/v1/pages/40", "POST /lol-perks/v1/pages"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"Minha", "Nova"}));
    fake.control("POST", "mode", {{"max_pages", 0}});

    // A creation that fails for another reason deletes none of the player's
    // pages (the refusals of each kind are in RuneRefusalsOfEachKind...).
    fake.control("POST", "pages", json::array({{{"id", 50}, {"name", "Minha"}, {"isDeletable", true}}}));
    fake.script("POST", "/lol-perks/v1/pages", {{{"status", 500}, {"body", "{}"}}});
    fake.clear_requests();
    EXPECT_FALSE(svc->apply_runes(page));
    EXPECT_EQ(method_and_path(fake.requests()),
              (std::vector<std::string>{"GET /lol-perks/v1/pages", "POST /lol-perks/v1/pages"}));

    // Nothing to replace, and a 25-byte name is not shortened: one refusal
    // is the end, and no page is lost.
    fake.control("POST", "pages", json::array({{{"id", 1}, {"name", "Padrao"}, {"isDeletable", false}}}));
    fake.script("POST", "/lol-perks/v1/pages", {{{"status", 400}, {"body", "{}"}}});
    fake.clear_requests();
    page["name"] = "Yonu - Ahri - Electrocute";
    ASSERT_EQ(page["name"].get<std::string>().size(), 25u);
    EXPECT_FALSE(svc->apply_runes(page));
    EXPECT_EQ(method_and_path(fake.requests()),
              (std::vector<std::string>{"GET /lol-perks/v1/pages", "POST /lol-perks/v1/pages"}));
    EXPECT_EQ(log.count("[Yonu] Falha ao aplicar runas: HTTP 400"), 1);
    EXPECT_EQ(log.count_containing("nome longo"), 0);
}

// "Apply runes" under the client's refusals: a page is deleted only when the
// client says the list is full (the program's own page first, else the
// player's oldest), a page deleted for a page refused after all comes back
// with every member it had but its id, and every refusal is logged.
TEST_F(LcuServiceTest, RuneRefusalsOfEachKindNeverLoseAPage) {
    auto svc = make_service();
    connect(*svc);
    svc->stop();
    json const page = {{"name", "Nova"}, {"primaryStyleId", 8100}, {"subStyleId", 8300}, {"selectedPerkIds", {8112}}};
    json const mine = {{"id", 50},
                       {"name", "Minha"},
                       {"isDeletable", true},
                       {"current", true},
                       {"order", 0},
                       {"isActive", true},
                       {"lastModifiedTime", 100},
                       {"primaryStyleId", 8000},
                       {"subStyleId", 8200},
                       {"selectedPerkIds", {8005, 9111}}};
    json const own = {
        {"id", 60},           {"name", "Yonu Velha"},      {"isDeletable", true}, {"primaryStyleId", 8100},
        {"subStyleId", 8300}, {"selectedPerkIds", {8112}}, {"order", 1}};
    auto reply = [](int status, std::string const& body) { return json{{"status", status}, {"body", body}}; };
    json const full = reply(400, R"({"errorCode":"RPC_ERROR","httpStatus":400,"message":"Max pages reached"})");
    json const full_code = reply(400, R"({"errorCode":"MAX_PAGES_REACHED"})");
    json const bad_perks = reply(400, R"({"message":"Invalid perk selection"})");
    json const created = reply(200, R"({"id":99})");
    struct Case {
        char const* what;
        json pages;
        json replies;  // to the POSTs, in order
        bool applied;
        std::vector<std::string> sent;  // after the list's GET and the first POST
        int restored_from = -1;         // index in `pages` of the page whose copy the last POST is
    };
    std::vector<Case> const cases = {
        {"content refused (400)", json::array({mine}), json::array({bad_perks}), false, {}},
        {"forbidden (403)", json::array({mine}), json::array({reply(403, "{}")}), false, {}},
        {"not found (404)", json::array({mine}), json::array({reply(404, "")}), false, {}},
        {"unprocessable (422)", json::array({mine, own}), json::array({reply(422, R"({"message":"bad"})")}), false, {}},
        {"too many requests (429)", json::array({mine}), json::array({reply(429, "{}")}), false, {}},
        {"full, then room",
         json::array({mine}),
         {full, created},
         true,
         {"DELETE /lol-perks/v1/pages/50", "POST /lol-perks/v1/pages"}},
        {"full by its code, the program's page makes room",
         json::array({mine, own}),
         {full_code, created},
         true,
         {"DELETE /lol-perks/v1/pages/60", "POST /lol-perks/v1/pages"}},
        {"full, then refused for its content: the player's page comes back",
         json::array({mine}),
         {full, bad_perks, created},
         false,
         {"DELETE /lol-perks/v1/pages/50", "POST /lol-perks/v1/pages", "POST /lol-perks/v1/pages"},
         0},
        {"full, then refused: the program's page comes back",
         json::array({mine, own}),
         {full, reply(422, "{}"), created},
         false,
         {"DELETE /lol-perks/v1/pages/60", "POST /lol-perks/v1/pages", "POST /lol-perks/v1/pages"},
         1},
        {"full, refused, and the page not taken back",
         json::array({mine}),
         {full, bad_perks, reply(500, "{}")},
         false,
         {"DELETE /lol-perks/v1/pages/50", "POST /lol-perks/v1/pages", "POST /lol-perks/v1/pages"},
         0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fake.control("POST", "pages", c.pages);
        fake.script("POST", "/lol-perks/v1/pages", c.replies);
        fake.clear_requests();
        int const refusals = log.count_containing("[Yonu] Runas: ");
        EXPECT_EQ(svc->apply_runes(page), c.applied);
        auto const sent = fake.requests();
        std::vector<std::string> expected{"GET /lol-perks/v1/pages", "POST /lol-perks/v1/pages"};
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(method_and_path(sent), expected);
        if (c.restored_from >= 0) {
            json whole = c.pages[c.restored_from];
            whole.erase("id");
            EXPECT_EQ(json::parse(sent.back()["body"].get<std::string>()), whole);
        }
        // Every refusal is in the log, with the client's words.
        int refused = 0;
        for (auto const& r : c.replies) refused += r["status"].get<int>() >= 400 ? 1 : 0;
        EXPECT_EQ(log.count_containing("[Yonu] Runas: ") - refusals, refused + (c.restored_from >= 0 ? 1 : 0))
            << c.what;
    }
    EXPECT_GE(log.count_containing("[Yonu] Runas: pagina do jogador NAO restaurada, era: {"), 1);
    EXPECT_GE(log.count_containing("Invalid perk selection"), 1);
}

TEST_F(LcuServiceTest, RankedAndPostGameReaders) {
    auto svc = make_service();
    connect(*svc);
    svc->stop();
    fake.clear_requests();

    EXPECT_FALSE(svc->get_ranked_snapshot("ranked_solo_5x5").ranked);
    EXPECT_TRUE(fake.requests().empty());

    auto solo = svc->get_ranked_snapshot("RANKED_SOLO_5x5");
    EXPECT_TRUE(solo.ranked);
    EXPECT_EQ(solo.tier, "GOLD");
    EXPECT_EQ(solo.division, "II");
    EXPECT_EQ(solo.league_points, 45);
    auto flex = svc->get_ranked_snapshot("RANKED_FLEX_SR");
    EXPECT_FALSE(flex.ranked);
    EXPECT_EQ(flex.tier, "NONE");
    EXPECT_EQ(svc->get_ranked_snapshot("RANKED_PREMADE_5x5").queue_type, "");

    svc->log_ranked_queues("pre");
    EXPECT_EQ(log.count("[LCU] ranked queues (pre): RANKED_SOLO_5x5=GOLD/II/45lp 10W-8L; "
                        "RANKED_FLEX_SR=NONE/NA/0lp 0W-0L; ?=IRON/IV/0lp 0W-0L;"),
              1);

    auto summary = svc->get_local_post_game_summary("BR1_754", "puuid-local");
    EXPECT_TRUE(summary.valid);
    EXPECT_EQ(summary.result, "win");
    EXPECT_EQ(summary.champion_name, "Ahri");
    EXPECT_EQ(summary.mvp_champion, "LeeSin");
    EXPECT_EQ(summary.runner_up_champion, "Ahri");
    EXPECT_FALSE(summary.mvp_is_me);
    EXPECT_EQ(log.count_containing("[LCU] eog-stats-block status=200 ok=1 bodyLen="), 1);

    EXPECT_FALSE(svc->get_local_post_game_summary("x", "someone-else").valid);

    fake.script(
        "GET", "/lol-ranked/v1/current-ranked-stats",
        {{{"status", 200},
          {"body",
           {{"queues",
             {{{"queueType", "RANKED_SOLO_5x5"}, {"tier", "GOLD"}, {"division", "I"}, {"leaguePoints", nullptr}}}}}}}});
    auto partial = svc->get_ranked_snapshot("RANKED_SOLO_5x5");
    EXPECT_EQ(partial.tier, "GOLD");
    EXPECT_EQ(partial.division, "I");
    EXPECT_EQ(partial.league_points, 0);
    EXPECT_FALSE(partial.ranked);
}

TEST_F(LcuServiceTest, AThreadStuckInARequestIsLetGoWithoutTouchingTheDestroyedService) {
    LcuTiming t = fast_timing();
    t.stop_wait = milliseconds(50);
    t.destructor_wait = milliseconds(50);
    auto svc = std::make_unique<LcuService>(t, probe_for(clients, 1));
    std::atomic<int> phase_calls{0};
    fake.script("GET", "/lol-gameflow/v1/session",
                {{{"status", 200}, {"body", {{"phase", "ChampSelect"}}}, {"delay_ms", 1500}}});
    svc->start([&](GameflowPhase, json const&) { ++phase_calls; });
    ASSERT_TRUE(eventually([&] { return fake.requests("GET", "/lol-gameflow/v1/session").size() == 1; }));
    svc->stop();
    EXPECT_EQ(log.count("[Yonu] LCU: polling thread presa num request; soltando (detach)."), 1);
    svc.reset();
    EXPECT_EQ(log.count("[Yonu] LCU: polling thread ainda presa no destrutor."), 1);
    // The late answer arrives after the service is gone: the thread ends on
    // its own without reporting anything.
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_EQ(phase_calls.load(), 0);
}

TEST_F(LcuServiceTest, APortThatIsNotANumberIsNeverUsed) {
    TempDir install;
    LcuProcessProbe probe;
    probe.find_processes = [](std::wstring const&) {
        return std::vector<ProcessInfo>{ProcessInfo{999999, L"LeagueClientUx.exe"}};
    };
    probe.command_line = [](uint32_t, CommandLineError* error) {
        if (error) *error = CommandLineError::None;
        return std::wstring(L"LeagueClientUx.exe --app-port=443@evil.example/ --remoting-auth-token=abc");
    };
    std::string image = install.path() + "/LeagueClientUx.exe";
    probe.image_path = [image](uint32_t) { return std::wstring(image.begin(), image.end()); };
    {
        std::ofstream out(install.path() + "/lockfile", std::ios::binary);
        out << "LeagueClient:1:80#evil:pw:https";
    }
    LcuService svc(fast_timing(), probe);
    svc.start([](GameflowPhase, json const&) {});
    ASSERT_TRUE(eventually([&] { return log.count("[Yonu] LCU: lockfile não encontrado ou inválido.") >= 2; }));
    svc.stop();
    EXPECT_FALSE(svc.connected.load());
    EXPECT_EQ(svc.lcu_port(), "");
    EXPECT_EQ(log.count("[Yonu] LCU: command line sem token/porta. Tentando lockfile."),
              log.count("[Yonu] LCU: lockfile não encontrado ou inválido."));
}

int open_sockets() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        char target[256];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0) ++n;
    }
    closedir(d);
    return n;
}

TEST_F(LcuServiceTest, AThousandPollsLeaveNoConnectionOpen) {
    LcuTiming t = fast_timing();
    t.gameflow_period = milliseconds(0);
    LcuService svc(t, probe_for(clients, 1));
    int before = open_sockets();
    svc.start([](GameflowPhase, json const&) {});
    int peak = 0;
    bool done = false;
    for (int i = 0; i < 1200 && !done; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        peak = std::max(peak, open_sockets());
        done = fake.requests("GET", "/lol-gameflow/v1/session").size() >= 1000;
    }
    ASSERT_TRUE(done);
    svc.stop();
    int after = open_sockets();
    EXPECT_LE(after, before + 1) << "before " << before << " after " << after;
    EXPECT_LE(peak, before + 4);
}

}  // namespace
}  // namespace yonu
