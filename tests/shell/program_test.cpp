// The program itself under the test display: a second start, a start
// without a display, and the quit on SIGTERM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/child_process.h"

namespace yonu {
namespace {

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display";
        dir_ = std::filesystem::temp_directory_path() / ("yonu-program-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "data");
        log_ = (dir_ / "debug.log").string();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    platform::SpawnOptions yonu(std::vector<std::pair<std::string, std::string>> extra = {}) {
        platform::SpawnOptions o;
        o.argv = {std::string(YONU_BIN_DIR) + "/yonu"};
        o.stdin_mode = platform::StreamMode::Null;
        o.stdout_mode = platform::StreamMode::Null;
        o.stderr_mode = platform::StreamMode::Pipe;
        o.env = {{"XDG_DATA_HOME", (dir_ / "data").string()},
                 {"YONU_DEBUG_LOG", log_},
                 {"YONU_WEB_ORIGIN", "http://127.0.0.1:1"},
                 {"YONU_STORAGE_ORIGIN", "http://127.0.0.1:1"},
                 {"ASAN_OPTIONS", "detect_leaks=0"}};
        o.env.insert(o.env.end(), extra.begin(), extra.end());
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
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    static std::string run(std::vector<std::string> argv) {
        platform::ChildProcess p;
        platform::SpawnOptions o;
        o.argv = std::move(argv);
        o.search_path = true;
        o.stdout_mode = platform::StreamMode::Pipe;
        o.stderr_mode = platform::StreamMode::Null;
        if (!p.start(o)) return {};
        std::string out;
        while (p.read_stdout(out, std::chrono::seconds(5)) == platform::PipeRead::Data) {}
        p.wait();
        return out;
    }
    static std::string visible_host() {
        std::string const out = run({"xdotool", "search", "--onlyvisible", "--class", "YonuCefHost"});
        return out.substr(0, out.find('\n'));
    }

    std::filesystem::path dir_;
    std::string log_;
};

TEST_F(ProgramTest, ASecondStartRaisesTheFirstAndLeavesAndSigtermEndsTheFirst) {
    platform::ChildProcess first;
    ASSERT_TRUE(first.start(yonu()));
    ASSERT_TRUE(wait_log("[Yonu] All services started. Entering message loop...", std::chrono::seconds(60)));
    std::string host;
    for (int i = 0; i < 100 && host.empty(); ++i) {
        host = visible_host();
        if (host.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(host.empty());
    run({"xdotool", "windowunmap", "--sync", host});
    EXPECT_TRUE(visible_host().empty());

    platform::ChildProcess second;
    ASSERT_TRUE(second.start(yonu()));
    auto const code = second.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    std::string const second_tag = "[PID " + std::to_string(second.pid()) + "] ";
    std::string const text = log_text();
    EXPECT_NE(text.find(second_tag + "[Yonu] Another instance is already running. Exiting."), std::string::npos);
    EXPECT_EQ(text.find(second_tag + "[Yonu] Creating services..."), std::string::npos);
    std::string raised;
    for (int i = 0; i < 50 && raised.empty(); ++i) {
        raised = visible_host();
        if (raised.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(raised, host);

    first.terminate();
    auto const first_code = first.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(first_code.has_value());
    EXPECT_EQ(*first_code, 0);
    EXPECT_NE(log_text().find("[Yonu] Encerrado."), std::string::npos);
}

// The environment and the locale are shared by every thread, and glibc lets
// them change only while nothing else reads them: the program makes its
// changes, inspector switch included, before its first thread starts.
TEST_F(ProgramTest, EnvironmentAndLocaleAreSetBeforeAnyThreadStarts) {
    std::string const guard_log = (dir_ / "env-guard.txt").string();
    platform::ChildProcess p;
    auto options = yonu({{"LD_PRELOAD", YONU_ENV_GUARD_PRELOAD},
                         {"YONU_TEST_ENV_GUARD_LOG", guard_log},
                         {"LC_ALL", "pt_BR.UTF-8"},
                         {"ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0"}});
    options.argv.push_back("--remote-debugging-port=0");
    ASSERT_TRUE(p.start(options));
    ASSERT_TRUE(wait_log("[Yonu] All services started. Entering message loop...", std::chrono::seconds(60)));
    p.terminate();
    auto const code = p.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    std::ifstream in(guard_log);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string const changes = ss.str();
    // The guard saw the program's own changes...
    EXPECT_NE(changes.find("setenv WEBKIT_INSPECTOR_SERVER early ("), std::string::npos) << changes;
    EXPECT_NE(changes.find("setlocale C early ("), std::string::npos) << changes;
    // ...and none once a thread ran.
    EXPECT_EQ(changes.find(" late ("), std::string::npos) << changes;
}

// A config.json whose recordings folder is the home folder (set by hand, or
// by the earlier build): the program starts on its default folder, says
// so, and leaves every file of the home folder where it was.
TEST_F(ProgramTest, AHomeFolderInConfigGivesWayToTheDefaultFolder) {
    namespace fs = std::filesystem;
    fs::path const home = dir_ / "home";
    fs::create_directories(home / "Videos");
    std::ofstream(home / "holidays.mp4") << "holidays";
    std::ofstream(home / "holidays.json") << R"({"version":1,"videoFile":"holidays.mp4","gameId":1})";
    std::ofstream(home / "yonu_20251201_203000.mp4") << "named like ours";
    fs::create_directories(dir_ / "data" / "yonu");
    std::ofstream(dir_ / "data" / "yonu" / "config.json")
        << R"({"recording":{"outputDir":")" << home.string() << R"("}})";
    platform::ChildProcess p;
    ASSERT_TRUE(p.start(yonu({{"HOME", home.string()}})));
    ASSERT_TRUE(wait_log("[Yonu] All services started. Entering message loop...", std::chrono::seconds(60)));
    p.terminate();
    auto const code = p.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value());
    std::string const text = log_text();
    EXPECT_NE(
        text.find("[Yonu] Pasta de gravacoes do config.json recusada (a pasta pessoal ou uma pasta acima dela): " +
                  home.string() + "; usando a pasta padrao " + (dir_ / "data" / "yonu" / "recordings").string()),
        std::string::npos)
        << text;
    EXPECT_TRUE(fs::exists(home / "holidays.mp4"));
    EXPECT_TRUE(fs::exists(home / "holidays.json"));
    EXPECT_TRUE(fs::exists(home / "yonu_20251201_203000.mp4"));
    EXPECT_TRUE(fs::is_directory(home / "Videos"));
}

TEST_F(ProgramTest, WithoutADisplayItSaysWhyAndExitsWithOne) {
    platform::ChildProcess p;
    ASSERT_TRUE(p.start(yonu({{"DISPLAY", ":31999"}, {"WAYLAND_DISPLAY", ""}})));
    std::string err;
    while (p.read_stderr(err, std::chrono::seconds(30)) == platform::PipeRead::Data) {}
    auto const code = p.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_NE(err.find("Yonu - Erro"), std::string::npos) << err;
    EXPECT_NE(err.find("Falha ao inicializar o CEF.\nVerifique se todos os binarios do CEF estao presentes."),
              std::string::npos)
        << err;
    // The game watcher started before the engine was joined: nothing hangs.
    EXPECT_EQ(log_text().find("[Yonu] All services started."), std::string::npos);
}

}  // namespace
}  // namespace yonu
