#include <gtest/gtest.h>

#include "desktop/league/lcu_service.h"
#include "desktop/league/live_game.h"

namespace yonu {
namespace {

TEST(GameflowPhaseText, RoundTripsEveryNamedPhase) {
    char const* names[] = {"None",      "Lobby",      "Matchmaking",     "ReadyCheck", "ChampSelect",
                           "GameStart", "InProgress", "WaitingForStats", "EndOfGame",  "Reconnect"};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(parse_gameflow_phase(names[i]), static_cast<GameflowPhase>(i));
        EXPECT_EQ(gameflow_phase_to_string(static_cast<GameflowPhase>(i)), names[i]);
    }
    EXPECT_EQ(parse_gameflow_phase("lobby"), GameflowPhase::Unknown);
    EXPECT_EQ(parse_gameflow_phase("TerminatedInError"), GameflowPhase::Unknown);
    EXPECT_EQ(gameflow_phase_to_string(GameflowPhase::Unknown), "Unknown");
    EXPECT_EQ(gameflow_phase_to_string(static_cast<GameflowPhase>(42)), "Unknown");
}

TEST(RegionMap, KnownRegionsAndPassThrough) {
    EXPECT_EQ(platform_for_region("BR"), "BR1");
    EXPECT_EQ(platform_for_region("KR"), "KR");
    EXPECT_EQ(platform_for_region("EUNE"), "EUN1");
    EXPECT_EQ(platform_for_region("LAS"), "LA2");
    EXPECT_EQ(platform_for_region("br"), "br");
    EXPECT_EQ(platform_for_region("PBE"), "PBE");
}

TEST(LockfileLine, NeedsFivePiecesWithPortAndPassword) {
    auto ok = parse_lockfile_line("LeagueClient:1234:54321:pw-abc:https");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->port, "54321");
    EXPECT_EQ(ok->password, "pw-abc");
    EXPECT_TRUE(parse_lockfile_line("a:b:1:2:https:extra"));
    EXPECT_FALSE(parse_lockfile_line("LeagueClient:1234:54321:pw"));
    EXPECT_FALSE(parse_lockfile_line("LeagueClient:1234:54321:pw:"));  // a trailing ":" adds no piece
    EXPECT_FALSE(parse_lockfile_line("LeagueClient:1234:54321::https"));
    EXPECT_FALSE(parse_lockfile_line("LeagueClient:1234::pw:https"));
    EXPECT_FALSE(parse_lockfile_line(""));
}

TEST(LcuPort, OnlyPlainPortNumbers) {
    for (char const* good : {"1", "2999", "65535"}) EXPECT_TRUE(is_valid_lcu_port(good)) << good;
    for (char const* bad : {"", "0", "65536", "123456", "80@evil.example", "80/x", " 80", "-1", "８０"}) {
        EXPECT_FALSE(is_valid_lcu_port(bad)) << bad;
    }
}

TEST(LcuPath, RefusesWhatCouldLeaveTheClientApi) {
    for (char const* good : {"/lol-lobby/v2/lobby", "/lol-summoner/v1/summoners?name=a..b", "/x/y.json", "/x/.hidden",
                             "/lol-summoner/v1/summoners?name=/./"}) {
        EXPECT_TRUE(is_safe_lcu_path(good)) << good;
    }
    for (char const* bad : {"", "lol-lobby", "/a\r\nX-Evil: 1", "/a\nb", "/../riotclient", "/a/..",
                            "/lol-lobby/v2/received-invitations/./accept", "/lol-summoner/v2/summoners/puuid/.",
                            "/redirect?to=https://evil", "/@evil.example/x", "//evil.example@x"}) {
        EXPECT_FALSE(is_safe_lcu_path(bad)) << bad;
    }
}

TEST(TournamentCode, Syntax) {
    EXPECT_TRUE(is_valid_tournament_code("BR04a-1_z"));
    EXPECT_TRUE(is_valid_tournament_code(std::string(64, 'A')));
    for (std::string bad : {std::string(), std::string(65, 'A'), std::string("AB CD"), std::string("AB#1"),
                            std::string("C\xC3\xB3"
                                        "digo"),
                            std::string("../x")}) {
        EXPECT_FALSE(is_valid_tournament_code(bad)) << bad;
    }
}

TEST(RunePageName, Shortening) {
    EXPECT_EQ(shorten_rune_page_name("Yonu - Ahri Mid - Electrocute"), "Yonu - Ahri Mid");
    EXPECT_EQ(shorten_rune_page_name("YonuAhriMidElectrocuteFull"), "YonuAhriMidElectrocuteFul");
    // The second separator must start at least 3 bytes after the first.
    EXPECT_EQ(shorten_rune_page_name("Yonu - - Ahri Mid Electrocute"),
              std::string("Yonu - - Ahri Mid Electrocute").substr(0, 25));
}

TEST(EventClassification, Table) {
    struct Row {
        char const* name;
        EventCategory category;
        int importance;
    };
    Row rows[] = {{"Ace", EventCategory::kill, 5},
                  {"BaronKill", EventCategory::objective, 5},
                  {"Multikill", EventCategory::kill, 4},
                  {"FirstBlood", EventCategory::kill, 3},
                  {"DragonKill", EventCategory::objective, 3},
                  {"HeraldKill", EventCategory::objective, 3},
                  {"InhibKilled", EventCategory::structure, 3},
                  {"FirstBrick", EventCategory::structure, 3},
                  {"ChampionKill", EventCategory::kill, 2},
                  {"TurretKilled", EventCategory::structure, 2},
                  {"GameStart", EventCategory::misc, 1},
                  {"championkill", EventCategory::misc, 1}};
    for (auto const& r : rows) {
        EventClass c = classify_event_name(r.name);
        EXPECT_EQ(c.category, r.category) << r.name;
        EXPECT_EQ(c.importance, r.importance) << r.name;
    }
    EXPECT_EQ(event_category_to_string(EventCategory::structure), "structure");
    EXPECT_EQ(event_category_to_string(static_cast<EventCategory>(9)), "misc");
}

}  // namespace
}  // namespace yonu
