#pragma once
// The program's own typed picture of one moment of champion select, built
// from the League client's session document. Pure: no request, no log, no
// state; safe on any thread.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace yonu {

struct ChampSelectPick {
    int32_t championId = 0;
    int32_t spell1Id = 0;
    int32_t spell2Id = 0;
    std::string displayName = "???";
    int32_t cellId = -1;
    std::string lane;
    bool active = false;
};

struct ChampSelectBan {
    int32_t championId = 0;
    bool completed = false;
    int32_t actorCellId = -1;
};

struct ChampSelectTeam {
    std::vector<ChampSelectPick> picks;  // ascending cellId
    std::vector<ChampSelectBan> bans;    // in the session's action order
    bool acting = false;
};

struct ChampSelectDto {
    ChampSelectTeam blue;
    ChampSelectTeam red;
    std::string timerPhase;
    std::string currentActionType;
    int32_t currentActionId = -1;
    int32_t currentActorCell = -1;
    std::string currentActionSide;
    int32_t currentGroupIndex = -1;
    std::string localSide;
    int32_t localPlayerCellId = -1;
    bool spectator = false;
    int64_t internalNowInEpochMs = 0;
    int64_t adjustedTimeLeftInPhase = 0;
    int64_t totalTimeInPhase = 0;
    std::string gameId;
    int32_t queueId = 0;
    bool isCustomGame = false;
    bool hasSimultaneousBans = false;
    bool hasSimultaneousPicks = false;
};

// Throws nlohmann::json::type_error only for a malformed "actions" list
// (an action that is not an object, or an action key of the wrong type);
// every caller running on a thread of its own must catch it.
ChampSelectDto convert_session(nlohmann::json const& session);

// The team chat room's credentials (every member under "chatDetails" whose
// name holds "password" or "jwt", in any letter case) taken out of a
// champ-select session before it is handed to anything that may send it on.
void remove_chat_credentials(nlohmann::json& session);

}  // namespace yonu
