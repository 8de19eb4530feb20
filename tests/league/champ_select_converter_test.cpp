#include "desktop/league/champ_select_converter.h"

#include <fstream>

#include <gtest/gtest.h>

namespace yonu {
namespace {

using json = nlohmann::json;

json fixture(char const* name) {
    std::ifstream in(std::string(YONU_SOURCE_DIR) + "/tests/league/fixtures/" + name);
    return json::parse(in);
}

std::vector<int> cells(ChampSelectTeam const& team) {
    std::vector<int> out;
    for (auto const& p : team.picks) out.push_back(p.cellId);
    return out;
}

TEST(ConvertSession, DraftWithBans) {
    ChampSelectDto dto = convert_session(fixture("champ_select_draft.json"));

    EXPECT_EQ(dto.localPlayerCellId, 2);
    EXPECT_FALSE(dto.spectator);
    EXPECT_EQ(dto.localSide, "blue");
    EXPECT_EQ(cells(dto.blue), (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(cells(dto.red), (std::vector<int>{5, 7}));

    EXPECT_EQ(dto.blue.picks[0].displayName, "Primeiro");
    EXPECT_EQ(dto.blue.picks[0].lane, "JNG");
    EXPECT_EQ(dto.blue.picks[1].displayName, "Eu Mesmo#BR1");
    EXPECT_EQ(dto.blue.picks[1].lane, "MID");
    EXPECT_EQ(dto.blue.picks[1].spell2Id, 7);
    EXPECT_EQ(dto.blue.picks[2].lane, "SUP");
    EXPECT_EQ(dto.red.picks[0].displayName, "???");
    EXPECT_EQ(dto.red.picks[0].lane, "TOP");
    EXPECT_EQ(dto.red.picks[1].lane, "ADC");

    ASSERT_EQ(dto.blue.bans.size(), 1u);
    EXPECT_EQ(dto.blue.bans[0].championId, 238);
    EXPECT_TRUE(dto.blue.bans[0].completed);
    ASSERT_EQ(dto.red.bans.size(), 2u);
    EXPECT_EQ(dto.red.bans[0].championId, 0);  // completed without a champion still counts
    EXPECT_EQ(dto.red.bans[0].actorCellId, 5);
    EXPECT_EQ(dto.red.bans[1].championId, 55);
    EXPECT_FALSE(dto.red.bans[1].completed);

    // The open ban without a champion is the current action, though not a ban.
    EXPECT_EQ(dto.currentActionType, "ban");
    EXPECT_EQ(dto.currentActionId, 3);
    EXPECT_EQ(dto.currentActorCell, 2);
    EXPECT_EQ(dto.currentActionSide, "blue");
    EXPECT_EQ(dto.currentGroupIndex, 0);
    EXPECT_TRUE(dto.blue.acting);
    EXPECT_FALSE(dto.red.acting);
    EXPECT_TRUE(dto.blue.picks[1].active);
    EXPECT_FALSE(dto.blue.picks[2].active);
    EXPECT_EQ(dto.blue.picks[2].championId, 0);

    EXPECT_EQ(dto.gameId, "6543210987");
    EXPECT_EQ(dto.queueId, 420);
    EXPECT_EQ(dto.timerPhase, "BAN_PICK");
    EXPECT_EQ(dto.adjustedTimeLeftInPhase, 29500);
    EXPECT_EQ(dto.internalNowInEpochMs, 1765700000000LL);
    EXPECT_EQ(dto.totalTimeInPhase, 30000);
}

TEST(ConvertSession, HoveredPickOfTheActingPlayer) {
    json s = fixture("champ_select_draft.json");
    s["actions"][0][2]["completed"] = true;
    s["actions"][0][3]["completed"] = true;
    s["actions"][2][0]["completed"] = true;
    ChampSelectDto dto = convert_session(s);
    EXPECT_EQ(dto.currentActionId, 12);
    EXPECT_EQ(dto.currentActionType, "pick");
    EXPECT_EQ(dto.currentGroupIndex, 2);
    EXPECT_EQ(dto.blue.picks[2].cellId, 4);
    EXPECT_EQ(dto.blue.picks[2].championId, 157);
    EXPECT_TRUE(dto.blue.picks[2].active);
    EXPECT_TRUE(dto.blue.acting);
    for (auto const& p : dto.red.picks) EXPECT_FALSE(p.active);
}

TEST(ConvertSession, BlindPickWithoutBans) {
    json s = {
        {"localPlayerCellId", 1},
        {"hasSimultaneousPicks", true},
        {"queueId", 430},
        {"myTeam", {{{"cellId", 1}, {"team", 1}, {"championId", 22}, {"gameName", "Solo"}}}},
        {"actions", {{{{"id", 1}, {"actorCellId", 1}, {"type", "pick"}, {"championId", 22}, {"completed", false}}}}}};
    ChampSelectDto dto = convert_session(s);
    EXPECT_TRUE(dto.hasSimultaneousPicks);
    EXPECT_EQ(dto.queueId, 430);
    ASSERT_EQ(dto.blue.picks.size(), 1u);
    EXPECT_EQ(dto.blue.picks[0].championId, 22);
    EXPECT_TRUE(dto.blue.picks[0].active);
    EXPECT_TRUE(dto.blue.bans.empty());
    EXPECT_TRUE(dto.red.bans.empty());
}

struct SideCase {
    char const* name;
    json session;
    std::string side;
    bool spectator;
};

TEST(ConvertSession, LocalSideAndSpectator) {
    std::vector<SideCase> cases = {
        {"cell 3, no teams", {{"localPlayerCellId", 3}}, "blue", false},
        {"cell 7, no teams", {{"localPlayerCellId", 7}}, "red", false},
        {"cell 3 placed red", {{"localPlayerCellId", 3}, {"myTeam", {{{"cellId", 3}, {"team", 2}}}}}, "red", false},
        {"cell 12", {{"localPlayerCellId", 12}}, "red", false},
        {"spectating cell 2", {{"localPlayerCellId", 2}, {"isSpectating", true}}, "blue", true},
        {"no local cell", json::object(), "red", true},
        {"local cell as float", {{"localPlayerCellId", 2.0}}, "red", true},
    };
    for (auto const& c : cases) {
        ChampSelectDto dto = convert_session(c.session);
        EXPECT_EQ(dto.localSide, c.side) << c.name;
        EXPECT_EQ(dto.spectator, c.spectator) << c.name;
    }
}

TEST(ConvertSession, NotAnObjectGivesTheInitialSnapshot) {
    for (json s : {json(), json::array({1, 2}), json("text")}) {
        ChampSelectDto dto = convert_session(s);
        EXPECT_TRUE(dto.blue.picks.empty());
        EXPECT_TRUE(dto.localSide.empty());
        EXPECT_EQ(dto.localPlayerCellId, -1);
        EXPECT_FALSE(dto.spectator);
        EXPECT_EQ(dto.currentActionId, -1);
    }
}

TEST(ConvertSession, PlayersOutsideTheBoardAndNames) {
    json s = {{"localPlayerCellId", 0},
              {"myTeam",
               {{{"cellId", 10}},
                {{"cellId", -1}},
                {{"cellId", 2.0}},
                {{"team", 1}},
                {{"cellId", 1}, {"team", 2}, {"gameName", "Red"}, {"tagLine", ""}},
                {{"cellId", 4}, {"gameName", "\xE2\x80\x8B"}, {"tagLine", "BR1"}},
                {{"cellId", 0}, {"gameName", "Blue"}, {"assignedPosition", "Top"}},
                {{"cellId", 2}, {"gameName", 42}, {"assignedPosition", ""}},
                "not an object"}}};
    ChampSelectDto dto = convert_session(s);
    EXPECT_EQ(cells(dto.blue), (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(cells(dto.red), (std::vector<int>{1}));
    EXPECT_EQ(dto.red.picks[0].displayName, "Red");
    EXPECT_EQ(dto.blue.picks[0].displayName, "Blue");
    EXPECT_EQ(dto.blue.picks[0].lane, "TOP");
    EXPECT_EQ(dto.blue.picks[1].displayName, "???");
    EXPECT_EQ(dto.blue.picks[1].lane, "");
    EXPECT_EQ(dto.blue.picks[2].displayName, "???");
}

TEST(ConvertSession, CustomGameIdsAndWrongTypesOutsideActions) {
    struct Case {
        json session;
        std::string game_id;
    };
    std::vector<Case> cases = {
        {{{"gameId", 0}, {"id", "abc-123"}}, "abc-123"},
        {{{"gameId", 9876543210123ULL}}, "9876543210123"},
        {{{"gameId", 12.0}}, ""},
        {{{"gameId", -5}, {"id", 7}}, "7"},
        {{{"gameId", ""}, {"id", ""}}, ""},
    };
    for (auto const& c : cases) EXPECT_EQ(convert_session(c.session).gameId, c.game_id) << c.session.dump();

    json s = {{"isCustomGame", true},
              {"queueId", 420.0},
              {"hasSimultaneousBans", "yes"},
              {"timer", {{"phase", 3}, {"adjustedTimeLeftInPhase", 29500}, {"totalTimeInPhase", "30000"}}},
              {"myTeam", "nope"},
              {"actions", {1, "x", json::array()}}};
    ChampSelectDto dto = convert_session(s);
    EXPECT_TRUE(dto.isCustomGame);
    EXPECT_EQ(dto.queueId, 0);
    EXPECT_FALSE(dto.hasSimultaneousBans);
    EXPECT_EQ(dto.timerPhase, "");
    EXPECT_EQ(dto.adjustedTimeLeftInPhase, 29500);
    EXPECT_EQ(dto.totalTimeInPhase, 0);
    EXPECT_EQ(dto.currentActionId, -1);
}

TEST(ConvertSession, ActionListOfWrongTypesThrowsTheLibraryTypeError) {
    std::vector<std::pair<json, std::string>> cases = {
        {{{"actions", {{5}}}}, "cannot use value() with number"},
        {{{"actions", {{{{"type", 3}}}}}}, "type must be string, but is number"},
        {{{"actions", {{{{"id", "7"}}}}}}, "type must be number, but is string"},
        {{{"actions", {{{{"championId", nullptr}}}}}}, "type must be number, but is null"},
        {{{"actions", {{{{"completed", 1}}}}}}, "type must be boolean, but is number"},
    };
    for (auto const& [session, message] : cases) {
        try {
            convert_session(session);
            ADD_FAILURE() << "no error for " << session.dump();
        } catch (nlohmann::json::type_error const& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    // A boolean converts where a number is read, as the library allows.
    EXPECT_NO_THROW(convert_session(json{{"actions", {{{{"id", true}, {"type", "pick"}}}}}}));
}

// Numbers no 32-bit field holds, from a client that sends what it likes:
// never narrowed into another cell or champion (and no undefined float
// conversion, which the sanitizer build stops on), but counted as absent.
TEST(ConvertSession, NumbersBeyondTheFieldWidthCountAsAbsent) {
    for (json const& huge : {json(1e20), json(-1e20), json(1099511627776LL + 3), json(-1099511627776LL),
                             json(18446744073709551615ULL), json(4294967296.0 + 2)}) {
        json s = {{"localPlayerCellId", huge},
                  {"queueId", huge},
                  {"myTeam", {{{"cellId", 2}, {"championId", huge}, {"team", 1}}, {{"cellId", huge}, {"team", 1}}}},
                  {"timer", {{"internalNowInEpochMs", huge}}},
                  {"actions",
                   {{{{"id", huge}, {"type", "ban"}, {"actorCellId", huge}, {"championId", huge}, {"completed", true}},
                     {{"id", 4}, {"type", "pick"}, {"actorCellId", 2}, {"championId", huge}, {"completed", false}}}}}};
        ChampSelectDto dto;
        ASSERT_NO_THROW(dto = convert_session(s)) << huge.dump();
        EXPECT_EQ(dto.localPlayerCellId, -1) << huge.dump();
        EXPECT_EQ(dto.queueId, 0) << huge.dump();
        ASSERT_EQ(cells(dto.blue), std::vector<int>{2}) << huge.dump();
        EXPECT_EQ(dto.blue.picks[0].championId, 0) << huge.dump();
        ASSERT_EQ(dto.red.bans.size(), 1u) << huge.dump();
        EXPECT_EQ(dto.red.bans[0].championId, 0) << huge.dump();
        EXPECT_EQ(dto.red.bans[0].actorCellId, -1) << huge.dump();
        EXPECT_EQ(dto.currentActionId, 4) << huge.dump();
        EXPECT_EQ(dto.currentActorCell, 2) << huge.dump();
    }
    // A whole float inside the range still reads as the library reads it.
    ChampSelectDto dto = convert_session(
        json{{"actions", {{{{"id", 7.0}, {"type", "pick"}, {"actorCellId", 3.0}, {"completed", false}}}}}});
    EXPECT_EQ(dto.currentActionId, 7);
    EXPECT_EQ(dto.currentActorCell, 3);
}

TEST(ConvertSession, UncompletedActionWithoutIdLetsTheNextOneBeTaken) {
    json s = {{"localPlayerCellId", 6},
              {"actions",
               {{{{"type", "ban"}, {"actorCellId", 1}, {"completed", false}},
                 {{"id", 8}, {"type", "pick"}, {"actorCellId", 6}, {"championId", 99}, {"completed", false}},
                 {{"id", 9}, {"type", "pick"}, {"actorCellId", -1}, {"completed", false}}}}}};
    ChampSelectDto dto = convert_session(s);
    EXPECT_EQ(dto.currentActionId, 8);
    EXPECT_EQ(dto.currentActionSide, "red");
    EXPECT_TRUE(dto.red.acting);
    EXPECT_TRUE(dto.blue.acting);  // the id-less action was taken first
}

}  // namespace
}  // namespace yonu
