// Windows programs as this machine runs them: the game opened for spectating
// and the collector's runtime are our own Windows programs (mingw-w64), run
// by Wine in the tests' prefix on the test display. The prefix is made once
// per build folder and account (Wine runs only in a prefix of the user's
// own) by the "wine_prefix_setup" test; without Wine, the prefix
// or the programs these tests skip and say why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "desktop/agent/agent_service.h"
#include "desktop/agent/coletor_do_agente.h"
#include "desktop/agent/collector_process.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/spectate.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/process.h"
#include "desktop/util/strings.h"
#include "platform/child_process.h"
#include "platform/game_window.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/wine_launch.h"
#include "platform/wine_path.h"
#include "temp_product.h"
#include "update_origin/collector_package.h"
#include "util/adopted_orphans.h"
#include "util/child_modes.h"
#include "util/scoped_env.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ScopedEnv;

// Made by tests/peers/wine_program/make_prefix.sh, in the same folder.
fs::path const kPrefix =
    fs::path(std::getenv("YONU_TEST_WINE_PREFIXES") ? std::getenv("YONU_TEST_WINE_PREFIXES") : YONU_WINE_TEST_PREFIX) /
    std::to_string(::geteuid()) / "prefix";

fs::path wine_program(char const* name) { return fs::path(YONU_BIN_DIR) / "wine" / name; }

// Why a Wine test cannot run here; empty when it can.
std::string missing_for_wine(char const* program) {
    if (platform::find_wine().empty()) return "Wine is not installed";
    if (!fs::exists(kPrefix / "system.reg")) return "no test Wine prefix at " + kPrefix.string();
    if (!fs::exists(wine_program(program))) return "mingw-w64 is not installed: no " + wine_program(program).string();
    if (std::getenv("DISPLAY") == nullptr) return "no display";
    return {};
}

// Ends every program of the tests' prefix when the test ends, passed or not.
struct EndPrefixPrograms {
    ~EndPrefixPrograms() {
        platform::ChildProcess k;
        platform::SpawnOptions o;
        o.argv = {"wineserver", "-k"};
        o.search_path = true;
        o.env = {{"WINEPREFIX", kPrefix.string()}};
        o.stdout_mode = platform::StreamMode::Null;
        o.stderr_mode = platform::StreamMode::Null;
        if (k.start(o) && !k.wait_for(seconds(20))) k.kill();
    }
};

// The JSON record a program writes, once it is there (bounded wait: Wine
// starts its services with the first program of a prefix).
std::optional<json> wait_for_record(fs::path const& file, seconds limit) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(file)) {
            json doc = json::parse(testing::slurp(file), nullptr, false);
            if (doc.is_object()) return doc;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    return std::nullopt;
}

std::vector<std::string> args_after_program(json const& record) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < record["argv"].size(); ++i) out.push_back(record["argv"][i].get<std::string>());
    return out;
}

// A League folder at `lol` holding the tests' Windows game as its client
// would: Game/League of Legends.exe, whose path is returned.
fs::path league_folder_with_game(fs::path const& lol) {
    fs::create_directories(lol / "Game");
    fs::path const exe = lol / "Game" / "League of Legends.exe";
    fs::copy_file(wine_program("yonu-wine-game.exe"), exe);
    return exe;
}

