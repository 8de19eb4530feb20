// The real yonu_updater program, run as the desktop program runs it, against
// the fake update origin: it waits for a stand-in "yonu" to quit, swaps the
// changed files, rewrites manifest.json and starts "yonu" again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/child_process.h"
#include "platform/sha256.h"
#include "update_origin/fake_update_origin.h"
#include "util/another_user.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using yonu::peers::FakeUpdateOrigin;
using yonu::peers::OriginFault;

std::string slurp(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

struct UpdaterE2E : ::testing::Test {
    FakeUpdateOrigin origin;
    fs::path root, install;
    std::vector<std::pair<std::string, std::string>> extra_env;  // added to the updater's environment
    std::string dummy;                                           // the stand-in program's bytes
    std::string oldManifest;

    void SetUp() override {
        root = fs::temp_directory_path() / ("yonu-updater-e2e-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        install = root / "Yonu App";
        fs::create_directories(install / "data");
        fs::copy_file(YONU_UPDATER_EXE, install / "yonu_updater");
        fs::copy_file(YONU_DUMMY_YONU_EXE, install / "yonu");
        dummy = slurp(install / "yonu");
        ASSERT_TRUE(origin.start());
    }

    void TearDown() override {
        origin.release_held();
        fs::remove_all(root);
    }

    // Release 1 as installed: the stand-in program, the updater and some data.
    void InstallOldRelease() {
        std::ofstream(install / "data/a.txt") << "a v1";
        std::ofstream(install / "data/b.txt") << "b v1";
        std::ofstream(install / "data/old.txt") << "old";
        std::string const updater = slurp(install / "yonu_updater");
        auto entry = [](std::string const& path, std::string const& content) {
            return "{\"path\":\"" + path + "\",\"hash\":\"" + yonu::platform::sha256_hex(content) +
                   "\",\"size\":" + std::to_string(content.size()) + ",\"required\":true}";
        };
        oldManifest = "{\"version\":\"1.0.0\",\"versionCode\":1,\"files\":[" + entry("yonu", dummy) + "," +
                      entry("yonu_updater", updater) + "," + entry("data/a.txt", "a v1") + "," +
                      entry("data/b.txt", "b v1") + "," + entry("data/old.txt", "old") + "]}";
        std::ofstream(install / "manifest.json") << oldManifest;
    }

    void PublishNewRelease(OriginFault bFault = OriginFault::none) {
        origin.set_release("2.0.0", 2);
        origin.add_file("yonu", dummy);
        origin.add_file("yonu_updater", "a newer updater");
        origin.add_file("data/a.txt", "a v2");
        origin.add_file("data/b.txt", std::string(50000, 'b'), yonu::peers::OriginFileOptions::faulty(bFault));
        origin.add_file("data/new file.txt", "brand new");
    }

    bool StartHeldYonu(yonu::platform::ChildProcess& yonu) {
        yonu::platform::SpawnOptions o;
        o.argv = {(install / "yonu").string(), "--hold"};
        if (!yonu.start(o)) return false;
        return eventually([&] { return fs::exists(install / "held"); });
    }

    // Not empty: the updater runs under this account (through setpriv).
    std::vector<std::string> run_as;
    std::string ca_file;  // empty: the origin's

    bool StartUpdater(yonu::platform::ChildProcess& updater, std::vector<std::string> args) {
        yonu::platform::SpawnOptions o;
        o.argv = run_as;
        o.argv.push_back((install / "yonu_updater").string());
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.search_path = !run_as.empty();
        o.working_dir = install.string();
        o.env = {{"YONU_STORAGE_ORIGIN", origin.origin()},
                 {"YONU_CA_FILE", ca_file.empty() ? origin.ca_file() : ca_file},
                 {"XDG_STATE_HOME", (root / "state").string()}};
        o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
        return updater.start(o);
    }

    // A run to its end with its standard error read; code -1 when it did
    // not end in time.
    struct Told {
        int code = -1;
        std::string err;
    };
    Told RunTold(std::vector<std::string> const& args,
                 std::vector<std::pair<std::string, std::string>> const& env = {}) {
        yonu::platform::ChildProcess updater;
        yonu::platform::SpawnOptions o;
        o.argv = {(install / "yonu_updater").string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.working_dir = install.string();
        o.stderr_mode = yonu::platform::StreamMode::Pipe;
        o.env = {{"YONU_STORAGE_ORIGIN", origin.origin()},
                 {"YONU_CA_FILE", origin.ca_file()},
                 {"XDG_STATE_HOME", (root / "state").string()}};
        o.env.insert(o.env.end(), env.begin(), env.end());
        Told told;
        if (!updater.start(o)) return told;
        while (updater.read_stderr(told.err, 30s) == yonu::platform::PipeRead::Data) {}
        auto const code = updater.wait_for(30s);
        if (!code) updater.kill();
        told.code = code.value_or(-1);
        return told;
    }

    // The updater's log lies in the user's state folder, never in the
    // install folder.
    std::string Log() const {
        EXPECT_FALSE(fs::exists(install / "yonu_updater.log"));
        return slurp(root / "state" / "yonu" / "yonu_updater.log");
    }

    void ExpectOldReleaseUntouched() {
        EXPECT_EQ(slurp(install / "data/a.txt"), "a v1");
        EXPECT_EQ(slurp(install / "data/b.txt"), "b v1");
        EXPECT_EQ(slurp(install / "data/old.txt"), "old");
        EXPECT_FALSE(fs::exists(install / "data/new file.txt"));
        EXPECT_EQ(slurp(install / "manifest.json"), oldManifest);
        EXPECT_EQ(slurp(install / "yonu"), dummy);
    }

    // The downloads go on while the program runs, but nothing is swapped
    // until it quits ("release"); then the update succeeds within `limit`.
    void ExpectHeldUntilYonuQuits(yonu::platform::ChildProcess& yonu, yonu::platform::ChildProcess& updater,
                                  std::chrono::seconds limit) {
        ASSERT_TRUE(eventually([&] { return NewFiles().size() == 3; }));
        std::this_thread::sleep_for(1200ms);  // a few of the updater's polls
        ExpectOldReleaseUntouched();
        EXPECT_EQ(Log().find("Process gate cleared."), std::string::npos);
        EXPECT_FALSE(updater.wait_for(0ms).has_value());

        std::ofstream(install / "release") << "go";
        EXPECT_EQ(yonu.wait_for(10s), std::optional<int>(0));
        auto const rc = updater.wait_for(limit);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(*rc, 0) << Log();
    }

    std::vector<std::string> NewFiles() const {
        std::vector<std::string> out;
        for (auto const& e : fs::recursive_directory_iterator(install))
            if (e.path().extension() == ".new") out.push_back(fs::relative(e.path(), install).string());
        return out;
    }
    // Whether the working file is one the updater downloads `rel` into.
    static bool IsWorkingFileOf(std::string const& file, std::string const& rel) {
        return file.starts_with(rel + ".") && file.ends_with(".new");
    }
    bool HasWorkingFileOf(std::string const& rel) const {
        for (std::string const& f : NewFiles())
            if (IsWorkingFileOf(f, rel)) return true;
        return false;
    }
};

// Run by hand with an option it does not know, the updater installs nothing
// (every run would otherwise put the release over its folder): it says how it
// is used, exits non-zero and leaves the folder as it was, log included.
TEST_F(UpdaterE2E, AnUnknownOptionChangesNothingAndSaysHowItIsUsed) {
    InstallOldRelease();
    PublishNewRelease();
    auto listing = [&] {
        std::vector<std::string> names;
        for (auto const& e : fs::recursive_directory_iterator(root)) names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    auto const before = listing();
    std::vector<std::vector<std::string>> const cases = {{"--help"}, {"--apply", "--wait-pids=1", "-h"}, {""}};
    for (auto const& args : cases) {
        Told const told = RunTold(args);
        EXPECT_EQ(told.code, 2) << args.back();
        EXPECT_NE(told.err.find("uso: yonu_updater"), std::string::npos) << told.err;
        EXPECT_NE(told.err.find("nada foi alterado"), std::string::npos) << told.err;
    }
    EXPECT_EQ(listing(), before);
    ExpectOldReleaseUntouched();
    EXPECT_EQ(origin.fetch_count("data/a.txt"), 0u);
}

// Run with a window but no display, and run silently into a failure: each
// time the cause reaches the terminal, which is all the user has.
TEST_F(UpdaterE2E, EveryFailureIsToldOnStandardError) {
    InstallOldRelease();
    PublishNewRelease(OriginFault::wrong_hash);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string said;
    };
    std::vector<Case> const cases = {
        {{}, {{"DISPLAY", ":31999"}, {"WAYLAND_DISPLAY", ""}}, "a janela do atualizador nao abriu (DISPLAY=:31999)"},
        {{"--silent"}, {}, "yonu_updater: a atualizacao falhou: Arquivo corrompido no download: "},
    };
    for (auto const& c : cases) {
        Told const told = RunTold(c.args, c.env);
        EXPECT_EQ(told.code, 1) << c.said;
        EXPECT_NE(told.err.find(c.said), std::string::npos) << told.err;
    }
    ExpectOldReleaseUntouched();
}

TEST_F(UpdaterE2E, WaitsForYonuThenSwapsTheChangedFilesAndStartsItAgain) {
    InstallOldRelease();
    PublishNewRelease();
    yonu::platform::ChildProcess yonu, updater;
    ASSERT_TRUE(StartHeldYonu(yonu));
    std::string const pid = std::to_string(yonu.pid());
    ASSERT_TRUE(StartUpdater(updater, {"--apply", "--wait-pids=" + pid, "--silent"}));

    ExpectHeldUntilYonuQuits(yonu, updater, 30s);

    EXPECT_EQ(slurp(install / "data/a.txt"), "a v2");
    EXPECT_EQ(slurp(install / "data/b.txt"), std::string(50000, 'b'));
    EXPECT_EQ(slurp(install / "data/new file.txt"), "brand new");
    EXPECT_FALSE(fs::exists(install / "data/old.txt"));
    EXPECT_EQ(slurp(install / "yonu"), dummy);
    EXPECT_EQ(slurp(install / "yonu_updater"), slurp(YONU_UPDATER_EXE));
    EXPECT_TRUE(NewFiles().empty());
    EXPECT_EQ(origin.fetch_count("yonu"), 0u);
    EXPECT_EQ(origin.fetch_count("yonu_updater"), 0u);
    EXPECT_EQ(origin.fetch_count("data/new file.txt"), 1u);
    std::string const manifest = slurp(install / "manifest.json");
    EXPECT_EQ(manifest.rfind("{\n  \"version\": \"2.0.0\",\n  \"versionCode\": 2,\n", 0), 0u) << manifest;
    EXPECT_NE(manifest.find("\"path\": \"data/new file.txt\""), std::string::npos);

    // Started again once, without arguments.
    ASSERT_TRUE(eventually([&] { return fs::exists(install / "yonu-launches.txt"); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(slurp(install / "yonu-launches.txt"), "args=0\n");

    std::string const log = Log();
    for (std::string const& line : std::vector<std::string>{
             "========================================\nYonu Updater Log - ", "[INFO] === Yonu Updater started ===",
             "[INFO] Cmdline: --apply --wait-pids=" + pid + " --silent", "[INFO] Install path: " + install.string(),
             "[INFO] Wait pids: 1", "[INFO] Skipping yonu_updater (updater never updates itself).",
             "[INFO] Files to update: 3 (50013 bytes)", "[INFO] Files to delete: 1", "[INFO] Process gate cleared.",
             "[INFO] UpdateThread: exit success=1 err=''", "[INFO] === Yonu Updater exit rc=0 ==="})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(UpdaterE2E, StartedAsTheDesktopProgramStartsItItShowsItsWindowAndClosesItself) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is unset)";
    InstallOldRelease();
    PublishNewRelease();
    yonu::platform::ChildProcess yonu, updater;
    ASSERT_TRUE(StartHeldYonu(yonu));
    std::string const pid = std::to_string(yonu.pid());
    ASSERT_TRUE(StartUpdater(updater, {"--apply", "--wait-pids=" + pid}));
    ASSERT_TRUE(eventually([&] { return NewFiles().size() == 3; }));
    std::ofstream(install / "release") << "go";
    EXPECT_EQ(yonu.wait_for(10s), std::optional<int>(0));
    // The window closes itself 1.5 s after the success.
    auto const rc = updater.wait_for(30s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0) << Log();
    EXPECT_EQ(slurp(install / "data/a.txt"), "a v2");
    ASSERT_TRUE(eventually([&] { return fs::exists(install / "yonu-launches.txt"); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(slurp(install / "yonu-launches.txt"), "args=0\n");
    std::string const log = Log();
    for (std::string const& line : std::vector<std::string>{"[INFO] Cmdline: --apply --wait-pids=" + pid,
                                                            "[INFO] Relaunching " + (install / "yonu").string(),
                                                            "[INFO] === Yonu Updater exit rc=0 ==="})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(UpdaterE2E, AHashMismatchLeavesTheOldInstallAndStartsNothing) {
    InstallOldRelease();
    PublishNewRelease(OriginFault::wrong_hash);
    yonu::platform::ChildProcess updater;
    ASSERT_TRUE(StartUpdater(updater, {"--silent"}));
    auto const rc = updater.wait_for(30s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 1);
    ExpectOldReleaseUntouched();
    EXPECT_TRUE(NewFiles().empty());
    EXPECT_FALSE(fs::exists(install / "yonu-launches.txt"));
    std::string const log = Log();
    for (std::string const& line : std::vector<std::string>{
             "[ERROR] Hash mismatch on data/b.txt (expected ",
             "[INFO] UpdateThread: exit success=0 err='Arquivo corrompido no download: data/b.txt'",
             "[INFO] === Yonu Updater exit rc=1 ==="})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(UpdaterE2E, AnInstallPathWithBlanksAndQuotesIsTakenWhole) {
    // Read from one joined line, this path was cut at its first blank.
    fs::path const quoted = root / "My \"Games\" here";
    fs::rename(install, quoted);
    install = quoted;
    InstallOldRelease();
    PublishNewRelease();
    yonu::platform::ChildProcess updater;
    // A sanitised build's report at exit would hand this program's path to
    // llvm-symbolizer, which cannot read a path holding a double quote and
    // leaves the report waiting forever; suppressions still match by module.
    if (char const* asan = std::getenv("ASAN_OPTIONS"); asan != nullptr)
        extra_env = {{"ASAN_OPTIONS", std::string(asan) + ":symbolize=0"}};
    ASSERT_TRUE(StartUpdater(updater, {"--silent", "--install-path=" + install.string()}));
    auto const rc = updater.wait_for(30s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0) << Log();
    EXPECT_EQ(slurp(install / "data/a.txt"), "a v2");
    EXPECT_EQ(slurp(install / "data/new file.txt"), "brand new");
    EXPECT_FALSE(fs::exists(root / "My"));
}

TEST_F(UpdaterE2E, ADroppedDownloadLeavesTheOldInstall) {
    InstallOldRelease();
    PublishNewRelease(OriginFault::dropped);
    yonu::platform::ChildProcess updater;
    ASSERT_TRUE(StartUpdater(updater, {"--silent", "--install-path=" + install.string()}));
    auto const rc = updater.wait_for(30s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 1);
    ExpectOldReleaseUntouched();
    EXPECT_TRUE(NewFiles().empty());
    std::string const log = Log();
    for (std::string const& line :
         std::vector<std::string>{"[ERROR] Download failed for data/b.txt",
                                  "[INFO] UpdateThread: exit success=0 err='Falha ao baixar: data/b.txt'",
                                  "[INFO] === Yonu Updater exit rc=1 ==="})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(UpdaterE2E, AnUpdaterKilledMidDownloadLeavesOnlyNewFilesBehind) {
    InstallOldRelease();
    PublishNewRelease(OriginFault::held);
    yonu::platform::ChildProcess updater;
    ASSERT_TRUE(StartUpdater(updater, {"--silent"}));
    ASSERT_TRUE(eventually([&] { return HasWorkingFileOf("data/b.txt"); }));
    ASSERT_TRUE(updater.kill());
    updater.wait();
    ExpectOldReleaseUntouched();
    for (std::string const& f : NewFiles())
        EXPECT_TRUE(IsWorkingFileOf(f, "data/a.txt") || IsWorkingFileOf(f, "data/b.txt")) << f;
    EXPECT_FALSE(fs::exists(install / "yonu-launches.txt"));
}

// Processes that end with the test: another account's (by id: they are
// not our children) and our own.
struct Strays {
    std::vector<pid_t> pids;
    std::vector<yonu::platform::ChildProcess*> children;
    std::function<void()> then;  // run once they are ended
    ~Strays() {
        for (pid_t const p : pids) ::kill(p, SIGKILL);
        for (auto* c : children) {
            c->kill();
            c->wait();
        }
        if (then) then();
    }
    bool alive() {
        for (pid_t const p : pids)
            if (::kill(p, 0) != 0) return false;
        for (auto* c : children)
            if (c->wait_for(std::chrono::milliseconds(0)).has_value()) return false;
        return true;
    }
};

// The gate knows this install's programs by their files, for every run:
// another account's Yonu (in its own install) and processes that merely call
// themselves "yonu" (another account's and this one's) never hold the update,
// while this install's own program holds it until it quits, even when the
// desktop program did not name it among the processes to wait for.
TEST_F(UpdaterE2E, OnlyThisInstallsOwnRunningProgramHoldsTheUpdate) {
    InstallOldRelease();
    PublishNewRelease();
    yonu::platform::ChildProcess named;  // outlives `strays`, which ends it
    Strays strays;

    // Another account's install, its program running, and a sleep of that
    // account's calling itself "yonu".
    fs::path const other = root / "other account";
    fs::create_directories(other);
    fs::copy_file(YONU_DUMMY_YONU_EXE, other / "yonu");
    std::string why;
    ASSERT_TRUE(yonu::testing::give_to_another_user(other.string(), 0755, why)) << why;
    ASSERT_TRUE(yonu::testing::give_to_another_user((other / "yonu").string(), 0755, why)) << why;
    std::string const other_yonu = (other / "yonu").string();
    std::string const other_held = (other / "held").string();
    char const* program = other_yonu.c_str();
    // What the other account made only it may remove (its folder then is
    // empty, and ours to remove).
    strays.then = [other_yonu, other_held] {
        char const* files[] = {other_yonu.c_str(), other_held.c_str()};
        std::string ignored;
        yonu::testing::with_another_user(
            true,
            [&files](uid_t, gid_t) {
                for (char const* f : files) ::unlink(f);
                return 0;
            },
            ignored);
    };
    int ids[2];
    ASSERT_EQ(::pipe2(ids, O_CLOEXEC), 0);
    int const started = yonu::testing::with_another_user(
        true,
        [program, &ids](uid_t, gid_t) {
            pid_t pids[2] = {::fork(), 0};
            if (pids[0] == 0) {
                char const* argv[] = {program, "--run", nullptr};
                ::execv(program, const_cast<char* const*>(argv));
                ::_exit(127);
            }
            pids[1] = ::fork();
            if (pids[1] == 0) {
                char const* argv[] = {"yonu", "600", nullptr};
                ::execv("/bin/sleep", const_cast<char* const*>(argv));
                ::_exit(127);
            }
            return ::write(ids[1], pids, sizeof pids) == sizeof pids && pids[0] > 0 && pids[1] > 0 ? 0 : 1;
        },
        why);
    ::close(ids[1]);
    pid_t pids[2] = {0, 0};
    bool const read_ids = ::read(ids[0], pids, sizeof pids) == sizeof pids;
    ::close(ids[0]);
    if (read_ids) strays.pids.assign(pids, pids + 2);
    ASSERT_EQ(started, 0) << why;
    ASSERT_TRUE(read_ids);
    ASSERT_TRUE(eventually([&] { return fs::exists(other / "held"); }));

    // This account's `exec -a yonu sleep`.
    yonu::platform::SpawnOptions o;
    o.argv = {"bash", "-c", "exec -a yonu sleep 600"};
    o.search_path = true;
    ASSERT_TRUE(named.start(o));
    strays.children.push_back(&named);
    ASSERT_TRUE(
        eventually([&] { return slurp("/proc/" + std::to_string(named.pid()) + "/cmdline").rfind("yonu", 0) == 0; }));

    // This install's program, started without marking its file in use and
    // not named to the updater.
    yonu::platform::ChildProcess own, updater;
    yonu::platform::SpawnOptions run;
    run.argv = {(install / "yonu").string(), "--run"};
    ASSERT_TRUE(own.start(run));
    ASSERT_TRUE(eventually([&] { return fs::exists(install / "held"); }));
    ASSERT_TRUE(StartUpdater(updater, {"--silent"}));
    ExpectHeldUntilYonuQuits(own, updater, 90s);
    EXPECT_EQ(slurp(install / "data/a.txt"), "a v2");
    EXPECT_EQ(slurp(install / "data/new file.txt"), "brand new");
    // Cleared, not timed out (a run as root would go on after the time-out).
    EXPECT_NE(Log().find("[INFO] Process gate cleared."), std::string::npos) << Log();
    EXPECT_EQ(Log().find("Process gate timeout"), std::string::npos);
    EXPECT_TRUE(strays.alive()) << "the others ran through the whole update";
}

char process_state(pid_t pid) {
    std::string const stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto const close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Killed between two files of the swap (a power cut, the user ending it),
// the install is half old, half new; the next run finishes it.
TEST_F(UpdaterE2E, AnUpdaterKilledMidSwapIsFinishedByTheNextRun) {
    InstallOldRelease();
    PublishNewRelease();
    yonu::platform::ChildProcess updater;
    extra_env = {{"LD_PRELOAD", YONU_STOP_AT_SWAP_LIB}, {"YONU_STOP_AT_SWAP", "2"}};
    ASSERT_TRUE(StartUpdater(updater, {"--silent"}));
    ASSERT_TRUE(eventually([&] { return process_state(updater.pid()) == 'T'; }, 30s)) << Log();
    // Stopped just before moving data/b.txt into place.
    EXPECT_EQ(slurp(install / "data/a.txt"), "a v2");
    EXPECT_EQ(slurp(install / "data/b.txt"), "b v1");
    EXPECT_TRUE(HasWorkingFileOf("data/b.txt"));
    ASSERT_TRUE(updater.kill());
    updater.wait();

    extra_env.clear();
    yonu::platform::ChildProcess again;
    ASSERT_TRUE(StartUpdater(again, {"--silent"}));
    auto const rc = again.wait_for(30s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0) << Log();
    EXPECT_EQ(slurp(install / "data/a.txt"), "a v2");
    EXPECT_EQ(slurp(install / "data/b.txt"), std::string(50000, 'b'));
    EXPECT_EQ(slurp(install / "data/new file.txt"), "brand new");
    EXPECT_FALSE(fs::exists(install / "data/old.txt"));
    EXPECT_EQ(slurp(install / "yonu"), dummy);
    EXPECT_TRUE(NewFiles().empty());
    std::string const manifest = slurp(install / "manifest.json");
    EXPECT_EQ(manifest.rfind("{\n  \"version\": \"2.0.0\",\n  \"versionCode\": 2,\n", 0), 0u) << manifest;
}

// The manifest goes in as every other file (a new file, synced, renamed): a
// disk that fills up just then (here a file-size limit the release's files
// stay under) leaves the old manifest whole, and the run fails instead of
// saying it finished. The next run, with room again, completes the release.
TEST_F(UpdaterE2E, AManifestThatCannotBeWrittenFailsTheRunAndKeepsTheOldOne) {
    InstallOldRelease();
    PublishNewRelease();
    origin.set_release("2.0.0", 2, "", std::string(70000, 'n'));                // notes past the limit
    run_as = {"bash", "-c", "trap '' XFSZ; ulimit -f 60; exec \"$0\" \"$@\""};  // 61440 bytes a file
    yonu::platform::ChildProcess updater;
    ASSERT_TRUE(StartUpdater(updater, {"--silent"}));
    auto rc = updater.wait_for(60s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 1) << Log();
    EXPECT_EQ(slurp(install / "manifest.json"), oldManifest);
    EXPECT_EQ(slurp(install / "data/a.txt"), "a v2");  // the files went in before
    for (auto const& e : fs::directory_iterator(install))
        EXPECT_FALSE(e.path().filename().string().starts_with("manifest.json.")) << e.path();
    EXPECT_FALSE(fs::exists(install / "yonu-launches.txt"));
    std::string const log = Log();
    EXPECT_EQ(log.find("DoUpdate finished OK"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] Could not write the local manifest: " + (install / "manifest.json").string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[INFO] UpdateThread: exit success=0 err='Não foi possível gravar o manifest.json"),
              std::string::npos)
        << log;

    run_as.clear();
    yonu::platform::ChildProcess again;
    ASSERT_TRUE(StartUpdater(again, {"--silent"}));
    rc = again.wait_for(60s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0) << Log();
    std::string const manifest = slurp(install / "manifest.json");
    EXPECT_EQ(manifest.rfind("{\n  \"version\": \"2.0.0\",\n  \"versionCode\": 2,\n", 0), 0u)
        << manifest.substr(0, 200);
    EXPECT_EQ(slurp(install / "data/new file.txt"), "brand new");
}

// Two updaters on one install (the user reopened the program mid-update and
// applied again): the second waits for the first, whose checked files are
// the ones it installs, even while the origin stalls the second's download.
TEST_F(UpdaterE2E, TwoUpdatersOnOneInstallNeverInstallABrokenFile) {
    InstallOldRelease();
    PublishNewRelease();
    yonu::platform::ChildProcess yonu, first, second;
    ASSERT_TRUE(StartHeldYonu(yonu));
    ASSERT_TRUE(StartUpdater(first, {"--apply", "--wait-pids=" + std::to_string(yonu.pid()), "--silent"}));
    // The first has its files and waits for the program to quit.
    ASSERT_TRUE(eventually([&] { return NewFiles().size() == 3; }));
    std::this_thread::sleep_for(1000ms);

    // From now on the origin sends half of data/b.txt and stalls.
    origin.add_file("data/b.txt", std::string(50000, 'b'), yonu::peers::OriginFileOptions::faulty(OriginFault::held));
    ASSERT_TRUE(StartUpdater(second, {"--silent"}));
    eventually([&] { return origin.fetch_count("data/b.txt") >= 2; }, 4s);

    std::ofstream(install / "release") << "go";
    EXPECT_EQ(yonu.wait_for(10s), std::optional<int>(0));
    auto const rc1 = first.wait_for(60s);
    std::string const b_after_first = slurp(install / "data/b.txt");
    origin.release_held();
    auto const rc2 = second.wait_for(180s);
    ASSERT_TRUE(rc1.has_value());
    ASSERT_TRUE(rc2.has_value());

    // Whole old or whole new, never a mix, never a piece of a file; and no
    // run said it installed what is not there.
    std::string const b = slurp(install / "data/b.txt");
    EXPECT_TRUE(b == "b v1" || b == std::string(50000, 'b')) << b.size() << " bytes";
    bool const whole_new = slurp(install / "data/a.txt") == "a v2" && b == std::string(50000, 'b') &&
                           slurp(install / "data/new file.txt") == "brand new" && !fs::exists(install / "data/old.txt");
    if (*rc1 == 0) EXPECT_EQ(b_after_first, std::string(50000, 'b')) << b_after_first.size() << " bytes";
    // The program quit and the origin served the first run whole: the
    // release must be in, whichever run put it there. Two failures that
    // installed nothing are a fault too.
    EXPECT_TRUE(*rc1 == 0 || *rc2 == 0) << "both runs failed\n" << Log();
    EXPECT_TRUE(whole_new) << Log();
    std::string const manifest = slurp(install / "manifest.json");
    if (whole_new)
        EXPECT_EQ(manifest.rfind("{\n  \"version\": \"2.0.0\",\n  \"versionCode\": 2,\n", 0), 0u) << manifest;
    else
        EXPECT_EQ(manifest, oldManifest) << "a manifest that does not describe the files";
    struct stat st {};
    ASSERT_EQ(::stat((install / "data/b.txt").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0044, 0u) << "an installed file keeps readable permissions";
}

// An install this user may not change is not one "still open": the updater
// says so at once and leaves everything as it was. Run as an ordinary
// account (root may write anything): as root, the updater is started as the
// test account.
struct UpdaterE2EAsUser : UpdaterE2E {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();

    void SetUp() override {
        UpdaterE2E::SetUp();
        if (::geteuid() != 0) return;
        passwd const* pw = ::getpwnam("yonu-tester");
        ASSERT_NE(pw, nullptr) << "scripts/setup creates the account yonu-tester";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        run_as = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
        // The account reads the origin's trust anchor from a copy it can reach.
        ca_file = (root / "ca.pem").string();
        fs::copy_file(origin.ca_file(), ca_file);
        fs::permissions(ca_file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        // The account's own state folder, where its log goes.
        fs::create_directories(root / "state" / "yonu");
        ASSERT_EQ(::lchown((root / "state").c_str(), uid, gid), 0);
        ASSERT_EQ(::lchown((root / "state" / "yonu").c_str(), uid, gid), 0);
    }

    // The install (and its log) belong to the account the updater runs as.
    void OwnInstall(fs::path const& owner_root) {
        if (::geteuid() != 0) return;
        for (auto const& e : fs::recursive_directory_iterator(owner_root))
            ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
        ASSERT_EQ(::lchown(owner_root.c_str(), uid, gid), 0);
    }

    void ExpectFailsAtOnce() {
        yonu::platform::ChildProcess updater;
        auto const started = std::chrono::steady_clock::now();
        ASSERT_TRUE(StartUpdater(updater, {"--silent"}));
        auto const rc = updater.wait_for(50s);
        ASSERT_TRUE(rc.has_value()) << "still waiting, as if the program were open";
        EXPECT_EQ(*rc, 1);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        ExpectOldReleaseUntouched();
        EXPECT_TRUE(NewFiles().empty());
    }
};

TEST_F(UpdaterE2EAsUser, AReadOnlyProgramFileFailsAtOnceSayingSo) {
    InstallOldRelease();
    PublishNewRelease();
    origin.add_file("yonu", dummy + "v2");
    OwnInstall(install);
    fs::permissions(install / "yonu",
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::others_read);
    ExpectFailsAtOnce();
    std::string const log = Log();
    EXPECT_NE(log.find("[ERROR] Install not writable by this user: " + (install / "yonu").string()), std::string::npos)
        << log;
    EXPECT_NE(log.find("err='Sem permissão para alterar a instalação (somente leitura ou de outro usuário): " +
                       (install / "yonu").string() + ". Nada foi alterado.'"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Aguardando"), std::string::npos);
    EXPECT_EQ(origin.fetch_count("yonu"), 0u);
}

TEST_F(UpdaterE2EAsUser, AnInstallOfAnotherOwnerFailsAtOnce) {
    InstallOldRelease();
    PublishNewRelease();
    // The folder cannot be written by the account; its updater log then
    // lands elsewhere, so only the outcome is looked at.
    fs::permissions(install / "data", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(install, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    if (::geteuid() != 0) {
        // Not root: the account's own install, made read-only.
        fs::permissions(install / "data", fs::perms::owner_write, fs::perm_options::remove);
        fs::permissions(install, fs::perms::owner_write, fs::perm_options::remove);
    }
    ExpectFailsAtOnce();
    EXPECT_EQ(origin.fetch_count("data/a.txt"), 0u);
    fs::permissions(install, fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(install / "data", fs::perms::owner_write, fs::perm_options::add);
}

}  // namespace
