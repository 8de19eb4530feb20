// The HUD scale read from the game's settings file.
#include "desktop/input/lol_hud.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>

#include "desktop/util/process.h"
#include "input_test_support.h"

namespace yonu {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WinePrefixLayout;
using testing::write_text;

std::string hud_file(std::string const& settings) {
    return R"({"files":[{"name":"Input.ini"},{"name":"game.cfg","sections":[{"name":"General","settings":[]},)"
           R"({"name":"HUD","settings":[)" +
           settings +
           R"(]},{"name":"HUD","settings":[{"name":"GlobalScale","value":"0.9"}]}]},)"
           R"({"name":"game.cfg","sections":[]}]})";
}

struct HudCase {
    std::string text;
    double global;
    double minimap;
    bool found;
    bool unreadable;
};

TEST(HudConfig, ParsesTheFirstHudSectionOrGivesTheStartValues) {
    HudCase const cases[] = {
        {hud_file(R"({"name":"GlobalScale","value":"0.5000"},{"name":"MinimapScale","value":"1.2500"})"), 0.5, 1.25,
         true, false},
        {hud_file(R"({"name":"MinimapScale","value":" 0.75x"})"), -1, 0.75, false, false},
        {hud_file(R"({"name":"GlobalScale","value":0.5})"), -1, -1, false, false},
        {hud_file(R"({"name":"GlobalScale","value":"abc"},{"name":"GlobalScale","value":"2"})"), -1, -1, false, false},
        {hud_file(R"({"name":"GlobalScale","value":"1e999"})"), -1, -1, false, false},
        {hud_file(R"(5,{"name":"GlobalScale","value":"0.5"})"), -1, -1, false, true},
        {hud_file(R"({"name":3,"value":"0.5"})"), -1, -1, false, true},
        {R"({"files":[{"name":"game.cfg"}]})", -1, -1, false, false},
        {R"({"nofiles":[]})", -1, -1, false, false},
        {R"([1,2])", -1, -1, false, false},
        {R"({"files":)", -1, -1, false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        LolHudConfig const r = parse_hud_config(c.text);
        EXPECT_DOUBLE_EQ(r.globalScale, c.global);
        EXPECT_DOUBLE_EQ(r.minimapScale, c.minimap);
        EXPECT_EQ(r.found, c.found);
        EXPECT_EQ(r.source, "");
        EXPECT_EQ(log.has("[Hud] game.cfg ilegivel ("), c.unreadable) << log.text();
    }
}

// The game's folder is found through the product settings file; the log
// line prints a dot also under a locale whose decimal point is a comma.
TEST(HudConfig, LoadLogsTheScalesWithADotUnderAnyLocale) {
    if (!find_processes_by_name(L"LeagueClientUx.exe").empty() ||
        !find_processes_by_name(L"League of Legends.exe").empty())
        GTEST_SKIP() << "a League client or game runs on this machine";
    ScratchDir root;
    WinePrefixLayout prefix(root / "prefix");
    std::string const game = prefix.drive_c() + "/Riot Games/League of Legends";
    write_text(game + "/Game/League of Legends.exe", "MZ");
    prefix.product_settings("product_install_full_path: \"C:/Riot Games/League of Legends\"\n");
    std::optional<ScopedEnv> wineprefix(std::in_place, "WINEPREFIX", prefix.path().c_str());
    ScopedEnv home("HOME", (root / "home").c_str());

    std::string const saved = std::setlocale(LC_ALL, nullptr);
    bool const comma_locale = std::setlocale(LC_ALL, "pt_BR.UTF-8") != nullptr;
    {
        LogCapture log;
        LolHudConfig r = load_lol_hud_config();
        EXPECT_TRUE(log.has("[Hud] PersistedSettings.json nao abriu; escala no padrao"));
        EXPECT_EQ(r.source, "");

        write_text(game + "/Config/PersistedSettings.json",
                   hud_file(R"({"name":"GlobalScale","value":"0.5000"},{"name":"MinimapScale","value":"1.2500"})"));
        r = load_lol_hud_config();
        EXPECT_TRUE(r.found);
        EXPECT_DOUBLE_EQ(r.globalScale, 0.5);
        EXPECT_EQ(r.source, "PersistedSettings.json");
        EXPECT_TRUE(log.has("[Hud] GlobalScale=0.500000 MinimapScale=1.250000 (do jogo)")) << log.text();

        write_text(game + "/Config/PersistedSettings.json", R"({"files":[]})");
        r = load_lol_hud_config();
        EXPECT_EQ(r.source, "PersistedSettings.json");
        EXPECT_TRUE(log.has("[Hud] GlobalScale=-1.000000 MinimapScale=-1.000000 (nao achado)")) << log.text();

        // Without the settings file the folder comes from a running game or
        // client, which other tests start now and then.
        wineprefix.reset();
        if (find_processes_by_name(L"LeagueClientUx.exe").empty() &&
            find_processes_by_name(L"League of Legends.exe").empty()) {
            load_lol_hud_config();
            EXPECT_TRUE(log.has("[Hud] sem pasta do LoL; escala do HUD fica no padrao"));
        }
    }
    std::setlocale(LC_ALL, saved.c_str());
    if (!comma_locale) GTEST_SKIP() << "pt_BR.UTF-8 is not installed; ran under the C locale only";
}

}  // namespace
}  // namespace yonu
