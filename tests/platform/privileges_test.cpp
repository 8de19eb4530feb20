#include "platform/privileges.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/child_process.h"
#include "platform/process.h"
#include "util/child_modes.h"

namespace {

std::string status_line(char const* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) {
            std::string value = line.substr(std::string(key).size());
            auto first = value.find_first_not_of(" \t");
            return first == std::string::npos ? std::string() : value.substr(first);
        }
    return {};
}

// Child mode "drop:FILE": takes the pkexec user's identity and prints what
// it then holds, one "key=value" a line. FILE is a root-owned file it then
// tries to write.
struct DropChildMode {
    DropChildMode() {
        char const* mode = std::getenv("YONU_TEST_CHILD");
        if (!mode || std::string(mode).rfind("drop:", 0) != 0) return;
        std::string const victim = mode + 5;
        std::string error;
        auto const result = yonu::platform::drop_to_requesting_user(error);
        std::printf("result=%s\n", result == yonu::platform::DropResult::Dropped       ? "dropped"
                                   : result == yonu::platform::DropResult::NotElevated ? "not-elevated"
                                                                                       : "failed");
        std::printf("error=%s\n", error.c_str());
        for (char const* key : {"Uid:", "Gid:", "CapEff:", "CapPrm:", "CapInh:", "CapAmb:"})
            std::printf("%s=%s\n", key, status_line(key).c_str());
        // The test itself and its stand-in for a Windows program under Wine
        // run as root: their environments are another user's.
        auto const environment_of = [](std::uint32_t pid) -> std::string {
            std::string environ;
            int const code =
                yonu::platform::read_process_entry(pid, yonu::platform::ProcessReadable::Environment, environ);
            if (code != 0) return std::strerror(code);
            return environ.find("PATH=") != std::string::npos ? "read" : "empty";
        };
        std::printf("parent-environ=%s\n", environment_of(::getppid()).c_str());
        char const* wine = std::getenv("YONU_TEST_WINE_PID");
        std::printf("wine-environ=%s\n", environment_of(wine ? std::strtoul(wine, nullptr, 10) : 0).c_str());
        char const* roots_wine = std::getenv("YONU_TEST_ROOT_WINE_PID");
        std::printf("root-wine-environ=%s\n",
                    environment_of(roots_wine ? std::strtoul(roots_wine, nullptr, 10) : 0).c_str());
        // The reader: this process's only child so far.
        long reader = 0;
        for (auto const& e : std::filesystem::directory_iterator("/proc")) {
            std::string const name = e.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(e.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            auto const close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            char state = 0;
            long ppid = 0;
            rest >> state >> ppid;
            if (ppid == ::getpid()) reader = std::strtol(name.c_str(), nullptr, 10);
        }
        std::printf("reader-pid=%ld\n", reader);
        // A child forked without a new program keeps the reader's socket
        // open after this process is gone.
        pid_t const holder = ::fork();
        if (holder == 0) {
            int const null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::sleep(30);
            std::_Exit(0);
        }
        std::printf("holder-pid=%d\n", static_cast<int>(holder));
        for (char const* var : {"HOME", "USER", "XDG_DATA_HOME", "YONU_DEBUG_LOG", "YONU_STORAGE_ORIGIN",
                                "YONU_CA_FILE", "XAUTHORITY", "DISPLAY"}) {
            char const* v = std::getenv(var);
            std::printf("env:%s=%s\n", var, v ? v : "<unset>");
        }
        int const fd = ::open(victim.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        std::printf("victim-writable=%s\n", fd >= 0 ? "yes" : "no");
        std::fflush(stdout);
        std::_Exit(0);
    }
} drop_child_mode;

}  // namespace

namespace yonu::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::map<std::string, std::string> run_drop(std::vector<std::pair<std::string, std::string>> env,
                                            std::string const& victim) {
    SpawnOptions o;
    o.argv = {yonu::testing::self_exe()};
    env.emplace_back("YONU_TEST_CHILD", "drop:" + victim);
    o.env = std::move(env);
    o.stdout_mode = StreamMode::Pipe;
    ChildProcess child;
    if (!child.start(o)) return {};
    std::string out;
    while (child.read_stdout(out, std::chrono::seconds(30)) == PipeRead::Data) {}
    child.wait();
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    return values;
}

class PrivilegesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // CI runs as root, as pkexec would start the program.
        ASSERT_EQ(::geteuid(), 0u) << "these tests run the drop from root, as pkexec starts the program";
        std::string tmpl = (fs::temp_directory_path() / "yonu-priv-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        victim_ = dir_ + "/roots-file";
        std::ofstream(victim_) << "root's";
        ::chmod(victim_.c_str(), 0644);
        auth_ = dir_ + "/root-xauthority";
        std::ofstream(auth_) << "cookie";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_, victim_, auth_;
};

// Started as root by pkexec for an ordinary user: the process becomes that
// user for good, keeps no capability (the user's own process entries that
// need more are read by the reader it left holding them; another user's
// are refused), takes nothing the caller's environment chose, and leaves
// no reader behind when it ends.
TEST_F(PrivilegesTest, AnInstanceStartedThroughPkexecBecomesTheUserWithoutCapabilitiesAndStillReadsProcesses) {
    // Programs named as Wine's loader: the user's own (from a file the user
    // may run but not read, as a client started with more rights), which is
    // read for the program, and root's, which is not.
    fs::copy_file("/bin/sleep", dir_ + "/wine64-preloader");
    ::chmod((dir_ + "/wine64-preloader").c_str(), 0711);
    SpawnOptions client;
    client.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", dir_ + "/wine64-preloader",
                   "60"};
    client.search_path = true;
    client.env = {{"PATH", "/usr/bin:/bin"}};
    ChildProcess wine;
    ASSERT_TRUE(wine.start(client));
    client.argv = {dir_ + "/wine64-preloader", "60"};
    client.search_path = false;
    ChildProcess roots_wine;
    ASSERT_TRUE(roots_wine.start(client));
    auto const v = run_drop({{"PKEXEC_UID", std::to_string(kNobody)},
                             {"YONU_TEST_WINE_PID", std::to_string(wine.pid())},
                             {"YONU_TEST_ROOT_WINE_PID", std::to_string(roots_wine.pid())},
                             {"HOME", "/root"},
                             {"XDG_DATA_HOME", dir_},
                             {"YONU_DEBUG_LOG", victim_},
                             {"YONU_STORAGE_ORIGIN", "https://attacker.example"},
                             {"YONU_CA_FILE", dir_ + "/ca.pem"},
                             {"XAUTHORITY", auth_}},
                            victim_);
    ASSERT_EQ(v.count("result"), 1u) << "the child reported nothing";
    EXPECT_EQ(v.at("result"), "dropped") << v.at("error");
    EXPECT_EQ(v.at("Uid:"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(v.at("Gid:").substr(0, 5), "65534");
    EXPECT_EQ(v.at("CapEff:"), "0000000000000000");
    // Nothing in reserve that code the program loads could raise; the
    // reads that need more go through the reader.
    EXPECT_EQ(v.at("CapPrm:"), "0000000000000000");
    EXPECT_EQ(v.at("CapInh:"), "0000000000000000");
    EXPECT_EQ(v.at("CapAmb:"), "0000000000000000");
    EXPECT_EQ(v.at("wine-environ"), "read");
    EXPECT_EQ(v.at("root-wine-environ"), std::strerror(EACCES)) << "another user's process was read";
    EXPECT_EQ(v.at("parent-environ"), std::strerror(EACCES)) << "only a program under Wine is read for it";
    wine.kill();
    wine.wait();
    roots_wine.kill();
    roots_wine.wait();
    // The reader, capabilities and all, ends with the program even while a
    // child of it still holds the socket.
    pid_t const reader = static_cast<pid_t>(std::strtol(v.at("reader-pid").c_str(), nullptr, 10));
    pid_t const holder = static_cast<pid_t>(std::strtol(v.at("holder-pid").c_str(), nullptr, 10));
    ASSERT_GT(reader, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !process_alive(static_cast<std::uint32_t>(reader));
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the reader outlived the program";
    if (!gone) ::kill(reader, SIGKILL);
    if (holder > 0) ::kill(holder, SIGKILL);
    EXPECT_EQ(v.at("env:HOME"), "/nonexistent");  // the password entry's
    EXPECT_EQ(v.at("env:USER"), "nobody");
    for (char const* gone :
         {"env:XDG_DATA_HOME", "env:YONU_DEBUG_LOG", "env:YONU_STORAGE_ORIGIN", "env:YONU_CA_FILE", "env:XAUTHORITY"})
        EXPECT_EQ(v.at(gone), "<unset>") << gone;
    EXPECT_EQ(v.at("victim-writable"), "no");
}

TEST_F(PrivilegesTest, AnIdentityThatCannotBeTakenIsRefusedAndOtherStartsChangeNothing) {
    auto failed = run_drop({{"PKEXEC_UID", "3999999999"}, {"YONU_DEBUG_LOG", victim_}}, victim_);
    EXPECT_EQ(failed["result"], "failed");
    EXPECT_NE(failed["error"].find("3999999999"), std::string::npos) << failed["error"];

    // Root itself, or a root start without pkexec: nothing to take.
    for (std::string const uid : {"0", "", "65534x"}) {
        auto v = run_drop({{"PKEXEC_UID", uid}, {"YONU_DEBUG_LOG", victim_}}, victim_);
        EXPECT_EQ(v["result"], "not-elevated") << uid;
        EXPECT_EQ(v["Uid:"], "0\t0\t0\t0") << uid;
        EXPECT_EQ(v["env:YONU_DEBUG_LOG"], victim_) << uid;
    }
}

// What the user's session names is kept only when it is the user's own.
TEST(PrivilegesEnvironment, SessionValuesStayOnlyWhenTheUserOwnsThem) {
    std::map<std::string, std::string> const env = {
        {"XAUTHORITY", "/home/u/.Xauthority"},
        {"XDG_RUNTIME_DIR", "/run/user/0"},
        {"PULSE_SERVER", "unix:/run/user/1000/pulse/native"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/other-bus,guid=1"},
        {"WINEPREFIX", "/home/u/Games/lol"},
        {"YONU_WEB_ORIGIN", "https://x"},
    };
    std::map<std::string, uid_t> const owners = {{"/home/u/.Xauthority", 1000},
                                                 {"/run/user/0", 0},
                                                 {"/run/user/1000/pulse/native", 1000},
                                                 {"/tmp/other-bus", 1001},
                                                 {"/home/u/Games/lol", 1000}};
    auto const changes = acting_user_environment(
        1000, "u", "/home/u",
        [&](char const* name) -> char const* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        },
        [&](std::string const& path) -> std::optional<uid_t> {
            auto it = owners.find(path);
            return it == owners.end() ? std::nullopt : std::optional<uid_t>(it->second);
        });
    std::map<std::string, std::optional<std::string>> const got(changes.begin(), changes.end());
    auto const removed = [&](char const* name) { return got.count(name) && !got.at(name).has_value(); };
    EXPECT_EQ(got.at("HOME"), "/home/u");
    EXPECT_EQ(got.at("LOGNAME"), "u");
    for (char const* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME", "YONU_WEB_ORIGIN",
                             "YONU_API_BASE", "YONU_STORAGE_ORIGIN", "YONU_CA_FILE", "YONU_DEBUG_LOG"})
        EXPECT_TRUE(removed(name)) << name;
    for (char const* name : {"XAUTHORITY", "PULSE_SERVER", "WINEPREFIX"}) EXPECT_EQ(got.count(name), 0u) << name;
}

}  // namespace
}  // namespace yonu::platform
