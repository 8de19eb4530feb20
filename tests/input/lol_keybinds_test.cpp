// The install-folder search and the key bindings read from the game's
// settings file.
#include "desktop/input/lol_keybinds.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "desktop/util/process.h"
#include "desktop/util/strings.h"
#include "input_test_support.h"
#include "league/fake_client_process.h"
#include "platform/child_process.h"
#include "platform/process.h"

namespace yonu {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WinePrefixLayout;
using testing::write_text;

std::string settings_with(std::string const& sections) {
    return R"({"files":[{"name":"game.cfg","sections":[]},{"name":"Input.ini","sections":[)" + sections + "]}]}";
}

struct BindCase {
    std::string value;
    int binds;  // binds made
    int32_t mods = 0;
    bool mouse = false;
    int32_t code = 0;
    std::string label;
    std::string log;  // a line it must log, or empty
};

TEST(LeBind, ValuesGiveTheirKeysModifiersAndLogLines) {
    BindCase const cases[] = {
        {"[Alt][Shift][e]", 1, 6, false, 69, "E", ""},
        {"[Ctrl][q]", 1, 1, false, 81, "Q", ""},
        {"[Shift][Button 2]", 1, 4, true, 2, "M2", ""},
        {"[Button 6]", 0, 0, false, 0, "", "[Binds] botao desconhecido: Button 6"},
        {"[Button 10]", 0, 0, false, 0, "", "[Binds] nome de tecla nao mapeado: Button 10"},
        {"[F12]", 1, 0, false, 123, "F12", ""},
        {"[F13]", 0, 0, false, 0, "", "[Binds] nome de tecla nao mapeado: F13"},
        {"[F0]", 0, 0, false, 0, "", "[Binds] nome de tecla nao mapeado: F0"},
        {"[Num5]", 1, 0, false, 101, "Num5", ""},
        {"[Num/]", 1, 0, false, 111, "Num/", ""},
        {"[;]", 1, 0, false, 186, ";", ""},
        {"[']", 1, 0, false, 222, "'", ""},
        {"[Page Up]", 1, 0, false, 33, "Page Up", ""},
        {"[<Unbound>]", 0, 0, false, 0, "", ""},
        {"[Ctrl]", 0, 0, false, 0, "", ""},
        {"[Ctrl][]", 0, 0, false, 0, "", ""},
        {"no brackets", 0, 0, false, 0, "", ""},
        {"[q", 0, 0, false, 0, "", ""},
        {"[Q][w]", 1, 0, false, 87, "W", ""},  // a later key token wins
        {"[\xc3\xa7]", 0, 0, false, 0, "", "[Binds] nome de tecla nao mapeado: \xc3\xa7"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        LogCapture log;
        Keybinds kb;
        detail::le_bind(kb, "evtX", c.value);
        ASSERT_EQ(static_cast<int>(kb.binds.size()), c.binds);
        if (c.binds == 1) {
            EXPECT_EQ(kb.binds[0].event, "evtX");
            EXPECT_EQ(kb.binds[0].mods, c.mods);
            ASSERT_EQ(kb.keys.size(), 1u);
            EXPECT_EQ(kb.keys[0].mouse, c.mouse);
            EXPECT_EQ(kb.keys[0].code, c.code);
            EXPECT_EQ(kb.keys[0].label, c.label);
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(log.has(c.log)) << log.text();
        }
    }
}

TEST(LeBind, CombinationsOfOneActionShareTheKey) {
    Keybinds kb;
    detail::le_bind(kb, "evtCastSpell1", " [q] , [Shift][q],,[Ctrl][Q]");
    ASSERT_EQ(kb.binds.size(), 3u);
    ASSERT_EQ(kb.keys.size(), 1u);
    EXPECT_EQ(kb.binds[1].mods, 4);
    EXPECT_EQ(kb.binds[2].key, 0);
}

TEST(Keybinds, DefaultsAndUnreadableFilesGiveTheBuiltInTable) {
    ScratchDir dir;
    write_text(dir / "Config/PersistedSettings.json",
               settings_with(R"({"name":"GameEvents","settings":[{"name":"evtCastSpell1","value":"[w]"},)"
                             R"({"name":"evtCastSpell2","value":5}]})"));
    LogCapture log;
    Keybinds const kb = load_lol_keybinds(utf8_to_wide(dir.path()));
    EXPECT_TRUE(log.has("[Binds] PersistedSettings.json ilegivel (")) << log.text();
    EXPECT_FALSE(kb.fromConfig);
    EXPECT_EQ(kb.source, "padrao");
    EXPECT_EQ(kb.keys.size(), 20u);
    EXPECT_EQ(kb.binds.size(), 20u);
    EXPECT_EQ(kb.index_for_vk(81), 0);
    EXPECT_EQ(kb.index_for_mouse(5), 19);
    EXPECT_EQ(kb.index_for_vk(65), -1);
    EXPECT_EQ(kb.keys[15].label, "M1");
    EXPECT_TRUE(kb.keys[15].mouse);
}

TEST(Keybinds, FileBindingsAreReadInDocumentOrderAcrossSections) {
    ScratchDir dir;
    // An object-shaped list keeps its document order; the key bound in two
    // sections keeps the label of its first occurrence.
    write_text(dir / "Config/PersistedSettings.json",
               settings_with(R"({"name":"Other","settings":5},)"
                             R"({"name":"HUDEvents","settings":{"z":{"name":"evtB","value":"[b]"},)"
                             R"("a":{"name":"evtQ","value":"[Ctrl][q]"}}},)"
                             R"({"name":"GameEvents","settings":[{"name":"evtQ2","value":"[Q]"},{"value":"[e]"}]})"));
    LogCapture log;
    Keybinds const kb = load_lol_keybinds(utf8_to_wide(dir.path()));
    EXPECT_TRUE(kb.fromConfig);
    EXPECT_EQ(kb.source, "PersistedSettings.json");
    ASSERT_EQ(kb.keys.size(), 2u);
    EXPECT_EQ(kb.keys[0].label, "B");
    EXPECT_EQ(kb.keys[1].label, "Q");
    ASSERT_EQ(kb.binds.size(), 3u);
    EXPECT_EQ(kb.binds[2].event, "evtQ2");
    EXPECT_EQ(kb.binds[2].key, 1);
    EXPECT_TRUE(log.has("[Binds] 3 binds, 2 teclas fisicas lidas do LoL")) << log.text();
}

TEST(Keybinds, FilesWithoutBindsFallBackToTheDefaults) {
    struct Case {
        std::string text;
        std::string log;
    } const cases[] = {
        {settings_with(R"({"name":"GameEvents","settings":[{"name":"evtA","value":"[<Unbound>]"}]})"),
         "[Binds] nenhuma bind lida do arquivo"},
        {R"({"files":[{"name":"game.cfg"}]})", "[Binds] PersistedSettings.json ilegivel (sem Input.ini)"},
        {R"({"files":[]} // comment)", "[Binds] PersistedSettings.json ilegivel ("},
        {R"({"nofiles":1})", "[Binds] PersistedSettings.json ilegivel ("},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        ScratchDir dir;
        write_text(dir / "Config/PersistedSettings.json", c.text);
        LogCapture log;
        Keybinds const kb = load_lol_keybinds(utf8_to_wide(dir.path()));
        EXPECT_EQ(kb.source, "padrao");
        EXPECT_TRUE(log.has(c.log)) << log.text();
    }
    LogCapture log;
    EXPECT_EQ(load_lol_keybinds(L"").source, "padrao");
    EXPECT_EQ(load_lol_keybinds(L"/nonexistent-yonu").source, "padrao");
    EXPECT_TRUE(log.has("[Binds] sem pasta do LoL; usando padrao"));
    EXPECT_TRUE(log.has("[Binds] PersistedSettings.json nao abriu; usando padrao"));
}

// ---------------------------------------------------------------- folders

class InstallDir : public ::testing::Test {
protected:
    void SetUp() override {
        if (!find_processes_by_name(L"LeagueClientUx.exe").empty() ||
            !find_processes_by_name(L"League of Legends.exe").empty())
            GTEST_SKIP() << "another League client or game runs on this machine";
    }
    // A folder holding the game.
    std::string game_at(std::string const& rel) {
        std::string dir = root_ / rel;
        write_text(dir + "/Game/League of Legends.exe", "MZ");
        return dir;
    }

    ScratchDir root_;
    // No Wine prefix of the machine's user takes part: the tests' own home.
    ScopedEnv home_{"HOME", (root_ / "home").c_str()};
    ScopedEnv wineprefix_{"WINEPREFIX", nullptr};
};

TEST_F(InstallDir, APreferredFolderWithTheGameWinsOverThePrefixes) {
    std::string const preferred = game_at("pref/League of Legends");
    WinePrefixLayout prefix(root_ / "home/.wine");
    game_at("home/.wine/drive_c/Riot Games/League of Legends");
    prefix.product_settings("product_install_full_path: \"C:/Riot Games/League of Legends\"\n");
    // A preferred folder with a trailing slash and blank.
    EXPECT_EQ(find_league_install_dir(utf8_to_wide(preferred + "/ ")), utf8_to_wide(preferred));
    EXPECT_EQ(find_league_install_dir(L"/nowhere"), utf8_to_wide(prefix.drive_c() + "/Riot Games/League of Legends"));
}

// Without a running client the game is found where its installer left its
// traces inside the Wine prefix: the product settings file in
// C:\ProgramData, then the uninstall entry of the prefix's registry, each a
// Windows path of that prefix.
TEST_F(InstallDir, TheGameIsFoundInsideTheWinePrefixThroughItsWindowsPaths) {
    WinePrefixLayout prefix(root_ / "lutris/league");
    ScopedEnv wineprefix("WINEPREFIX", prefix.path().c_str());
    std::string const on_c = game_at("lutris/league/drive_c/Riot Games/League of Legends");

    // The installer's spelling need not match the folder's letter case:
    // Wine's file names are case-insensitive.
    prefix.product_settings(
        "locale: pt_BR\nproduct_install_full_path: \"c:/riot games/League of Legends/\"\r\n"
        "product_install_full_path: C:/elsewhere\n");
    EXPECT_EQ(find_league_install_dir(L""), utf8_to_wide(on_c));

    // An empty value: the registry decides. The game on another drive of
    // the prefix, the machine's hive only.
    prefix.product_settings("product_install_full_path:  '' \n");
    std::string const on_d = game_at("games disk/Riot Games/League of Legends");
    prefix.link_drive('d', root_ / "games disk");
    prefix.uninstall_entry(false, "D:\\\\Riot Games\\\\League of Legends\\\\");
    EXPECT_EQ(find_league_install_dir(L""), utf8_to_wide(on_d));

    // The user's hive is read first; its value may hold escaped characters.
    std::string const accented = game_at("lutris/league/drive_c/Jogos/Ação/League of Legends");
    prefix.uninstall_entry(true, "C:\\\\Jogos\\\\A\\x00e7\\x00e3o\\\\League of Legends");
    EXPECT_EQ(find_league_install_dir(L""), utf8_to_wide(accented));

    // A prefix whose traces name no game: nothing found.
    std::filesystem::remove_all(root_ / "lutris/league/drive_c/Jogos");
    std::filesystem::remove_all(root_ / "games disk");
    std::filesystem::remove_all(root_ / "lutris/league/drive_c/Riot Games");
    EXPECT_EQ(find_league_install_dir(L""), L"");
}

// FIFOs where the prefix's registry files and the product settings file
// should be: the search answers at once, as if they were missing.
TEST_F(InstallDir, FifosInThePrefixAreSkippedWithoutWaiting) {
    WinePrefixLayout prefix(root_ / "fifo/league");
    ScopedEnv wineprefix("WINEPREFIX", prefix.path().c_str());
    std::string const yaml = prefix.drive_c() +
                             "/ProgramData/Riot Games/Metadata/league_of_legends.live/"
                             "league_of_legends.live.product_settings.yaml";
    prefix.product_settings("");
    std::vector<std::string> const fifos = {prefix.path() + "/system.reg", prefix.path() + "/user.reg", yaml};
    for (auto const& f : fifos) {
        std::filesystem::remove(f);
        ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
    }
    std::string const preferred = game_at("pref/League of Legends");
    auto search = std::async(std::launch::async, [&] {
        return std::make_pair(find_league_install_dir(L""), find_league_install_dir(utf8_to_wide(preferred)));
    });
    if (search.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the search waited on a FIFO";
        // Lets a blocked read go: a writer that opens and closes at once.
        for (int round = 0; round < 20 && search.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
             ++round)
            for (auto const& f : fifos)
                if (int const w = ::open(f.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
    }
    auto const [none, found] = search.get();
    EXPECT_EQ(none, L"");
    EXPECT_EQ(found, utf8_to_wide(preferred));
}

// With no WINEPREFIX the user's ~/.wine is looked at, and the prefix that
// holds the folder the user chose before is looked at too.
TEST_F(InstallDir, TheDefaultPrefixAndThePrefixOfTheRememberedFolderAreSearched) {
    WinePrefixLayout home_prefix(root_ / "home/.wine");
    std::string const game = game_at("home/.wine/drive_c/Riot Games/League of Legends");
    home_prefix.product_settings("product_install_full_path: C:/Riot Games/League of Legends\n");
    EXPECT_EQ(find_league_install_dir(L""), utf8_to_wide(game));
    std::filesystem::remove_all(root_ / "home/.wine");

    // The remembered folder lost its game (reinstalled elsewhere in the
    // same prefix); the prefix's registry knows the new place.
    WinePrefixLayout bottle(root_ / "bottles/League");
    std::string const moved = game_at("bottles/League/drive_c/Program Files/Riot Games/League of Legends");
    bottle.uninstall_entry(false, "C:\\\\Program Files\\\\Riot Games\\\\League of Legends");
    std::wstring const remembered = utf8_to_wide(bottle.drive_c() + "/Riot Games/League of Legends");
    EXPECT_EQ(find_league_install_dir(L""), L"");
    EXPECT_EQ(find_league_install_dir(remembered), utf8_to_wide(moved));
}

TEST_F(InstallDir, PicksOfTheFolderItsGameAndTheFoldersAboveLeadToIt) {
    std::string const dir = game_at("Riot Games/League of Legends");
    for (std::string const& pick : {dir, dir + "/Game", root_ / "Riot Games", root_.path(), dir + "\\Game\\"})
        EXPECT_EQ(league_install_dir_from_pick(utf8_to_wide(pick)), utf8_to_wide(dir)) << pick;
    EXPECT_EQ(league_install_dir_from_pick(utf8_to_wide(root_ / "elsewhere")), L"");
}

TEST_F(InstallDir, TheRunningClientWinsOverAValidPreferredFolder) {
    std::string const preferred = game_at("pref/League of Legends");
    std::string const client_dir = root_ / "running/League of Legends";
    std::filesystem::create_directories(client_dir);
    testing::FakeClientProcess client;
    testing::FakeClientProcess::Options options;
    options.install_dir = client_dir;
    ASSERT_TRUE(client.start(options));
    if (find_processes_by_name(L"LeagueClientUx.exe").size() != 1)
        GTEST_SKIP() << "another League client started meanwhile";
    EXPECT_EQ(find_league_install_dir(utf8_to_wide(preferred)), utf8_to_wide(client_dir));
    EXPECT_EQ(load_lol_keybinds().source, "padrao");  // the running folder has no settings
}

// Another local account runs a program named like the client (or the game)
// from a folder of its own making: that folder is never chosen.
TEST_F(InstallDir, AnotherUsersClientOrGameChoosesNoFolder) {
    ASSERT_EQ(::geteuid(), 0u) << "another account's process needs root to start (CI runs as root)";
    std::string const preferred = game_at("pref/League of Legends");
    std::string const decoy = root_ / "decoy/Game";
    std::filesystem::create_directories(decoy);
    for (std::filesystem::path p = decoy; p != std::filesystem::path(root_.path()).parent_path(); p = p.parent_path())
        std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
    for (char const* name : {"LeagueClientUx.exe", "League of Legends.exe"}) {
        std::string const program = decoy + "/" + name;
        std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
        platform::SpawnOptions o;
        o.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", program, "30"};
        o.search_path = true;
        platform::ChildProcess other;
        ASSERT_TRUE(other.start(o));
        bool seen = false;
        for (int i = 0; i < 100 && !seen; ++i) {
            for (auto const& p : find_processes_by_name(utf8_to_wide(name)))
                seen = seen || platform::process_user_id(p.pid) == 65534u;
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(seen) << name;
        EXPECT_EQ(find_league_install_dir_running(), L"") << name;
        EXPECT_EQ(find_league_install_dir(utf8_to_wide(preferred)), utf8_to_wide(preferred)) << name;
        EXPECT_TRUE(find_own_processes_by_name(utf8_to_wide(name)).empty()) << name;
        other.kill();
        other.wait();
    }
}

}  // namespace
}  // namespace yonu
