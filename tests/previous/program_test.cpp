// yonu-previous end to end under the test display: the fake League client
// (credentials in its flags, or only in its lockfile, or playing a draft),
// the fake service and the real recorder engine; its standard error is
// captured.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "league/fake_client_process.h"
#include "league_client/champ_select_sessions.h"
#include "platform/child_process.h"
#include "service/fake_service.h"
#include "service/fake_service_previous.h"
#include "util/own_namespaces.h"
#include "util/tool_output.h"

namespace yonu::previous {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads a child's standard error on a thread of its own, so the pipe never fills.
class StderrReader {
public:
    explicit StderrReader(platform::ChildProcess& p) : p_(p), thread_([this] { run(); }) {}
    ~StderrReader() {
        stop_ = true;
        thread_.join();
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool wait_for(std::string const& needle, std::chrono::seconds bound) {
        auto const deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

private:
    void run() {
        while (!stop_) {
            std::string chunk;
            auto const r = p_.read_stderr(chunk, 100ms);
            if (!chunk.empty()) {
                std::lock_guard lock(mutex_);
                text_ += chunk;
            }
            if (r == platform::PipeRead::Eof || r == platform::PipeRead::Error) break;
        }
    }
    platform::ChildProcess& p_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

class PreviousProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display";
        // Not named by our PID: in a PID namespace of its own every run has
        // the same one.
        std::string folder = (fs::temp_directory_path() / "yonu-previous-XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        dir_ = folder;
        fs::create_directories(dir_ / "data" / "yonu");
        log_ = (dir_ / "debug.log").string();
        ASSERT_TRUE(svc_.start());
        svc_.server().on("POST", "/api/esports/events", peers::Reply::json("{}"));
        svc_.server().on("GET", "/home", peers::Reply::text("<html><body>home</body></html>"));
        svc_.server().set_fallback(peers::Reply::text("<html><body>page</body></html>"));
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "debug log:\n" << log_text();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    platform::SpawnOptions program(std::string const& name) {
        platform::SpawnOptions o;
        o.argv = {std::string(YONU_BIN_DIR) + "/" + name};
        o.stdin_mode = platform::StreamMode::Null;
        o.stdout_mode = platform::StreamMode::Null;
        o.stderr_mode = platform::StreamMode::Pipe;
        o.env = {{"XDG_DATA_HOME", (dir_ / "data").string()},
                 {"YONU_DEBUG_LOG", log_},
                 {"YONU_WEB_ORIGIN", svc_.web_origin()},
                 {"YONU_API_BASE", svc_.api_base()},
                 {"YONU_STORAGE_ORIGIN", "http://127.0.0.1:1"},
                 {"YONU_CA_FILE", svc_.ca_file()},
                 {"ASAN_OPTIONS", "detect_leaks=0"}};
        return o;
    }
    std::string log_text() const {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool wait_log(std::string const& text, std::chrono::seconds bound) const {
        auto const deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log_text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    static std::string run(std::vector<std::string> argv) { return yonu::test::tool_output(std::move(argv)); }
    template <class Done>
    static bool wait_until(Done const& done, std::chrono::seconds bound) {
        auto const deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return done();
    }
    static std::string visible_host() {
        std::string const out = run({"xdotool", "search", "--onlyvisible", "--class", "^Yonu$"});
        return out.substr(0, out.find('\n'));
    }
    static std::string wait_visible_host() {
        std::string host;
        for (int i = 0; i < 100 && host.empty(); ++i) {
            host = visible_host();
            if (host.empty()) std::this_thread::sleep_for(100ms);
        }
        return host;
    }

    fs::path dir_;
    std::string log_;
    peers::FakeService svc_;
    peers::PreviousRoutes routes_{svc_.server()};
};

// A data folder it cannot open (a file stands where its parent should be):
// the program exits 1 and says why on the terminal, as well as in its log.
TEST_F(PreviousProgramTest, AnUnusableDataFolderIsNamedWithItsCauseOnStandardError) {
    fs::path const not_a_folder = dir_ / "not-a-folder";
    std::ofstream(not_a_folder) << "a file where the data folder's parent should be";
    auto o = program("yonu-previous");
    for (auto& [name, value] : o.env)
        if (name == "XDG_DATA_HOME") value = not_a_folder.string();
    platform::ChildProcess p;
    ASSERT_TRUE(p.start(o));
    std::string err;
    while (p.read_stderr(err, 30s) == platform::PipeRead::Data) {}
    auto const code = p.wait_for(60s);
    if (!code) p.kill();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_NE(err.find("Yonu - Erro: Nao foi possivel abrir a pasta de dados: " + (not_a_folder / "yonu").string() +
                       "\nCausa: "),
              std::string::npos)
        << err;
}

// The program takes the first League client it finds in /proc, and other
// tests start fake ones at any moment: these bodies run in a PID namespace
// of their own (see run_in_own_processes), where only their own processes
// exist.
using DISABLED_PreviousProgramInItsOwnProcesses = PreviousProgramTest;

TEST_F(DISABLED_PreviousProgramInItsOwnProcesses, StartsLinksTheAccountAndSharesTheInstanceWithTheDesktop) {
    testing::FakeClientProcess client;
    ASSERT_TRUE(client.start());
    std::ofstream(dir_ / "data" / "yonu" / "config.json") << R"({"authToken":"tok-p","coach":{"enabled":true}})";

    platform::ChildProcess first;
    ASSERT_TRUE(first.start(program("yonu-previous")));
    StderrReader err(first);
    ASSERT_TRUE(wait_log("[Yonu] Recorder initialized with OBS.", 60s));
    ASSERT_TRUE(wait_log("[Yonu] Browser window created: " + svc_.web_origin() + "/home?source=desktop", 60s));
    EXPECT_NE(log_text().find("[Yonu] Uploader created."), std::string::npos);

    // The client's phase change links the Riot ID it reports.
    ASSERT_TRUE(wait_log("[Yonu] Conta Riot vinculada: Name#BR1", 60s));
    auto const links = routes_.link_bodies();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0], nlohmann::json({{"gameName", "Name"}, {"tagLine", "BR1"}}));
    EXPECT_EQ(routes_.link_requests()[0].header("Authorization"), "Bearer tok-p");
    EXPECT_TRUE(client.requests("GET", "/riotclient/region-locale").empty());

    std::string const host = wait_visible_host();
    ASSERT_FALSE(host.empty());

    // A second earlier build leaves at once.
    platform::ChildProcess second;
    ASSERT_TRUE(second.start(program("yonu-previous")));
    StderrReader second_err(second);
    auto const code = second.wait_for(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_NE(log_text().find("[PID " + std::to_string(second.pid()) +
                              "] [Yonu] Another instance is already running. Exiting."),
              std::string::npos);

    // The desktop program started second brings this window forward and leaves.
    run({"xdotool", "windowunmap", "--sync", host});
    EXPECT_TRUE(visible_host().empty());
    platform::ChildProcess desktop;
    ASSERT_TRUE(desktop.start(program("yonu")));
    StderrReader desktop_err(desktop);
    auto const desktop_code = desktop.wait_for(60s);
    ASSERT_TRUE(desktop_code.has_value());
    EXPECT_EQ(*desktop_code, 0);
    EXPECT_EQ(wait_visible_host(), host);

    first.terminate();
    auto const first_code = first.wait_for(60s);
    ASSERT_TRUE(first_code.has_value());
    EXPECT_EQ(*first_code, 0);
    EXPECT_TRUE(err.wait_for("[Yonu] Encerrando...\n", 5s)) << err.text();
    EXPECT_TRUE(err.wait_for("[Yonu] Encerrado.\n", 5s)) << err.text();
    // The desktop's keys survived the earlier build.
    std::ifstream in(dir_ / "data" / "yonu" / "config.json");
    nlohmann::json const config = nlohmann::json::parse(in, nullptr, false);
    EXPECT_EQ(config.value("coach", nlohmann::json()), nlohmann::json({{"enabled", true}}));
}

TEST_F(DISABLED_PreviousProgramInItsOwnProcesses, AClientWithItsCredentialsOnlyInTheLockfileIsNotUsed) {
    testing::FakeClientProcess client;
    testing::FakeClientProcess::Options options;
    options.credentials_in_flags = false;
    options.write_lockfile = true;
    options.install_dir = (dir_ / "client").string();
    fs::create_directories(options.install_dir);
    ASSERT_TRUE(client.start(options));

    platform::ChildProcess p;
    ASSERT_TRUE(p.start(program("yonu-previous")));
    StderrReader err(p);
    EXPECT_TRUE(err.wait_for("[Yonu] Token ou porta nao encontrados na linha de comando.\n", 60s)) << err.text();
    EXPECT_TRUE(client.requests("GET", "/lol-gameflow/v1/session").empty());
    p.terminate();
    auto const code = p.wait_for(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

TEST_F(DISABLED_PreviousProgramInItsOwnProcesses, EachEventOfTheDraftReachesTheServiceOnce) {
    using json = nlohmann::json;
    std::ofstream(dir_ / "data" / "yonu" / "config.json") << R"({"authToken":"tok-d"})";
    svc_.script_should_stream({peers::Reply::json(R"({"stream":true,"matchId":"m-draft"})")});
    svc_.server().on("GET", "/champ-select", peers::Reply::text("<html><body>champ select</body></html>"));
    auto const draft = peers::draft_timeline(9001, 420);
    auto const gameflow = [](char const* phase) {
        return json::array({{{"status", 200}, {"body", {{"phase", phase}, {"gameData", {{"queue", {{"id", 420}}}}}}}}});
    };

    // The client is in champ select already when the program starts.
    testing::FakeClientProcess client;
    ASSERT_TRUE(client.start());
    client.script("GET", "/lol-gameflow/v1/session", gameflow("ChampSelect"));
    client.control("POST", "script", peers::champ_select_script({draft[0]}));

    platform::ChildProcess p;
    ASSERT_TRUE(p.start(program("yonu-previous")));
    StderrReader err(p);
    std::string const champ_page = svc_.web_origin() + "/champ-select?source=desktop";
    ASSERT_TRUE(wait_log("[Yonu] Pagina carregada. Status: 200 URL: " + champ_page, 120s));
    ASSERT_TRUE(wait_log("[Yonu] EsportsReporter ready:m-draft", 120s));

    // Each step of the draft is served until the poller has surely seen it.
    auto const served = [&] { return client.requests("GET", "/lol-champ-select/v1/session").size(); };
    for (std::size_t i = 1; i < draft.size(); ++i) {
        client.control("POST", "script", peers::champ_select_script({draft[i]}));
        std::size_t const before = served();
        ASSERT_TRUE(wait_until([&] { return served() >= before + 2; }, 60s)) << "step " << i;
    }
    client.script("GET", "/lol-gameflow/v1/session", gameflow("Lobby"));
    ASSERT_TRUE(wait_log("[Yonu] Gameflow: ChampSelect -> Lobby", 60s));

    // What the draft is worth: the full report of the first session seen
    // while reporting, then what each step changed.
    std::vector<std::string> const expected = {
        "session.start",           "phase.change BAN_PICK",   "subphase.change 1",     "timer.update",
        "ban.hover blue 64",       "ban.completed blue 64",   "ban.completed red 55",  "hover.changed blue 157",
        "subphase.change 3",       "pick.completed blue 157", "hover.changed red 238", "subphase.change 4",
        "pick.completed blue 121", "pick.completed red 238",
    };
    auto const key = [](json const& e) {
        std::string const type = e.value("type", "");
        json const data = e.value("data", json::object());
        std::string k = type;
        if (type == "phase.change") k += " " + data.value("phase", "");
        if (type == "subphase.change") k += " " + std::to_string(data.value("actionId", -1));
        if (type.find("hover") != std::string::npos || type.find("completed") != std::string::npos)
            k += " " + data.value("side", "") + " " + std::to_string(data.value("championId", -1));
        return k;
    };
    ASSERT_TRUE(wait_until([&] { return svc_.esports_events().size() >= expected.size(); }, 60s))
        << json(svc_.esports_events()).dump(1);

    p.terminate();
    auto const code = p.wait_for(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(err.wait_for("[Yonu] Encerrado.\n", 5s)) << err.text();

    // Counted per event once the program is gone: none twice, none missing.
    std::map<std::string, int> posted;
    std::map<std::string, int> wanted;
    for (auto const& e : svc_.esports_events()) {
        ++posted[key(e)];
        EXPECT_EQ(e.value("matchId", ""), "m-draft");
        EXPECT_EQ(e.value("lcuSessionId", ""), "9001");
    }
    for (auto const& k : expected) ++wanted[k];
    EXPECT_EQ(posted, wanted) << json(svc_.esports_events()).dump(1);
    for (auto const& r : svc_.server().requests("POST", "/api/esports/events"))
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-d");
}

// Runs one test above in new user, PID and mount namespaces (unshare), with
// /proc showing only its own processes; the shell in between stays PID 1.
void run_in_own_processes(std::string const& test) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display";
    fs::path const out = fs::temp_directory_path() / ("yonu-previous-" + std::to_string(::getpid()) + ".txt");
    auto const unshare = [&](std::vector<std::string> const& argv) {
        return testing::run_in_own_namespaces(argv, out.string(), std::chrono::seconds(220));
    };
    auto const output = [&] {
        std::ifstream in(out);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    if (unshare({"true"}) != 0) {
        std::string const why = output();
        fs::remove(out);
        GTEST_SKIP() << "no user and PID namespaces here: " << why;
    }
    std::string const inner = "DISABLED_PreviousProgramInItsOwnProcesses." + test;
    int const code = unshare(testing::this_test_program(inner));
    std::string const text = output();
    fs::remove(out);
    EXPECT_EQ(code, 0) << text;
    EXPECT_TRUE(testing::inner_test_passed(text, inner));
}

TEST(PreviousProgram, StartsLinksTheAccountAndSharesTheInstanceWithTheDesktop) {
    run_in_own_processes("StartsLinksTheAccountAndSharesTheInstanceWithTheDesktop");
}
TEST(PreviousProgram, AClientWithItsCredentialsOnlyInTheLockfileIsNotUsed) {
    run_in_own_processes("AClientWithItsCredentialsOnlyInTheLockfileIsNotUsed");
}
TEST(PreviousProgram, EachEventOfTheDraftReachesTheServiceOnce) {
    run_in_own_processes("EachEventOfTheDraftReachesTheServiceOnce");
}

}  // namespace
}  // namespace yonu::previous
