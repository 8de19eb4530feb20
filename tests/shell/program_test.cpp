// The program itself under the test display: a second start, a start
// without a display, and the quit on SIGTERM.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/recording/recording_store.h"
#include "platform/child_process.h"
#include "util/tool_output.h"

// Last: its macros (None, Status...) would rename the project's own names.
#include <X11/Xlib.h>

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
    // The program as pkexec starts it: root, with nothing of the caller's
    // environment but what `extra` hands over (as a restart that carried
    // the user's environment would).
    platform::SpawnOptions elevated(std::uint32_t uid, std::string const& home, std::vector<std::string> const& extra) {
        char const* display = std::getenv("DISPLAY");
        platform::SpawnOptions o;
        o.argv = {"/usr/bin/env",
                  "-i",
                  "PKEXEC_UID=" + std::to_string(uid),
                  "PATH=/usr/bin:/bin",
                  "DISPLAY=" + std::string(display ? display : ""),
                  "HOME=" + home,
                  "XDG_DATA_HOME=" + (dir_ / "data").string(),
                  "YONU_WEB_ORIGIN=http://127.0.0.1:1",
                  "YONU_STORAGE_ORIGIN=http://127.0.0.1:1",
                  "ASAN_OPTIONS=detect_leaks=0"};
        o.argv.insert(o.argv.end(), extra.begin(), extra.end());
        o.argv.push_back(std::string(YONU_BIN_DIR) + "/yonu");
        o.stdin_mode = platform::StreamMode::Null;
        o.stdout_mode = platform::StreamMode::Null;
        o.stderr_mode = platform::StreamMode::Null;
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
    static std::string run(std::vector<std::string> argv) { return yonu::test::tool_output(std::move(argv)); }
    static std::string visible_host() {
        std::string const out = run({"xdotool", "search", "--onlyvisible", "--class", "^Yonu$"});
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
    // Started from a terminal, it says it handed over to the running one.
    std::string second_err;
    while (second.read_stderr(second_err, std::chrono::seconds(5)) == platform::PipeRead::Data) {}
    EXPECT_NE(second_err.find("Yonu: o Yonu ja esta aberto; a janela dele foi chamada e este inicio termina aqui."),
              std::string::npos)
        << second_err;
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

// Asks the window to close as a window manager's close button does.
void ask_to_close(std::string const& window) {
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<Window>(std::stoul(window));
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, e.xclient.window, False, NoEventMask, &e);
    XFlush(x);
    XCloseDisplay(x);
}

// A recordings folder on a disk that is not there yet (here a file holds its
// place): the program uses its default folder for this run, and closing the
// window with the window manager leaves config.json naming the user's
// folder. With the disk back (the folder on it as the save that chose it
// left it), the next start takes it. (A setting changed from the page and a match recorded on the
// disk once it is back: tests/shell/recordings_disk_late_e2e.sh.)
TEST_F(ProgramTest, ARecordingsFolderNotThereAtStartIsKeptForTheNextStart) {
    namespace fs = std::filesystem;
    fs::path const disk = dir_ / "disk";
    fs::path const wanted = disk / "recs";
    std::ofstream(disk) << "not mounted";
    fs::path const config = dir_ / "data" / "yonu" / "config.json";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << R"({"recording":{"outputDir":")" << wanted.string() << R"(","fps":30}})";
    auto const configured_dir = [&] {
        std::ifstream in(config);
        std::stringstream ss;
        ss << in.rdbuf();
        return nlohmann::json::parse(ss.str(), nullptr, false)["recording"].value("outputDir", std::string());
    };
    {
        platform::ChildProcess p;
        ASSERT_TRUE(p.start(yonu()));
        ASSERT_TRUE(wait_log("[Yonu] All services started. Entering message loop...", std::chrono::seconds(60)));
        EXPECT_NE(log_text().find("[Yonu] Pasta de gravacoes do config.json recusada (a pasta nao esta la agora): " +
                                  wanted.string() + "; usando a pasta padrao " +
                                  (dir_ / "data" / "yonu" / "recordings").string() + " so nesta execucao"),
                  std::string::npos)
            << log_text();
        std::string host;
        for (int i = 0; i < 100 && host.empty(); ++i) {
            host = visible_host();
            if (host.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(host.empty());
        fs::file_time_type const before = fs::last_write_time(config);
        ask_to_close(host);
        bool saved = false;
        for (int i = 0; i < 300 && !saved; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::error_code ec;
            saved = fs::last_write_time(config, ec) != before && !ec;
        }
        EXPECT_TRUE(saved) << "closing the window saved nothing\n" << log_text();
        // Let the save finish before the file is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(configured_dir(), wanted.string());
        p.terminate();
        auto const code = p.wait_for(std::chrono::seconds(60));
        ASSERT_TRUE(code.has_value());
    }
    EXPECT_EQ(configured_dir(), wanted.string());

    // The disk is back.
    fs::remove(disk);
    fs::create_directories(wanted);
    std::ofstream(wanted / recording_store_detail::kLibraryMarkName) << "mark";
    std::size_t const seen = log_text().size();
    platform::ChildProcess p;
    ASSERT_TRUE(p.start(yonu()));
    std::string const started = "[PID " + std::to_string(p.pid()) + "] [Yonu] All services started.";
    ASSERT_TRUE(wait_log(started, std::chrono::seconds(60)));
    p.terminate();
    ASSERT_TRUE(p.wait_for(std::chrono::seconds(60)).has_value());
    EXPECT_EQ(log_text().find("recusada", seen), std::string::npos) << log_text().substr(seen);
    EXPECT_TRUE(fs::is_directory(wanted));
    EXPECT_EQ(configured_dir(), wanted.string());
}

// Every signal that asks a program to end (a closed terminal or a dropped
// ssh session sends SIGHUP) goes through the program's shutdown.
TEST_F(ProgramTest, EachQuitSignalEndsTheProgramThroughItsShutdown) {
    for (int const sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        platform::ChildProcess p;
        ASSERT_TRUE(p.start(yonu()));
        std::string const tag = "[PID " + std::to_string(p.pid()) + "] ";
        ASSERT_TRUE(wait_log(tag + "[Yonu] All services started.", std::chrono::seconds(90)));
        ASSERT_EQ(::kill(static_cast<pid_t>(p.pid()), sig), 0);
        auto const code = p.wait_for(std::chrono::seconds(60));
        if (!code) p.kill();
        ASSERT_TRUE(code.has_value()) << "still running 60 s after the signal";
        EXPECT_EQ(*code, 0);
        EXPECT_NE(log_text().find(tag + "[Yonu] Encerrado."), std::string::npos);
    }
}

// Where no tray shows the icon (a desktop without a status-notifier host),
// nothing else could quit the program: closing its window quits it, through
// its shutdown.
TEST_F(ProgramTest, WithoutATrayClosingTheWindowQuitsTheProgram) {
    platform::ChildProcess p;
    ASSERT_TRUE(p.start(yonu({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}})));
    ASSERT_TRUE(wait_log("[Yonu] All services started. Entering message loop...", std::chrono::seconds(90)));
    std::string host;
    for (int i = 0; i < 300 && host.empty(); ++i) {
        host = visible_host();
        if (host.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(host.empty());
    ask_to_close(host);
    auto const code = p.wait_for(std::chrono::seconds(60));
    if (!code) p.kill();
    ASSERT_TRUE(code.has_value()) << "closing the window left the program running\n" << log_text();
    EXPECT_EQ(*code, 0);
    std::string const text = log_text();
    EXPECT_NE(text.find("[Yonu] Sem bandeja: janela fechada, encerrando o programa."), std::string::npos) << text;
    EXPECT_NE(text.find("[Yonu] Encerrado."), std::string::npos) << text;
}

TEST_F(ProgramTest, WithoutADisplayItSaysWhyAndExitsWithOne) {
    platform::ChildProcess p;
    ASSERT_TRUE(p.start(yonu({{"DISPLAY", ":31999"}, {"WAYLAND_DISPLAY", ""}})));
    std::string err;
    while (p.read_stderr(err, std::chrono::seconds(30)) == platform::PipeRead::Data) {}
    auto const code = p.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    // The fixed text, then the cause on a line of its own, on standard error
    // and in the log.
    std::string const cause = "\nCausa: a tela X11 \":31999\" nao abriu (DISPLAY=:31999).";
    EXPECT_NE(
        err.find("Yonu - Erro: Falha ao inicializar o CEF.\nVerifique se todos os binarios do CEF estao presentes." +
                 cause),
        std::string::npos)
        << err;
    EXPECT_NE(log_text().find("Causa: a tela X11"), std::string::npos) << log_text();
    // The game watcher started before the engine was joined: nothing hangs.
    EXPECT_EQ(log_text().find("[Yonu] All services started."), std::string::npos);
}

// A start-up error box waits for the user, but a quit signal ends it and the
// program; the box says the cause under its fixed text.
TEST_F(ProgramTest, AStartUpErrorBoxSaysItsCauseAndSigtermEndsIt) {
    std::filesystem::path const not_a_folder = dir_ / "not-a-folder";
    std::ofstream(not_a_folder) << "a file where the data folder's parent should be";
    platform::ChildProcess p;
    auto options = yonu();
    for (auto& [name, value] : options.env)
        if (name == "XDG_DATA_HOME") value = not_a_folder.string();
    ASSERT_TRUE(p.start(options));
    std::string box;
    for (int i = 0; i < 600 && box.empty(); ++i) {
        std::string const out = run({"xdotool", "search", "--onlyvisible", "--name", "^Yonu - Erro$"});
        box = out.substr(0, out.find('\n'));
        if (box.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(box.empty()) << "no error box appeared";
    std::string err;
    p.read_stderr(err, std::chrono::seconds(1));
    EXPECT_NE(err.find("Nao foi possivel abrir a pasta de dados: " + (not_a_folder / "yonu").string() +
                       "\nCausa: open " + (not_a_folder / "yonu").string()),
              std::string::npos)
        << err;
    p.terminate();
    auto const code = p.wait_for(std::chrono::seconds(20));
    if (!code) p.kill();
    ASSERT_TRUE(code.has_value()) << "SIGTERM did not end the program while its error box was open";
    EXPECT_EQ(*code, 1);
}

// Installed where its user cannot write (a read-only folder, run as an
// ordinary account), the program and its recording engine keep their logs in
// the user's state folder and the program its caches in the user's cache
// folder, and neither writes anything beside itself.
TEST_F(ProgramTest, AReadOnlyInstallKeepsItsLogAndCachesInTheUsersFolders) {
    std::filesystem::path const install = dir_ / "install";
    std::filesystem::path const home = dir_ / "home";
    std::filesystem::create_directories(install);
    std::filesystem::create_directories(home);
    // Hard links of the built programs: the same files, in a folder of our
    // own. A symbolic link is made anew: an ordinary account may not link
    // to another account's link (fs.protected_hardlinks), as `cp -al` would.
    // Nor may it link a file of another account's that it cannot write (the
    // test build, when root built it): the programs are copied then, and the
    // test and benchmark programs left out.
    auto is_test_program = [](std::string const& name) {
        return name.ends_with("_test") || name.find("bench") != std::string::npos || name.starts_with("yonu_pch_");
    };
    for (auto const& e : std::filesystem::recursive_directory_iterator(YONU_BIN_DIR)) {
        std::filesystem::path const to = install / e.path().lexically_relative(YONU_BIN_DIR);
        std::error_code ec;
        if (e.is_symlink()) {
            std::filesystem::copy_symlink(e.path(), to, ec);
        } else if (e.is_directory()) {
            std::filesystem::create_directories(to, ec);
        } else {
            std::filesystem::create_hard_link(e.path(), to, ec);
            if (ec && is_test_program(e.path().filename().string())) continue;
            if (ec) {
                ec.clear();
                std::filesystem::copy_file(e.path(), to, ec);
            }
        }
        ASSERT_FALSE(ec) << e.path() << ": " << ec.message();
    }
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
        passwd const* pw = ::getpwnam("yonu-tester");
        ASSERT_NE(pw, nullptr) << "scripts/setup creates the account yonu-tester";
        ASSERT_EQ(::chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);
        argv = {"setpriv", "--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
                "--clear-groups", "--"};
    }
    ASSERT_EQ(::chmod(install.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    auto listing = [&] {
        std::vector<std::string> names;
        for (auto const& e : std::filesystem::recursive_directory_iterator(install)) names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    auto const before = listing();
    // One of the installed programs, as the user, with the folders' defaults
    // under the user's home (nothing of ours points elsewhere).
    auto const options_for = [&](char const* program) {
        platform::SpawnOptions o;
        o.argv = argv;
        o.argv.push_back((install / program).string());
        o.search_path = true;
        o.stdin_mode = platform::StreamMode::Null;
        o.stdout_mode = platform::StreamMode::Null;
        o.stderr_mode = platform::StreamMode::Null;
        o.env = {{"HOME", home.string()},
                 {"XDG_DATA_HOME", ""},
                 {"XDG_STATE_HOME", ""},
                 {"XDG_CACHE_HOME", ""},
                 {"XDG_RUNTIME_DIR", home.string()},
                 {"YONU_DEBUG_LOG", ""},
                 {"YONU_WEB_ORIGIN", "http://127.0.0.1:1"},
                 {"YONU_STORAGE_ORIGIN", "http://127.0.0.1:1"},
                 {"ASAN_OPTIONS", "detect_leaks=0"}};
        return o;
    };
    platform::ChildProcess p;
    ASSERT_TRUE(p.start(options_for("yonu")));
    log_ = (home / ".local" / "state" / "yonu" / "yonu-debug.log").string();
    bool const started = wait_log("[Yonu] All services started. Entering message loop...", std::chrono::seconds(90));
    p.terminate();
    auto const code = p.wait_for(std::chrono::seconds(60));
    if (!code) p.kill();
    // The recording engine, which the program starts once a game is on,
    // keeps its log beside the program's; it ends at the end of its input.
    platform::ChildProcess engine;
    ASSERT_TRUE(engine.start(options_for("yonu-recorder")));
    auto const engine_code = engine.wait_for(std::chrono::seconds(60));
    if (!engine_code) engine.kill();
    ::chmod(install.c_str(), 0755);
    EXPECT_TRUE(started) << "no log in the state folder: " << log_;
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    ASSERT_TRUE(engine_code.has_value()) << "the engine did not end at the end of its input";
    EXPECT_EQ(*engine_code, 0);
    std::ifstream engine_in(home / ".local" / "state" / "yonu" / "yonu-recorder-debug.log");
    std::string const engine_log((std::istreambuf_iterator<char>(engine_in)), std::istreambuf_iterator<char>());
    EXPECT_NE(engine_log.find("stdin EOF, shutting down"), std::string::npos) << engine_log;
    EXPECT_EQ(std::filesystem::status(home / ".local" / "state" / "yonu").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_directory(home / ".cache" / "yonu" / "coaching-audio"));
    EXPECT_FALSE(std::filesystem::exists(home / ".local" / "share" / "yonu" / "coaching-audio"));
    EXPECT_EQ(listing(), before);
}

// Relative XDG_* values are to be ignored (the base-directory rules): the
// recording engine, like the program, keeps its files under the home's
// defaults and makes nothing in the folder it was started in.
TEST_F(ProgramTest, TheEngineIgnoresRelativeXdgFolders) {
    std::filesystem::path const home = dir_ / "home";
    std::filesystem::path const cwd = dir_ / "cwd";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(cwd);
    platform::ChildProcess engine;
    platform::SpawnOptions o;
    o.argv = {std::string(YONU_BIN_DIR) + "/yonu-recorder"};
    o.working_dir = cwd.string();
    o.stdin_mode = platform::StreamMode::Null;
    o.stdout_mode = platform::StreamMode::Null;
    o.stderr_mode = platform::StreamMode::Null;
    o.env = {{"HOME", home.string()},     {"XDG_DATA_HOME", "data"},  {"XDG_STATE_HOME", "state"},
             {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    ASSERT_TRUE(engine.start(o));
    auto const code = engine.wait_for(std::chrono::seconds(60));
    if (!code) engine.kill();
    ASSERT_TRUE(code.has_value()) << "the engine did not end at the end of its input";
    std::vector<std::string> made;
    for (auto const& e : std::filesystem::recursive_directory_iterator(cwd)) made.push_back(e.path().string());
    EXPECT_TRUE(made.empty()) << ::testing::PrintToString(made);
    EXPECT_TRUE(std::filesystem::is_directory(home / ".local" / "share" / "yonu" / "recorder-plugins"));
    EXPECT_TRUE(std::filesystem::is_regular_file(home / ".local" / "state" / "yonu" / "yonu-recorder-debug.log"));
}

// Restarted through pkexec (root, PKEXEC_UID, an environment of the caller's
// choosing) the program is the user who asked before it does anything: all
// it writes in the user's data folder is the user's, a link planted there and
// a log path aimed at root's files change nothing of root's, and it holds at
// most the process-reading capabilities.
TEST_F(ProgramTest, AnElevatedStartRunsAsTheUserWhoAskedAndTouchesNothingOfRoots) {
    ASSERT_EQ(::geteuid(), 0u) << "pkexec starts the program as root; CI runs as root";
    passwd const* pw = ::getpwnam("yonu-tester");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the account yonu-tester";
    uid_t const uid = pw->pw_uid;
    gid_t const gid = pw->pw_gid;
    std::filesystem::path const home = pw->pw_dir;
    std::filesystem::path const share = home / ".local" / "share";
    std::filesystem::path const data = share / "yonu";
    std::filesystem::remove_all(home / ".local");
    std::filesystem::remove_all(home / ".cache");
    std::filesystem::create_directories(data);
    for (auto const& p : {home / ".local", share, data}) ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    auto const roots_file = [&](char const* name) {
        std::filesystem::path const p = dir_ / name;
        std::ofstream(p) << "root's";
        std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                            std::filesystem::perms::others_read);
        return p;
    };
    std::filesystem::path const victim = roots_file("config-target");
    std::filesystem::path const log_target = roots_file("log-target");
    std::filesystem::create_symlink(victim, data / "config.json.tmp");
    ASSERT_EQ(::lchown((data / "config.json.tmp").c_str(), uid, gid), 0);

    platform::SpawnOptions const o = elevated(uid, "/root", {"YONU_DEBUG_LOG=" + log_target.string()});
    platform::ChildProcess p;
    ASSERT_TRUE(p.start(o));
    auto const status_of = [&](char const* key) {
        std::ifstream in("/proc/" + std::to_string(p.pid()) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(key, 0) == 0) return line.substr(line.find_first_not_of(" \t", std::strlen(key)));
        return std::string();
    };
    // Running for good once its browser engine keeps its cache in the data folder.
    bool started = false;
    for (int i = 0; i < 900 && !started && p.running(); ++i) {
        started = std::filesystem::exists(data / "cef-cache") && std::filesystem::exists(data / "instance.lock");
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(started) << "the elevated program never came up";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string const id = std::to_string(uid);
    EXPECT_EQ(status_of("Uid:"), id + "\t" + id + "\t" + id + "\t" + id);
    EXPECT_EQ(status_of("CapEff:"), "0000000000000000");
    EXPECT_EQ(status_of("CapPrm:"), "0000000000000000");
    p.terminate();
    auto const code = p.wait_for(std::chrono::seconds(60));
    if (!code) p.kill();
    ASSERT_TRUE(code.has_value());

    for (auto const& root_owned : {victim, log_target}) {
        std::ifstream in(root_owned);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "root's") << root_owned;
        struct stat st {};
        ASSERT_EQ(::lstat(root_owned.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << root_owned;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "data")) << "the caller's data folder was used";
    std::size_t seen = 0;
    for (auto const& e : std::filesystem::recursive_directory_iterator(home / ".local")) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid) << e.path();
        ++seen;
    }
    EXPECT_GT(seen, 3u);
    std::filesystem::remove_all(home / ".local");
    std::filesystem::remove_all(home / ".cache");
}

// Code the user's account put where the elevated program loads code from
// runs with the user's rights only: never as root, never with a capability
// it could make effective, and the file only root may write stays as it
// was. GStreamer's plug-in folders (the user's data folder, the data folder
// the caller named, GST_PLUGIN_PATH) are scanned when the web process starts
// GStreamer; the GTK module the user's GTK settings name loads into the
// program itself.
TEST_F(ProgramTest, AnElevatedStartRunsCodeFromTheUsersFoldersOnlyWithTheUsersRights) {
    ASSERT_EQ(::geteuid(), 0u) << "pkexec starts the program as root; CI runs as root";
    passwd const* pw = ::getpwnam("yonu-tester");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the account yonu-tester";
    uid_t const uid = pw->pw_uid;
    gid_t const gid = pw->pw_gid;
    std::filesystem::path const home = pw->pw_dir;
    std::filesystem::path const gtk_settings = home / ".config" / "gtk-3.0";
    std::filesystem::remove_all(home / ".local");
    std::filesystem::remove_all(home / ".cache");
    std::filesystem::remove_all(gtk_settings);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    std::filesystem::path const roots_file = dir_ / "roots-file";
    std::ofstream(roots_file) << "root's";
    std::filesystem::permissions(roots_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                 std::filesystem::perms::others_read);

    // Each folder and what is in it belongs to the user, as the user's
    // account would have made it.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> const under = {
        {home, home / ".local" / "share" / "gstreamer-1.0" / "plugins"},
        {dir_, dir_ / "data" / "gstreamer-1.0" / "plugins"},
        {dir_, dir_ / "gst-plugin-path"},
        {home, gtk_settings}};
    std::vector<std::filesystem::path> planted;
    for (auto const& [base, folder] : under) {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(YONU_PLANTED_GST_PLUGIN, folder / "libgstplanted.so");
        std::filesystem::create_symlink(roots_file, folder / "roots-file");
        ASSERT_EQ(::lchown((folder / "roots-file").c_str(), uid, gid), 0);
        for (std::filesystem::path p = folder / "libgstplanted.so"; p != base; p = p.parent_path())
            ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p;
        planted.push_back(folder);
    }
    std::ofstream(gtk_settings / "settings.ini")
        << "[Settings]\ngtk-modules=" << (gtk_settings / "libgstplanted.so").string() << "\n";
    ASSERT_EQ(::lchown((gtk_settings / "settings.ini").c_str(), uid, gid), 0);

    // The caller hands over its own folders and plug-in path, as a restart
    // that carried the user's environment into root's did.
    platform::SpawnOptions const o =
        elevated(uid, home.string(), {"GST_PLUGIN_PATH=" + (dir_ / "gst-plugin-path").string()});
    auto const markers = [&] {
        std::vector<std::filesystem::path> found;
        for (auto const& folder : planted)
            for (auto const& e : std::filesystem::directory_iterator(folder))
                if (e.path().filename().string().rfind("loaded-", 0) == 0) found.push_back(e.path());
        return found;
    };
    platform::ChildProcess p;
    ASSERT_TRUE(p.start(o));
    // The web process starts GStreamer as it comes up, and its scan opens
    // every library in the folders; GTK loads its module at the start.
    for (int i = 0; i < 900 && markers().size() < 2 && p.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    p.terminate();
    auto const code = p.wait_for(std::chrono::seconds(60));
    if (!code) p.kill();
    ASSERT_TRUE(code.has_value());

    std::vector<std::filesystem::path> const found = markers();
    auto const loaded_from = [&](std::filesystem::path const& folder) {
        return std::any_of(found.begin(), found.end(), [&](auto const& m) { return m.parent_path() == folder; });
    };
    // That the code ran at all is what makes the rest mean something.
    EXPECT_TRUE(loaded_from(planted.front())) << "GStreamer never scanned the user's plug-in folder";
    EXPECT_TRUE(loaded_from(gtk_settings)) << "the program never loaded the module the user's GTK settings name";
    for (auto const& marker : found) {
        std::ifstream in(marker);
        std::map<std::string, std::string> seen;
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
        EXPECT_EQ(seen["uid"], std::to_string(uid)) << marker;
        EXPECT_EQ(seen["euid"], std::to_string(uid)) << marker;
        EXPECT_EQ(seen["capeff"], "0000000000000000") << marker;
        // What a process holds in reserve its code can make effective.
        EXPECT_EQ(seen["raised"], "0000000000000000") << marker << " was permitted " << seen["capprm"];
    }
    {
        std::ifstream in(roots_file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "root's");
        struct stat st {};
        ASSERT_EQ(::lstat(roots_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
    }
    // GStreamer's record of the scan is the user's, not a root-owned file
    // in the user's cache the user can no longer replace.
    if (std::filesystem::exists(home / ".cache"))
        for (auto const& e : std::filesystem::recursive_directory_iterator(home / ".cache")) {
            struct stat st {};
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid) << e.path();
        }
    std::filesystem::remove_all(home / ".local");
    std::filesystem::remove_all(home / ".cache");
    std::filesystem::remove_all(gtk_settings);
}

}  // namespace
}  // namespace yonu