// The spectator launch against a real Windows game: a League folder inside
// the prefix's C: drive (a name with blanks, "$" and a quote), the game file
// copied without execute permission as Windows copies leave it, and our own
// environment naming another prefix, which must stay untouched.
TEST(WineLaunch, SpectatorGameRunsInTheFoldersPrefixWithWindowsPaths) {
    if (auto why = missing_for_wine("yonu-wine-game.exe"); !why.empty()) GTEST_SKIP() << why;
    EndPrefixPrograms end_programs;
    testing::TempProduct temp;
    std::string tmpl = (kPrefix / "drive_c" / "Riot Games $x 'q' XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    fs::path const riot = tmpl;
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{riot};
    fs::path const lol = riot / "League of Legends";
    fs::path const exe = league_folder_with_game(lol);
    fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::path const ours = temp.root / "our own prefix";
    ScopedEnv own_prefix("WINEPREFIX", ours.string());

    SpecArgs const a{"spec.example:8080", "k3y+/=", "4021", "EUN1"};
    auto const started = std::chrono::steady_clock::now();
    ASSERT_EQ(lancar_spec(utf8_to_wide(lol.string()), a), "");
    auto const record = wait_for_record(lol / "Game" / "spectator-args.json", seconds(120));
    ASSERT_TRUE(record) << "the game never wrote its record";
    std::cout << "[ wine ] the game ran after "
              << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";

    std::string const windows_lol = "C:\\" + riot.filename().string() + "\\League of Legends";
    EXPECT_EQ(args_after_program(*record),
              (std::vector<std::string>{"spectator spec.example:8080 k3y+/= 4021 EUN1", "-Product=LoL", "-GameID=4021",
                                        "-PlayerNameMode=ALIAS", "-GameBaseDir=" + windows_lol, "-Region=EUNE",
                                        "-PlatformID=EUN1", "-Locale=pt_BR", "-SkipBuild", "-EnableCrashpad=true"}));
    EXPECT_EQ((*record)["cwd"], windows_lol + "\\Game");

    // The process as the desktop program finds it: by the game's name, in
    // the folder's own prefix.
    std::vector<std::uint32_t> in_prefix;
    for (auto const& p : find_processes_by_name(L"League of Legends.exe"))
        if (platform::wine_prefix_of(static_cast<int>(p.pid)) == kPrefix.string()) in_prefix.push_back(p.pid);
    ASSERT_EQ(in_prefix.size(), 1u);
    EXPECT_FALSE(fs::exists(ours)) << "Wine was started in our own prefix";

    // Its window, as the match looks for the game's window.
    std::optional<platform::GameWindow> window;
    for (int i = 0; i < 100 && !(window = platform::find_game_window()); ++i)
        std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(window) << "no game window on the display";
    EXPECT_EQ(window->pid, in_prefix[0]);
}

// A game that ends at once under Wine (as one does that its wineserver
// drops) is a failed launch, with the code it ended with in the log. The
// prefix's wineserver already runs (a program of its own keeps it up), so
// the game's start is quick, well inside the watched seconds.
TEST(WineLaunch, AGameThatEndsAtOnceUnderWineIsAFailedLaunch) {
    testing::AdoptedOrphans const adopted;  // so that how the game ended can be read
    if (auto why = missing_for_wine("yonu-wine-game.exe"); !why.empty()) GTEST_SKIP() << why;
    EndPrefixPrograms end_programs;
    testing::TempProduct temp;
    ScopedEnv prefix("WINEPREFIX", kPrefix.string());
    fs::path const warm = temp.root / "warm";
    fs::create_directories(warm);
    platform::ChildProcess runtime;
    platform::SpawnOptions o;
    o.argv = {platform::find_wine(), wine_program("yonu-wine-runtime.exe").string()};
    o.working_dir = warm.string();
    o.stdout_mode = platform::StreamMode::Null;
    o.stderr_mode = platform::StreamMode::Null;
    ASSERT_TRUE(runtime.start(o));
    struct EndRuntime {
        platform::ChildProcess& c;
        ~EndRuntime() {
            c.kill();
            c.wait();
        }
    } end_runtime{runtime};
    ASSERT_TRUE(wait_for_record(warm / "runtime-args.json", seconds(120))) << "Wine never ran a program";

    fs::path const lol = temp.root / "League of Legends";
    league_folder_with_game(lol);
    ScopedEnv exit_code("YONU_WINE_GAME_EXIT", "3");
    SpecArgs const a{"spec.example:8080", "k3y+/=", "4021", "BR1"};
    EXPECT_EQ(lancar_spec(utf8_to_wide(lol.string()), a), kJogoFechou);
    EXPECT_TRUE(fs::exists(lol / "Game" / "spectator-args.json")) << "the game never ran";
    EXPECT_NE(temp.debug_log().find("terminou logo ao abrir (código de saída 3)"), std::string::npos)
        << temp.debug_log();
}

// A client started the way Wine starts one: Wine's loader (here a stand-in
// named like it) with the Windows program's path as argv[0], in the tests'
// prefix, with the environment Wine gives its programs.
struct FakeWineClient {
    platform::ChildProcess process;
    // `as_user`: the user id it runs under (another local user), or none.
    bool start(fs::path const& loader, std::vector<std::pair<std::string, std::string>> env,
               std::optional<unsigned> as_user = std::nullopt) {
        std::string const name = "C:\\Riot Games\\League of Legends\\LeagueClientUx.exe";
        platform::SpawnOptions o;
        if (as_user) {
            std::string const id = std::to_string(*as_user);
            o.argv = {"/usr/bin/setpriv",
                      "--reuid=" + id,
                      "--regid=" + id,
                      "--clear-groups",
                      "--",
                      "/bin/bash",
                      "-c",
                      "exec -a \"$0\" \"$1\" 60",
                      name,
                      loader.string()};
        } else {
            o.argv = {name, "60"};
            o.program = loader.string();
        }
        o.env = std::move(env);
        if (!process.start(o)) return false;
        // It is the client once it runs as Wine's loader with its
        // environment in place: a look at the processes before its exec
        // (slow on a loaded machine) would find this test's program in its
        // place, and one in the middle of it an empty environment.
        std::error_code ec;
        fs::path const image = fs::canonical(loader, ec);
        return testing::wait_until_runs(process.pid(), image, std::chrono::seconds(20));
    }
    ~FakeWineClient() {
        process.kill();
        process.wait();
    }
};

// A League folder outside every prefix (a drive the prefix maps) belongs to
// the League client that runs under Wine: the game runs in the client's
// prefix and is told the folder through that prefix's drives.
TEST(WineLaunch, SpectatorGameOutsideAPrefixRunsInTheClientsPrefix) {
    if (auto why = missing_for_wine("yonu-wine-game.exe"); !why.empty()) GTEST_SKIP() << why;
    EndPrefixPrograms end_programs;
    testing::TempProduct temp;
    fs::path const lol = temp.root / "Games $ 'x'" / "League of Legends";
    league_folder_with_game(lol);
    fs::path const ours = temp.root / "our own prefix";
    ScopedEnv own_prefix("WINEPREFIX", ours.string());

    // The client as Wine shows it: Wine's loader with the Windows program's
    // path as argv[0], in the tests' prefix.
    fs::path const loader = temp.root / "wine64-preloader";
    fs::copy_file("/bin/sleep", loader);
    FakeWineClient client;
    ASSERT_TRUE(client.start(loader, {{"WINEPREFIX", kPrefix.string()}}));

    SpecArgs const a{"spec.example:8080", "k3y+/=", "4021", "BR1"};
    ASSERT_EQ(lancar_spec(utf8_to_wide(lol.string()), a), "");
    auto const record = wait_for_record(lol / "Game" / "spectator-args.json", seconds(120));
    ASSERT_TRUE(record) << "the game never wrote its record";
    auto const args = args_after_program(*record);
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(args[4], "-GameBaseDir=" + testing::z_drive(lol));
    EXPECT_EQ((*record)["cwd"], testing::z_drive(lol / "Game"));
    bool in_client_prefix = false;
    for (auto const& p : find_processes_by_name(L"League of Legends.exe"))
        in_client_prefix = in_client_prefix || platform::wine_prefix_of(static_cast<int>(p.pid)) == kPrefix.string();
    EXPECT_TRUE(in_client_prefix);
    EXPECT_FALSE(fs::exists(ours)) << "Wine was started in our own prefix";
}

// A "second Wine build" (as Lutris, Bottles or Proton ship): a wrapper that
// records that it ran, in which prefix and with what, then runs the
// machine's Wine.
fs::path second_wine_build(fs::path const& root, fs::path const& record) {
    fs::path const bin = root / "lutris-wine" / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "wine") << "#!/bin/sh\nprintf '%s\\n' \"$WINEPREFIX\" \"$@\" > '" << record.string()
                                << "'\nexec '" << platform::find_wine() << "' \"$@\"\n";
    fs::permissions(bin / "wine", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file("/bin/sleep", bin / "wine64-preloader");
    return bin;
}

// While the client runs, its wineserver owns the prefix; another Wine there
// fails or upgrades the prefix under it. The game runs with the client's own
// Wine, as Wine names it in its programs' environment.
TEST(WineLaunch, SpectatorGameRunsWithTheWineOfTheClientOfItsPrefix) {
    if (auto why = missing_for_wine("yonu-wine-game.exe"); !why.empty()) GTEST_SKIP() << why;
    EndPrefixPrograms end_programs;
    testing::TempProduct temp;
    fs::path const lol = temp.root / "Games" / "League of Legends";
    league_folder_with_game(lol);
    fs::path const ran = temp.root / "second-wine-ran.txt";
    fs::path const bin = second_wine_build(temp.root, ran);

    FakeWineClient client;
    ASSERT_TRUE(client.start(bin / "wine64-preloader",
                             {{"WINEPREFIX", kPrefix.string()}, {"WINELOADER", (bin / "wine").string()}}));
    SpecArgs const a{"spec.example:8080", "k3y+/=", "4021", "BR1"};
    ASSERT_EQ(lancar_spec(utf8_to_wide(lol.string()), a), "");
    auto const record = wait_for_record(lol / "Game" / "spectator-args.json", seconds(120));
    ASSERT_TRUE(record) << "the game never wrote its record";
    ASSERT_TRUE(fs::exists(ran)) << "the game did not run with the client's Wine";
    std::istringstream lines(testing::slurp(ran));
    std::string prefix, program;
    std::getline(lines, prefix);
    std::getline(lines, program);
    EXPECT_EQ(prefix, kPrefix.string());
    EXPECT_EQ(program, (lol / "Game" / "League of Legends.exe").string());
}

// Another local user's program under the client's name chooses neither the
// prefix nor the Wine our game runs with.
TEST(WineLaunch, AnotherUsersClientChoosesNothing) {
    if (auto why = missing_for_wine("yonu-wine-game.exe"); !why.empty()) GTEST_SKIP() << why;
    if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
    EndPrefixPrograms end_programs;
    testing::TempProduct temp;
    fs::permissions(temp.root, fs::perms::all);
    fs::path const lol = temp.root / "Games" / "League of Legends";
    league_folder_with_game(lol);
    fs::path const ran = temp.root / "second-wine-ran.txt";
    fs::path const bin = second_wine_build(temp.root, ran);
    ScopedEnv own_prefix("WINEPREFIX", kPrefix.string());

    FakeWineClient client;
    ASSERT_TRUE(client.start(
        bin / "wine64-preloader",
        {{"WINEPREFIX", (temp.root / "their prefix").string()}, {"WINELOADER", (bin / "wine").string()}}, 65534u));
    // The stand-in runs once setpriv and bash have handed over.
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        for (auto const& p : find_processes_by_name(L"LeagueClientUx.exe"))
            seen = seen || platform::process_user_id(p.pid) == 65534u;
        if (!seen) std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_TRUE(seen) << "the other user's client never ran";

    SpecArgs const a{"spec.example:8080", "k3y+/=", "4021", "BR1"};
    ASSERT_EQ(lancar_spec(utf8_to_wide(lol.string()), a), "");
    auto const record = wait_for_record(lol / "Game" / "spectator-args.json", seconds(120));
    ASSERT_TRUE(record) << "the game never wrote its record";
    EXPECT_FALSE(fs::exists(ran)) << "the other user's Wine ran our game";
    EXPECT_FALSE(fs::exists(temp.root / "their prefix"));
}

// A collector package zipped the Windows way (no Unix permission bits on any
// entry, folders marked only by the DOS attribute) installs, its runtime
// starts under Wine with Windows paths, and the agent reports it running.
TEST(WineLaunch, CollectorFromAWindowsZipStartsUnderWineAndIsReportedRunning) {
    if (auto why = missing_for_wine("yonu-wine-runtime.exe"); !why.empty()) GTEST_SKIP() << why;
    EndPrefixPrograms end_programs;
    testing::TempProduct temp;
    ScopedEnv prefix("WINEPREFIX", kPrefix.string());

    fs::path const zip = temp.root / "coletor.zip";
    platform::ChildProcess py;
    platform::SpawnOptions o;
    o.argv = {"python3", "-c", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, data in (("python/", None), ("python/python.exe", open(sys.argv[2], "rb").read()),
                       ("app/", None), ("app/broadcast.py", b"print('coletor')\r\n")):
        info = zipfile.ZipInfo(name, (2024, 5, 1, 12, 0, 0))
        info.create_system = 0
        info.external_attr = 0x10 if data is None else 0
        z.writestr(info, data or b"")
)",
              zip.string(), wine_program("yonu-wine-runtime.exe").string()};
    o.search_path = true;
    ASSERT_TRUE(py.start(o));
    ASSERT_EQ(py.wait_for(seconds(30)), 0);

    peers::FakeUpdateOrigin origin;
    ASSERT_TRUE(origin.start());
    ScopedEnv storage("YONU_STORAGE_ORIGIN", origin.origin());
    platform::set_default_ca_file(origin.ca_file());
    peers::serve_collector_package(origin, "2.0.0", testing::slurp(zip));
    auto agent = std::make_shared<AgentService>();
    g_app.agent = agent;
    struct Reset {
        ~Reset() {
            g_agent_coletor.stop();
            g_app.agent.reset();
        }
    } reset;

    json pedido = {{"broadcastId", "b-wine"}, {"token", "t-wine"}};
    coletor_do_agente(&pedido);
    bool queued = false;
    for (int i = 0; i < 600 && !queued; ++i) {
        {
            std::lock_guard<std::mutex> lock(g_task_mutex);
            queued = !g_task_queue.empty();
        }
        if (!queued) std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(queued);
    drain_ui_tasks();
    EXPECT_EQ(agent->snapshot()["coletor"], "rodando");
    ASSERT_TRUE(g_agent_coletor.running());

    fs::path const app = temp.product() / "coletor" / "2.0.0" / "app";
    auto const record = wait_for_record(app / "runtime-args.json", seconds(120));
    ASSERT_TRUE(record) << "the runtime never wrote its record";
    EXPECT_EQ(args_after_program(*record), (std::vector<std::string>{testing::z_drive(app / "broadcast.py"),
                                                                     "--broadcast", "b-wine", "--token", "t-wine"}));
    EXPECT_EQ((*record)["cwd"], testing::z_drive(app));
    EXPECT_EQ(platform::wine_prefix_of(g_agent_coletor.pid()), kPrefix.string());
    EXPECT_TRUE(g_agent_coletor.running()) << "the runtime must stay up";

    coletor_do_agente(nullptr);
    EXPECT_EQ(agent->snapshot()["coletor"], "parado");
    EXPECT_FALSE(g_agent_coletor.running());
}

// Without Wine a Windows game is not started, and the user is told why; a
// collector runtime that is a Windows program does not start either.
TEST(WineLaunch, WithoutWineTheUserIsToldAndNothingStarts) {
    testing::TempProduct temp;
    fs::path const lol = temp.root / "League of Legends";
    fs::create_directories(lol / "Game");
    std::string image = "MZ";
    image.resize(512, '\0');
    std::ofstream(lol / "Game" / "League of Legends.exe", std::ios::binary) << image;
    fs::create_directories(temp.root / "empty");
    ScopedEnv path("PATH", (temp.root / "empty").string());

    SpecArgs const a{"spec.example:8080", "k3y+/=", "4021", "BR1"};
    EXPECT_EQ(lancar_spec(utf8_to_wide(lol.string()), a), kSemWine);

    fs::path const version = temp.root / "coletor" / "1.0.0";
    fs::create_directories(version / "python");
    std::ofstream(version / "python" / "python.exe", std::ios::binary) << image;
    CollectorProcess collector;
    collector.set_template("\"" + (version / "python" / "python.exe").string() + "\" --broadcast {broadcast}");
    EXPECT_FALSE(collector.start("b-1", "t-1"));
    EXPECT_NE(temp.debug_log().find("[Coletor] o Wine não está instalado"), std::string::npos) << temp.debug_log();
}

}  // namespace
}  // namespace yonu
