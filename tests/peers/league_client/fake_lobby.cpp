#include "league_client/fake_lobby.h"

#include <cstdlib>

namespace yonu::peers {

using json = nlohmann::json;

namespace {

bool starts_with(std::string const& s, std::string const& prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(std::string const& s, std::string const& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string percent_decode(std::string const& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

LobbyReply reply_json(int status, json const& body) { return LobbyReply{status, body.dump()}; }
LobbyReply not_found() {
    return reply_json(404, {{"errorCode", "RPC_ERROR"}, {"httpStatus", 404}, {"message", "LOBBY_NOT_FOUND"}});
}

}  // namespace

FakeLobby::FakeLobby()
    : state_({{"phase", "None"},
              {"members", nullptr},
              {"raw_lobby", nullptr},
              {"tournament_members", json::array()},
              {"join_status", 204},
              {"spectator_refusals", 0},
              {"refusal_status", 409},
              {"stuck_team", false},
              {"promote_refused", json::array()},
              {"promote_status", 500},
              {"batch_status", 200},
              {"summoners", json::array()}}) {}

json* FakeLobby::local_member() {
    if (!state_["members"].is_array()) return nullptr;
    for (auto& m : state_["members"])
        if (m.value("local", false)) return &m;
    return nullptr;
}

json const* FakeLobby::summoner_where(char const* key, json const& value) const {
    for (auto const& s : state_["summoners"])
        if (s.contains(key) && s[key] == value) return &s;
    return nullptr;
}

json FakeLobby::lobby_document() const {
    if (!state_["raw_lobby"].is_null()) return state_["raw_lobby"];
    json doc = {{"gameConfig",
                 {{"customTeam100", json::array()},
                  {"customTeam200", json::array()},
                  {"customSpectators", json::array()},
                  {"isCustom", true}}},
                {"members", json::array()}};
    for (auto const& m : state_["members"]) {
        json member = m;
        member.erase("local");
        if (m.value("local", false)) doc["localMember"] = member;
        doc["members"].push_back(member);
        char const* list = m.value("isSpectator", false)   ? "customSpectators"
                           : m.value("teamId", 100) == 200 ? "customTeam200"
                                                           : "customTeam100";
        doc["gameConfig"][list].push_back(member);
    }
    return doc;
}

bool FakeLobby::handle(std::string const& method, std::string const& path, std::string const& body, LobbyReply& reply) {
    static std::string const kJoin = "/lol-lobby/v1/tournaments/";
    static std::string const kMembers = "/lol-lobby/v2/lobby/members/";
    static std::string const kByPuuid = "/lol-summoner/v2/summoners/puuid/";
    static std::string const kById = "/lol-summoner/v1/summoners/";
    bool const in_lobby = state_["members"].is_array() || !state_["raw_lobby"].is_null();

    if (method == "GET" && path == "/lol-gameflow/v1/session") {
        reply = reply_json(200, {{"phase", state_["phase"]}, {"gameData", {{"queue", {{"id", 0}}}}}});
    } else if (method == "GET" && path == "/lol-lobby/v2/lobby") {
        reply = in_lobby ? reply_json(200, lobby_document()) : not_found();
    } else if (method == "DELETE" && path == "/lol-lobby/v2/lobby") {
        if (!in_lobby) {
            reply = not_found();
            return true;
        }
        state_["members"] = nullptr;
        state_["raw_lobby"] = nullptr;
        state_["phase"] = "None";
        reply = LobbyReply{204, ""};
    } else if (method == "POST" && starts_with(path, kJoin) && ends_with(path, "/join")) {
        int const status = state_["join_status"].get<int>();
        if (status < 200 || status > 299) {
            reply = reply_json(status, {{"httpStatus", status}, {"message", "join refused"}});
            return true;
        }
        state_["members"] = state_["tournament_members"];
        state_["phase"] = "Lobby";
        reply = LobbyReply{status, ""};
    } else if (method == "POST" && path == "/lol-lobby/v2/lobby/team/SPECTATOR") {
        json* me = local_member();
        if (!me) {
            reply = not_found();
            return true;
        }
        if (int const left = state_["spectator_refusals"].get<int>(); left > 0) {
            state_["spectator_refusals"] = left - 1;
            int const status = state_["refusal_status"].get<int>();
            reply = reply_json(status, {{"errorCode", "RPC_ERROR"},
                                        {"httpStatus", status},
                                        {"message", "Unable to switch teams: TEAM_SIZE_LIMIT"}});
            return true;
        }
        (*me)["isSpectator"] = true;
        reply = LobbyReply{204, ""};
    } else if (method == "POST" && path == "/lol-lobby/v1/lobby/custom/switch-teams") {
        json* me = local_member();
        if (!me) {
            reply = not_found();
            return true;
        }
        if (!state_["stuck_team"].get<bool>()) {
            (*me)["isSpectator"] = false;
            (*me)["teamId"] = me->value("teamId", 100) == 100 ? 200 : 100;
        }
        reply = LobbyReply{204, ""};
    } else if (method == "POST" && starts_with(path, kMembers) && ends_with(path, "/promote")) {
        long long const id = std::atoll(path.c_str() + kMembers.size());
        json* target = nullptr;
        if (state_["members"].is_array())
            for (auto& m : state_["members"])
                if (m.value("summonerId", 0LL) == id && !m.value("local", false)) target = &m;
        if (!target) {
            reply = not_found();
            return true;
        }
        for (auto const& refused : state_["promote_refused"]) {
            if (refused == id) {
                reply = LobbyReply{state_["promote_status"].get<int>(), ""};
                return true;
            }
        }
        for (auto& m : state_["members"]) m["isLeader"] = false;
        (*target)["isLeader"] = true;
        reply = LobbyReply{200, ""};
    } else if (method == "POST" && path == "/lol-lobby/v1/lobby/custom/start-champ-select") {
        if (!in_lobby) {
            reply = not_found();
            return true;
        }
        state_["phase"] = "ChampSelect";
        reply = LobbyReply{204, ""};
    } else if (method == "POST" && path == "/lol-summoner/v2/summoners/puuid") {
        json const wanted = json::parse(body, nullptr, false);
        json found = json::array();
        if (wanted.is_array())
            for (auto const& p : wanted)
                if (json const* s = summoner_where("puuid", p)) found.push_back(*s);
        reply = reply_json(state_["batch_status"].get<int>(), found);
    } else if (method == "GET" && starts_with(path, kByPuuid)) {
        json const* s = summoner_where("puuid", percent_decode(path.substr(kByPuuid.size())));
        reply = s ? reply_json(200, *s) : not_found();
    } else if (method == "GET" && starts_with(path, kById) && path.find('?') == std::string::npos) {
        json const* s = summoner_where("summonerId", std::atoll(path.c_str() + kById.size()));
        reply = s ? reply_json(200, *s) : not_found();
    } else {
        return false;
    }
    return true;
}

bool FakeLobby::control(std::string const& method, std::string const& what, std::string const& body,
                        LobbyReply& reply) {
    if (what != "lobby") return false;
    if (method == "POST") {
        json const patch = json::parse(body, nullptr, false);
        if (!patch.is_object()) {
            reply = LobbyReply{400, ""};
            return true;
        }
        for (auto const& [key, value] : patch.items()) state_[key] = value;
        reply = LobbyReply{204, ""};
    } else {
        reply = reply_json(200, state_);
    }
    return true;
}

}  // namespace yonu::peers
