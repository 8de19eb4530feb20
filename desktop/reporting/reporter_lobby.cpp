// The reporter account's League client lobby operations: the spectator
// check, one spectator attempt, the team side and the lobby roster. They
// keep no state and read nothing of the object but its clock.
#include <map>
#include <vector>

#include "desktop/reporting/reporter_ops.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/json_numbers.h"
#include "desktop/util/strings.h"
#include "platform/json_text.h"

namespace yonu {

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

void log(std::string const& line) { dbg_log(line.c_str()); }

// The lobby document when the client answers it with 200, else discarded.
json lobby_document(LcuService* link) {
    HttpResponse const r = link->lcu_get("/lol-lobby/v2/lobby");
    if (!r.ok || r.status != 200) return json(json::value_t::discarded);
    return yonu::platform::parse_json_or_discarded(r.body);
}

// The local member's `key` in the lobby the client answers, or null.
json local_member_value(LcuService* link, char const* key) {
    json const doc = lobby_document(link);
    if (!doc.is_object()) return nullptr;
    auto const local = doc.find("localMember");
    if (local == doc.end() || !local->is_object()) return nullptr;
    auto const value = local->find(key);
    return value == local->end() ? json() : *value;
}

// The local member's team, or -1 when the lobby does not say (or says a
// number no team id can be).
int current_team(LcuService* link) { return json_int32(local_member_value(link, "teamId")).value_or(-1); }

std::string text_member(json const& object, char const* key) {
    auto const it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Adds one summoner's name to the map. A "puuid" that is present but not
// text throws the JSON library's type error.
void apply_name_rule(json const& summoner, std::map<std::string, std::string>& names) {
    if (!summoner.is_object()) return;
    std::string const puuid = summoner.value("puuid", std::string());
    std::string game_name = clean_riot_name(text_member(summoner, "gameName"));
    std::string const tag = clean_riot_name(text_member(summoner, "tagLine"));
    if (game_name.empty()) game_name = clean_riot_name(text_member(summoner, "displayName"));
    if (puuid.empty() || game_name.empty()) return;
    names[puuid] = tag.empty() ? game_name : game_name + "#" + tag;
}

}  // namespace

std::string ReporterOps::request_detail(HttpResponse const& r, std::size_t body_bytes) {
    std::string detail = "HTTP " + std::to_string(r.status);
    if (!r.body.empty()) detail += " " + r.body.substr(0, body_bytes);
    return detail;
}

int ReporterOps::is_spectator(LcuService* link) const {
    json const flag = local_member_value(link, "isSpectator");
    if (!flag.is_boolean()) return -1;
    return flag.get<bool>() ? 1 : 0;
}

bool ReporterOps::try_spectator(LcuService* link, std::string* detail) const {
    HttpResponse const r = link->lcu_post("/lol-lobby/v2/lobby/team/SPECTATOR", "");
    std::string const text = request_detail(r, 160);
    log("[ReporterOps] POST /lol-lobby/v2/lobby/team/SPECTATOR -> " + text);
    if (detail) *detail = text;
    if (r.status != 200 && r.status != 204) return false;
    for (int i = 0; i < 4; ++i) {
        if (!pause(milliseconds(500))) return false;
        if (is_spectator(link) == 1) return true;
    }
    return false;
}

std::string ReporterOps::ensure_side(LcuService* link, std::string const& side) const {
    int wanted = 0;
    std::string label;
    if (side == "blue") {
        wanted = 100;
        label = "lado azul";
    } else if (side == "red") {
        wanted = 200;
        label = "lado vermelho";
    } else {
        return "como jogador";
    }
    if (!pause(milliseconds(1200))) return {};
    std::string last_detail;
    for (int i = 0; i < 3; ++i) {
        int const team = current_team(link);
        if (team == wanted) return "como jogador, " + label;
        if (team == -1) {
            if (!pause(milliseconds(1000))) return {};
            continue;
        }
        HttpResponse const r = link->lcu_post("/lol-lobby/v1/lobby/custom/switch-teams", "");
        last_detail = request_detail(r, 120);
        log("[ReporterOps] switch-teams (time " + std::to_string(team) + " -> " + std::to_string(wanted) + ") -> " +
            last_detail);
        if (!pause(milliseconds(900))) return {};
    }
    if (current_team(link) == wanted) return "como jogador, " + label;
    std::string text = "como jogador, mas no lado errado: troque pro " + label;
    if (!last_detail.empty()) text += " (" + last_detail + ")";
    return text;
}

json ReporterOps::read_lobby(LcuService* link) const {
    if (!link) return json::object();
    json const doc = lobby_document(link);
    if (!doc.is_object()) return json::object();
    auto const config = doc.find("gameConfig");
    if (config == doc.end() || !config->is_object()) return json::object();

    struct Member {
        std::string list;
        std::string puuid;
        std::string lobby_name;
    };
    std::vector<Member> members;
    for (auto const& [key, list] : {std::pair{"customTeam100", "team1"}, std::pair{"customTeam200", "team2"},
                                    std::pair{"customSpectators", "spectators"}}) {
        auto const array = config->find(key);
        if (array == config->end() || !array->is_array()) continue;
        for (auto const& element : *array) {
            if (!element.is_object()) continue;
            if (element.value("isBot", false)) continue;  // a non-boolean throws, as the caller expects
            Member m{list, text_member(element, "puuid"), clean_riot_name(text_member(element, "summonerName"))};
            if (m.puuid.empty() && m.lobby_name.empty()) continue;
            members.push_back(std::move(m));
        }
    }
    if (members.empty()) return json::object();

    std::map<std::string, std::string> names;
    std::string via = "summonerName";
    json puuids = json::array();
    for (auto const& m : members)
        if (!m.puuid.empty()) puuids.push_back(m.puuid);
    if (!puuids.empty()) {
        HttpResponse const batch = link->lcu_post("/lol-summoner/v2/summoners/puuid", puuids.dump());
        if (batch.ok && batch.status == 200) {
            json const reply = yonu::platform::parse_json_or_discarded(batch.body);
            if (reply.is_array()) {
                try {
                    for (auto const& summoner : reply) apply_name_rule(summoner, names);
                } catch (json::exception const&) {
                    // The names found before the bad element stay.
                }
            }
        }
        if (!names.empty()) via = "batch";
        for (auto const& m : members) {
            if (m.puuid.empty() || names.count(m.puuid)) continue;
            // The PUUID comes from the lobby: encoded, so it stays one path segment.
            HttpResponse const one = link->lcu_get("/lol-summoner/v2/summoners/puuid/" + percent_encode(m.puuid));
            if (!one.ok || one.status != 200) continue;
            json const reply = yonu::platform::parse_json_or_discarded(one.body);
            if (reply.is_discarded()) continue;
            try {
                apply_name_rule(reply, names);
            } catch (json::exception const&) {
                continue;
            }
            if (names.count(m.puuid) && via == "summonerName") via = "single";
        }
    }

    json roster = {{"spectators", json::array()}, {"team1", json::array()}, {"team2", json::array()}, {"via", via}};
    for (auto const& m : members) {
        auto const found = names.find(m.puuid);
        std::string const name = found != names.end() ? found->second : m.lobby_name;
        if (name.empty()) continue;
        roster[m.list].push_back(name);
    }
    if (roster["team1"].empty() && roster["team2"].empty()) return json::object();
    return roster;
}

}  // namespace yonu
