#pragma once
// The fake League client's custom lobby, its summoners and its gameflow
// phase, as state the lobby routes change:
//
//   GET    /lol-gameflow/v1/session               {"phase": <phase>} (when no fixture route answers it)
//   GET    /lol-lobby/v2/lobby                    the lobby built from its members, 404 without one
//   DELETE /lol-lobby/v2/lobby                    leaves: no lobby, phase None
//   POST   /lol-lobby/v1/tournaments/<code>/join  a lobby of "tournament_members", phase Lobby
//   POST   /lol-lobby/v2/lobby/team/SPECTATOR     the local member to the spectator slots, unless
//                                                 refusals remain (409 holding "TEAM_SIZE_LIMIT")
//   POST   /lol-lobby/v1/lobby/custom/switch-teams the local member to the other team ("stuck_team": no move)
//   POST   /lol-lobby/v2/lobby/members/<id>/promote that member leads (404 for an unknown one,
//                                                 "promote_status" for the ids listed in "promote_refused")
//   POST   /lol-lobby/v1/lobby/custom/start-champ-select  phase ChampSelect
//   POST   /lol-summoner/v2/summoners/puuid       the known summoners among the PUUIDs ("batch_status")
//   GET    /lol-summoner/v2/summoners/puuid/<p>   one summoner by PUUID (percent-decoded), else 404
//   GET    /lol-summoner/v1/summoners/<id>        one summoner by id, else 404
//
// Control: POST /__fake/lobby merges the given members into the state
// (below), GET /__fake/lobby returns it. State:
//   {"phase": "None", "members": [member...] or null (no lobby), "raw_lobby": doc (served as is),
//    "tournament_members": [member...], "join_status": 204, "spectator_refusals": 0,
//    "refusal_status": 409, "stuck_team": false, "promote_refused": [ids], "promote_status": 500,
//    "batch_status": 200, "summoners": [{"summonerId","puuid","gameName","tagLine","displayName"}...]}
// member: {"summonerId", "puuid", "summonerName", "teamId", "isSpectator", "isLeader", "isBot", "local"}
#include <string>

#include <nlohmann/json.hpp>

namespace yonu::peers {

struct LobbyReply {
    int status = 0;
    std::string body;
};

class FakeLobby {
public:
    FakeLobby();

    // A League client route of the lobby; false when it is not one. The
    // path is the raw one, percent-encoded parts still encoded.
    bool handle(std::string const& method, std::string const& path, std::string const& body, LobbyReply& reply);
    // "/__fake/lobby"; false for any other control route.
    bool control(std::string const& method, std::string const& what, std::string const& body, LobbyReply& reply);

private:
    nlohmann::json lobby_document() const;
    nlohmann::json* local_member();
    nlohmann::json const* summoner_where(char const* key, nlohmann::json const& value) const;

    nlohmann::json state_;
};

}  // namespace yonu::peers
