// Replays: JSONL files of live documents and script lines, played through
// process_snapshot, must yield exactly their reviewed golden lists, with the
// raw sink and through the real gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "coaching/replay_golden.h"
#include "coaching/replay_support.h"
#include "game/fake_game.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using testing::AnalysisHarness;
using testing::first_difference;
using testing::load_golden;
using testing::SinkMode;
using testing::SnapshotBuilder;
using Step = peers::FakeGame::LiveStep;

// The mid laner's first five minutes: a static lobby polled every 10 s (and at
// 237 s and 267 s), a solo death to the lane opponent at 205 s with first blood.
std::string lane_game_replay() {
    std::ostringstream out;
    out << json{{"identity", {{"team", "ORDER"}, {"role", "MIDDLE"}, {"championId", 103}, {"riotId", "Ana#BR1"}}}}
               .dump()
        << "\n";
    out << json{{"preGame", {{{"queueType", "RANKED_SOLO_5x5"}, {"tier", "GOLD"}, {"division", "II"}, {"lp", 40}}}}}
               .dump()
        << "\n";
    out << json{{"at", 100}, {"meta", {{"laneKillWindowSec", {{"fromSec", 150}, {"toSec", 240}}}}}}.dump() << "\n";
    auto b = SnapshotBuilder::lobby();
    std::vector<double> times;
    for (int t = 10; t <= 300; t += 10) times.push_back(t);
    times.insert(std::upper_bound(times.begin(), times.end(), 237.0), 237.0);
    times.insert(std::upper_bound(times.begin(), times.end(), 267.0), 267.0);
    for (double t : times) {
        if (t == 210) {
            b.kill("Zed", "Ahri", {}, 205)
                .event({{"EventName", "FirstBlood"}, {"Recipient", "Zed#BR1"}, {"EventTime", 205.0}});
            b.dead("Ahri", true, 7).scores("Ahri", 0, 1, 0, 0).scores("Zed", 1, 0, 0, 0).health(0);
        }
        if (t == 220) b.dead("Ahri", false).health(1000);
        out << b.at(t).build().dump() << "\n";
    }
    return out.str();
}

void put(std::ostream& out, json const& line) { out << line.dump() << "\n"; }

// The lane game as a mirror match: the enemy mid laner (Zed#BR1) plays
// Ahri. At 275 s and 276 s he kills Garen and Lee Sin (20 s timers), a
// double kill of his.
std::string mirror_lane_game_replay() {
    std::istringstream in(lane_game_replay());
    std::ostringstream out;
    std::string text;
    while (std::getline(in, text)) {
        json line = json::parse(text);
        if (line.contains("allPlayers")) {
            double const t = line["gameData"]["gameTime"].get<double>();
            for (json& p : line["allPlayers"]) {
                if (p["riotId"] == "Zed#BR1") {
                    p["championName"] = "Ahri";
                    if (t >= 280) p["scores"]["kills"] = 3;
                }
                if (t >= 280 && (p["riotId"] == "Garen#BR1" || p["riotId"] == "LeeSin#BR1")) {
                    p["scores"]["deaths"] = 1;
                    p["isDead"] = t < 300;
                    p["respawnTimer"] = t < 300 ? 300 - t : 0.0;
                }
            }
            if (t >= 280) {
                json& events = line["events"]["Events"];
                for (auto const& [victim, at] :
                     {std::pair<char const*, double>{"Garen#BR1", 275.0}, {"LeeSin#BR1", 276.0}})
                    events.push_back({{"EventID", events.size()},
                                      {"EventName", "ChampionKill"},
                                      {"KillerName", "Zed#BR1"},
                                      {"VictimName", victim},
                                      {"Assisters", json::array()},
                                      {"EventTime", at}});
                events.push_back({{"EventID", events.size()},
                                  {"EventName", "Multikill"},
                                  {"KillerName", "Zed#BR1"},
                                  {"KillStreak", 2},
                                  {"EventTime", 276.0}});
            }
        }
        put(out, line);
    }
    return out.str();
}

json identity_line(std::string const& role, int champion_id, std::string const& riot_id) {
    return {{"identity", {{"team", "ORDER"}, {"role", role}, {"championId", champion_id}, {"riotId", riot_id}}}};
}

json pre_game_line(std::string const& tier) {
    return {{"preGame", {{{"queueType", "RANKED_SOLO_5x5"}, {"tier", tier}, {"division", "II"}, {"lp", 40}}}}};
}

std::vector<std::string> const kChampions = {"Garen",  "LeeSin", "Ahri", "Jinx",    "Thresh",
                                             "Darius", "Vi",     "Zed",  "Caitlyn", "Lux"};
std::vector<std::string> const kEnemies = {"Darius", "Vi", "Zed", "Caitlyn", "Lux"};

void ward_score(SnapshotBuilder& b, std::string const& champ, double score) {
    b.player(champ)["scores"]["wardScore"] = score;
}

// The mid laner joins at 700 s (a restart of the program, say): the backlog
// (first blood, a dragon, an enemy turret, a kill and a multikill) is seeded
// silently. Polled every 2 s until 830 s: the enemy jungler and the side
// lanes stay out of sight, Ahri kills Zed at 759 s (30 s timer), both buy a
// big item at 770 s, after the service's list of completed items came.
std::string late_join_replay() {
    std::ostringstream out;
    put(out, identity_line("MIDDLE", 103, "Ana#BR1"));
    put(out, pre_game_line("GOLD"));
    put(out, {{"meta", {{"firstItemBenchSec", 400}}}});
    // The service's list of completed items arrives late and replaces the built-in one.
    put(out, {{"at", 750}, {"completedItems", {3089, 3157, 6692}}});
    auto b = SnapshotBuilder::lobby();
    std::map<std::string, int> const levels = {{"Garen", 11},   {"LeeSin", 11}, {"Ahri", 12}, {"Jinx", 10},
                                               {"Thresh", 9},   {"Darius", 12}, {"Vi", 12},   {"Zed", 12},
                                               {"Caitlyn", 11}, {"Lux", 10}};
    for (auto const& [champ, level] : levels) {
        b.level(champ, level).holds(champ, {1055}).scores(champ, 0, 0, 0, 50);
    }
    b.holds("Ahri", {1056, 1052, 3340}).holds("Zed", {1036, 1055, 3340});
    b.kill("Zed", "Ahri", {}, 300)
        .event({{"EventName", "FirstBlood"}, {"Recipient", "Zed#BR1"}, {"EventTime", 300.0}})
        .event({{"EventName", "DragonKill"}, {"KillerName", "Jinx#BR1"}, {"DragonType", "Fire"}, {"EventTime", 500.0}})
        .event({{"EventName", "TurretKilled"}, {"TurretKilled", "Turret_T2_C_05_A"}, {"EventTime", 600.0}})
        .kill("Ahri", "Zed", {}, 650)
        .event({{"EventName", "Multikill"}, {"KillerName", "Ana#BR1"}, {"KillStreak", 2}, {"EventTime", 650.0}});
    int ahri_cs = 100;
    int zed_cs = 100;
    for (int t = 700; t <= 830; t += 2) {
        bool const zed_dead = t >= 760 && t < 790;
        if (t == 760) b.kill("Ahri", "Zed", {}, 759);
        // Each builds a finished item on a component it held: the component leaves the list.
        if (t == 770) b.holds("Ahri", {1056, 3157, 3340}).holds("Zed", {1055, 3071, 3340});
        b.scores("Ahri", t >= 760 ? 2 : 1, 1, 0, ahri_cs).scores("Zed", 1, t >= 760 ? 2 : 1, 0, zed_cs);
        b.dead("Zed", zed_dead, zed_dead ? 30.0 - (t - 760) : 0.0);
        put(out, b.at(t).build());
        ++ahri_cs;
        if (!zed_dead) ++zed_cs;
    }
    return out.str();
}

// The jungler's first eight minutes, polled every 2 s. Everyone levels
// together; the enemies show themselves on every poll (their ward score
// moves) except Vi between 122 s and 178 s. Lee Sin takes first blood on Vi
// at 219 s (14 s timer), dies to Vi and Zed at 299 s, takes a dragon at
// 339 s, reaches level 9 at 360 s and completes an item at 400 s; Vi buys a
// component at 240 s. The service's gank window is 200-260 s.
std::string jungler_replay() {
    std::ostringstream out;
    put(out, identity_line("JUNGLE", 64, "LeeSin#BR1"));
    put(out, pre_game_line("GOLD"));
    put(out, {{"at", 100}, {"meta", {{"gankWindowSec", {{"fromSec", 200}, {"toSec", 260}}}}}});
    auto b = SnapshotBuilder::lobby("LeeSin");
    for (auto const& c : kChampions) b.holds(c, {1055, 3340});
    auto level_at = [](int t) {
        return t < 60 ? 1 : t < 120 ? 2 : t < 180 ? 3 : t < 250 ? 4 : t < 300 ? 6 : t < 360 ? 7 : 9;
    };
    for (int t = 2; t <= 480; t += 2) {
        for (auto const& c : kChampions) b.level(c, level_at(t));
        if (t == 220) {
            b.kill("LeeSin", "Vi", {"Ahri"}, 219)
                .event({{"EventName", "FirstBlood"}, {"Recipient", "LeeSin#BR1"}, {"EventTime", 219.0}});
            b.scores("LeeSin", 1, 0, 0, 0).scores("Vi", 0, 1, 0, 0).scores("Ahri", 0, 0, 1, 0);
        }
        b.dead("Vi", t >= 220 && t < 234, t >= 220 && t < 234 ? 14.0 - (t - 220) : 0.0);
        if (t == 240) b.holds("Vi", {1055, 3340, 1036});
        // Back in the fountain, Lee Sin buys a pickaxe, built into his first item at 400.
        if (t == 318) b.holds("LeeSin", {1055, 3340, 1037});
        if (t == 300) {
            b.kill("Vi", "LeeSin", {"Zed"}, 299);
            b.scores("LeeSin", 1, 1, 0, 0).scores("Vi", 1, 1, 0, 0).scores("Zed", 0, 0, 1, 0);
        }
        bool const self_dead = t >= 300 && t < 318;
        b.dead("LeeSin", self_dead, self_dead ? 18.0 - (t - 300) : 0.0).health(self_dead ? 0 : 1000);
        if (t == 340)
            b.event({{"EventName", "DragonKill"},
                     {"KillerName", "LeeSin#BR1"},
                     {"DragonType", "Ocean"},
                     {"Stolen", "False"},
                     {"EventTime", 339.0}});
        if (t == 400) b.holds("LeeSin", {1055, 3340, 6692});
        for (auto const& e : kEnemies)
            if (e != "Vi" || t <= 122 || t >= 178) ward_score(b, e, t * 0.5);
        put(out, b.at(t).build());
    }
    return out.str();
}

// A whole 35-minute game of the mid laner (Diamond), polled every 10 s plus
// the extra polls that catch the short windows (objective leads, a trade, a
// respawn, a fight). Everyone levels together (one level per 2 minutes) and
// farms alike (one creep per 10 s), and every player's ward score follows the
// clock, so nobody is ever out of sight: what remains are the lane, the
// objectives, the fights, the tilt and the items.
std::string long_game_replay() {
    std::ostringstream out;
    put(out, identity_line("MIDDLE", 103, "Ana#BR1"));
    put(out, pre_game_line("DIAMOND"));
    put(out, {{"at", 100},
              {"meta",
               {{"firstItemBenchSec", 600},
                {"laneKillWindowSec", {{"fromSec", 400}, {"toSec", 520}}},
                {"gankWindowSec", {{"fromSec", 800}, {"toSec", 900}}}}}});
    std::vector<int> times;
    for (int t = 10; t <= 2100; t += 10) times.push_back(t);
    for (int t : {146,  148,  236,  266,  512,  636,  666,  1036, 1066, 1136,
                  1166, 1386, 1416, 1596, 1626, 1682, 1684, 1736, 1996, 2026})
        times.push_back(t);
    std::sort(times.begin(), times.end());

    struct Score {
        int k = 0, d = 0, a = 0;
    };
    std::map<std::string, Score> score;
    struct Death {
        std::string champ;
        int from;
        double timer;
    };
    std::vector<Death> deaths;
    auto b = SnapshotBuilder::lobby();
    auto kill = [&](std::string const& killer, std::string const& victim, std::vector<std::string> const& assisters,
                    int at, double timer) {
        b.kill(killer, victim, assisters, at);
        ++score[killer].k;
        ++score[victim].d;
        for (auto const& a : assisters) ++score[a].a;
        deaths.push_back({victim, at + 1, timer});
    };
    auto objective = [&](std::string const& name, std::string const& killer, int at,
                         std::vector<std::string> const& assisters = {}, std::string const& dragon = {}) {
        json ev = {{"EventName", name}, {"KillerName", killer + "#BR1"}, {"EventTime", double(at)}};
        json names = json::array();
        for (auto const& a : assisters) names.push_back(SnapshotBuilder::riot_id(a));
        ev["Assisters"] = names;
        if (!dragon.empty()) ev["DragonType"] = dragon;
        b.event(ev);
    };
    for (auto const& c : kChampions) b.holds(c, {1055, 3340});
    b.holds("Ahri", {1056, 2003, 3340});
    for (int t : times) {
        switch (t) {
            case 300:
                b.holds("Zed", {1055, 3340, 1036});
                break;
            case 400:
                objective("DragonKill", "Jinx", 400, {}, "Fire");
                break;
            case 420:
                objective("HordeKill", "LeeSin", 420);
                break;
            case 500:
                kill("Ahri", "Zed", {}, 499, 20);
                b.event({{"EventName", "FirstBlood"}, {"Recipient", "Ana#BR1"}, {"EventTime", 499.0}});
                break;
            case 700:
                // Ahri sells her ring; Zed's long sword goes into his item.
                b.holds("Ahri", {2003, 3340, 3157}).holds("Zed", {1055, 3340, 3071});
                break;
            case 800:
                objective("DragonKill", "Jinx", 800, {}, "Ocean");
                break;
            case 900:
                b.holds("Jinx", {1055, 3340, 3033}).holds("Darius", {1055, 3340, 3071});
                break;
            case 960:
                objective("HeraldKill", "LeeSin", 960);
                break;
            case 1000:
                kill("Darius", "Ahri", {}, 999, 30);
                break;
            case 1120:
                kill("Zed", "Ahri", {}, 1119, 30);
                break;
            case 1150:
                objective("DragonKill", "Jinx", 1150, {}, "Mountain");
                break;
            case 1250:
                kill("Vi", "Ahri", {"Zed"}, 1249, 30);
                break;
            case 1300:
                objective("BaronKill", "Garen", 1300, {"LeeSin", "Ahri"});
                break;
            case 1330:
                kill("Jinx", "Zed", {}, 1329, 35);
                break;
            case 1400:
                kill("Zed", "Ahri", {}, 1399, 40);
                break;
            case 1440:
                // Respawned in the fountain: a rod, built into the next item at 1500.
                b.holds("Ahri", {2003, 3340, 3157, 1058});
                break;
            case 1500:
                b.holds("Ahri", {2003, 3340, 3157, 3089});
                objective("DragonKill", "Jinx", 1500, {}, "Cloud");
                break;
            case 1682:
                kill("Ahri", "Vi", {}, 1681, 38);
                break;
            case 1684:
                kill("Ahri", "Lux", {}, 1683, 30);
                kill("Caitlyn", "Thresh", {}, 1683, 30);
                b.event(
                    {{"EventName", "Multikill"}, {"KillerName", "Ana#BR1"}, {"KillStreak", 2}, {"EventTime", 1683.0}});
                break;
            case 1700:
                objective("BaronKill", "Garen", 1700);
                break;
            case 1720:
                b.holds("Zed", {1055, 3340, 3071, 1058});
                break;
            case 1800:
                b.holds("Zed", {1055, 3340, 3071, 3089});
                break;
            case 1850:
                objective("DragonKill", "Jinx", 1850, {}, "Elder");
                break;
            case 1900:
                kill("Garen", "Darius", {"Jinx", "Thresh"}, 1899, 30);
                break;
            default:
                break;
        }
        for (auto const& c : kChampions) {
            auto const& sc = score[c];
            b.level(c, std::min(18, 1 + t / 120)).scores(c, sc.k, sc.d, sc.a, t / 10, t);
            b.dead(c, false);
        }
        for (auto const& d : deaths)
            if (t >= d.from && t < d.from + d.timer) b.dead(d.champ, true, d.timer - (t - d.from));
        bool const self_dead = b.player("Ahri")["isDead"].get<bool>();
        b.health(self_dead ? 0 : t == 150 ? 650 : 1000);
        put(out, b.at(t).build());
    }
    return out.str();
}

// The lane game again, as a Portuguese client serves it: champion and spell
// names in the client's language ("Nunu e Willump", Smite as "Golpear", the
// enemy jungler listed with the position "NONE"), summoner names that are
// whole Riot IDs, events that name players by their game name only, and the
// newer building names with a three-digit team id. The enemy mid turret
// falls at 178 s and the enemy mid inhibitor at 229.5 s (both to minions).
std::string portuguese_client_replay() {
    std::ostringstream out;
    put(out, identity_line("MIDDLE", 103, "Ana#BR1"));
    put(out, pre_game_line("GOLD"));
    put(out, {{"at", 100}, {"meta", {{"laneKillWindowSec", {{"fromSec", 150}, {"toSec", 240}}}}}});
    SnapshotBuilder b;
    struct Seat {
        char const* champ;
        char const* team;
        char const* position;
        char const* riot_id;
        char const* raw;
    };
    for (Seat const& s :
         {Seat{"Garen", "ORDER", "TOP", "Zé Pequeno#BR1", "Garen"},
          Seat{"Lee Sin", "ORDER", "JUNGLE", "Monge Cego#BR1", "LeeSin"},
          Seat{"Ahri", "ORDER", "MIDDLE", "Ana#BR1", "Ahri"}, Seat{"Jinx", "ORDER", "BOTTOM", "Pólvora#BR1", "Jinx"},
          Seat{"Thresh", "ORDER", "UTILITY", "Lanterna#BR1", "Thresh"},
          Seat{"Darius", "CHAOS", "TOP", "Noxus$Rei#BR1", "Darius"},
          Seat{"Nunu e Willump", "CHAOS", "NONE", "Iéti \"Bola\"#BR1", "Nunu"},
          Seat{"Zed", "CHAOS", "MIDDLE", "丶Sombra#BR1", "Zed"},
          Seat{"Caitlyn", "CHAOS", "BOTTOM", "Xerife#BR1", "Caitlyn"},
          Seat{"Lux", "CHAOS", "UTILITY", "Luz#BR1", "Lux"}}) {
        b.add(s.champ, s.team, s.position);
        json& p = b.player(s.champ);
        std::string const rid = s.riot_id;
        p["riotId"] = rid;
        p["summonerName"] = rid;
        p["riotIdGameName"] = rid.substr(0, rid.find('#'));
        p["rawChampionName"] = std::string("game_character_displayname_") + s.raw;
        p["summonerSpells"] = {
            {"summonerSpellOne",
             {{"displayName", "Flash"}, {"rawDisplayName", "GeneratedTip_SummonerSpell_SummonerFlash_DisplayName"}}},
            {"summonerSpellTwo",
             {{"displayName", "Incendiar"}, {"rawDisplayName", "GeneratedTip_SummonerSpell_SummonerDot_DisplayName"}}}};
    }
    for (char const* jungler : {"Lee Sin", "Nunu e Willump"})
        b.player(jungler)["summonerSpells"]["summonerSpellOne"] = {
            {"displayName", "Golpear"}, {"rawDisplayName", "GeneratedTip_SummonerSpell_SummonerSmite_DisplayName"}};
    json& active = b.doc()["activePlayer"];
    active["riotId"] = "Ana#BR1";
    active["riotIdGameName"] = "Ana";
    active["riotIdTagLine"] = "BR1";
    active["summonerName"] = "Ana#BR1";

    std::vector<double> times;
    for (int t = 10; t <= 300; t += 10) times.push_back(t);
    times.insert(std::upper_bound(times.begin(), times.end(), 237.0), 237.0);
    times.insert(std::upper_bound(times.begin(), times.end(), 267.0), 267.0);
    for (double t : times) {
        if (t == 180)
            b.event({{"EventName", "TurretKilled"},
                     {"TurretKilled", "Turret_T200_L1_P3_511845594"},
                     {"KillerName", "Minion_T100L1S03N0007"},
                     {"Assisters", json::array()},
                     {"EventTime", 178.25}});
        if (t == 210) {
            b.event({{"EventName", "ChampionKill"},
                     {"KillerName", "丶Sombra"},
                     {"VictimName", "Ana"},
                     {"Assisters", json::array()},
                     {"EventTime", 205.0}})
                .event({{"EventName", "FirstBlood"}, {"Recipient", "丶Sombra"}, {"EventTime", 205.0}});
            b.dead("Ahri", true, 7).scores("Ahri", 0, 1, 0, 0).scores("Zed", 1, 0, 0, 0).health(0);
        }
        if (t == 220) b.dead("Ahri", false).health(1000);
        if (t == 230)
            b.event({{"EventName", "InhibKilled"},
                     {"InhibKilled", "Barracks_T200_L1"},
                     {"KillerName", "Minion_T100L1S05N0011"},
                     {"Assisters", json::array()},
                     {"EventTime", 229.5}});
        put(out, b.at(t).build());
    }
    return out.str();
}

// A replay rewritten document by document; script lines pass unchanged.
std::string rewrite_documents(std::string const& replay, std::function<void(json&)> const& change) {
    std::istringstream in(replay);
    std::ostringstream out;
    std::string text;
    while (std::getline(in, text)) {
        json line = json::parse(text);
        if (line.contains("allPlayers")) change(line);
        put(out, line);
    }
    return out.str();
}

// The lane game as real captures list positions: "NONE" for all ten
// players. Only champ select (the identity line) gives a role, the local
// player's own.
std::string no_positions_lane_game_replay() {
    return rewrite_documents(lane_game_replay(), [](json& doc) {
        for (json& p : doc["allPlayers"]) p["position"] = "NONE";
    });
}

// The Portuguese client's game with a display name two players share: the
// allied support plays as "丶Sombra#BR2" beside the enemy mid laner's
// "丶Sombra#BR1", and the events name both "丶Sombra".
std::string shared_display_name_replay() {
    return rewrite_documents(portuguese_client_replay(), [](json& doc) {
        for (json& p : doc["allPlayers"]) {
            if (p["championName"] != "Thresh") continue;
            p["riotId"] = "丶Sombra#BR2";
            p["summonerName"] = "丶Sombra#BR2";
            p["riotIdGameName"] = "丶Sombra";
            p["riotIdTagLine"] = "BR2";
        }
    });
}

// The mirror match from the other side: the local player is on CHAOS, and
// the game lists ORDER first, so the enemy Ahri (Zed#BR1) comes before her.
// Everyone starts with a Doran's item and the trinket; at 290 s the enemy
// Ahri has 40 creeps and buys a long sword.
std::string chaos_side_mirror_replay() {
    auto item = [](int32_t id, int slot) {
        return json{{"itemID", id}, {"price", testing::price_as_sent(id)}, {"slot", slot}, {"count", 1}};
    };
    std::istringstream in(lane_game_replay());
    std::ostringstream out;
    std::string text;
    while (std::getline(in, text)) {
        json line = json::parse(text);
        if (line.contains("identity")) line["identity"]["team"] = "CHAOS";
        if (line.contains("allPlayers")) {
            double const t = line["gameData"]["gameTime"].get<double>();
            json order = json::array();
            json chaos = json::array();
            for (json p : line["allPlayers"]) {
                bool const was_order = p["team"] == "ORDER";
                p["team"] = was_order ? "CHAOS" : "ORDER";
                p["items"] = json::array({item(p["riotId"] == "Ana#BR1" ? 1056 : 1055, 0), item(3340, 6)});
                if (p["riotId"] == "Zed#BR1") {
                    p["championName"] = "Ahri";
                    p["items"] = json::array({item(1056, 0), item(3340, 6)});
                    if (t >= 290) {
                        p["scores"]["creepScore"] = 40;
                        p["items"].push_back(item(1036, 1));
                    }
                }
                (was_order ? chaos : order).push_back(std::move(p));
            }
            for (json& p : chaos) order.push_back(std::move(p));
            line["allPlayers"] = std::move(order);
        }
        put(out, line);
    }
    return out.str();
}

TEST(CoachingReplay, LaneGameYieldsItsGoldenListRawAndGated) {
    auto const golden = load_golden("lane_game.golden");
    ASSERT_FALSE(golden.entries.empty());
    for (SinkMode mode : {SinkMode::Raw, SinkMode::Gated}) {
        AnalysisHarness h(mode);
        std::istringstream replay(lane_game_replay());
        h.play(replay);
        EXPECT_EQ(first_difference(h.triggers, golden, mode == SinkMode::Gated), "")
            << (mode == SinkMode::Raw ? "raw" : "gated");
        if (mode == SinkMode::Gated) {
            EXPECT_TRUE(h.sandbox.has("[Coaching] suprimido kind=GANK_WARNING (família danger)"));
        }
        // The chart samples every 90 s while nothing changes; one build push.
        std::vector<double> charts;
        for (auto const& c : h.charts) charts.push_back(c.game_time);
        EXPECT_EQ(charts, (std::vector<double>{10, 100, 190, 280}));
        EXPECT_EQ(h.builds.size(), 1u);
        EXPECT_TRUE(h.sandbox.has("[Coaching] self_role corrigido via Live Client: MIDDLE -> MID"));
        EXPECT_TRUE(h.sandbox.has("[Coaching] LANE_KILL_IMMINENT @150s — Zed (janela 150-240s)"));
    }
}

struct ReplayCase {
    std::string golden;
    std::string (*replay)();
};

std::vector<ReplayCase> const kLongerReplays = {
    {"late_join.golden", late_join_replay},
    {"jungler_game.golden", jungler_replay},
    {"long_game.golden", long_game_replay},
    {"portuguese_client.golden", portuguese_client_replay},
    {"mirror_lane_game.golden", mirror_lane_game_replay},
    {"no_positions_lane_game.golden", no_positions_lane_game_replay},
    {"shared_display_name.golden", shared_display_name_replay},
    {"chaos_side_mirror.golden", chaos_side_mirror_replay},
};

TEST(CoachingReplay, LongerReplaysYieldTheirGoldenListsRawAndGated) {
    for (auto const& c : kLongerReplays) {
        SCOPED_TRACE(c.golden);
        auto const golden = load_golden(c.golden);
        ASSERT_FALSE(golden.entries.empty());
        for (SinkMode mode : {SinkMode::Raw, SinkMode::Gated}) {
            AnalysisHarness h(mode);
            std::istringstream replay(c.replay());
            h.play(replay);
            EXPECT_EQ(first_difference(h.triggers, golden, mode == SinkMode::Gated), "")
                << (mode == SinkMode::Raw ? "raw" : "gated");
        }
    }
}

TEST(CoachingReplay, TheLateJoinSeedsTheBacklogAndTheJunglerBuildsAsJungler) {
    {
        AnalysisHarness h;
        std::istringstream replay(late_join_replay());
        h.play(replay);
        EXPECT_TRUE(h.sandbox.has("[Coaching] estado semeado @700s: 6 eventos, 10 players"));
        EXPECT_TRUE(h.svc->enemy_level_told_6 && h.svc->enemy_level_told_11);
        EXPECT_FALSE(h.svc->enemy_level_told_16);
        EXPECT_EQ(h.svc->enemy_turrets_standing[1], 2);   // the seeded turret at 600 s
        EXPECT_TRUE(h.svc->enemy_jungler_champ.empty());  // never learned after 120 s
    }
    AnalysisHarness h;
    std::istringstream replay(jungler_replay());
    h.play(replay);
    ASSERT_FALSE(h.builds.empty());
    EXPECT_EQ(h.builds.back().trigger["role"], "JNG");
    EXPECT_EQ(h.builds.back().trigger["ownedItemIds"], json({1055, 3340, 6692}));
    EXPECT_EQ(h.svc->enemy_jungler_champ, "Vi");
}

// With every live position "NONE", champ select's role word ("UTILITY") is
// the only one there is: a support still gets the support's trinket advice.
TEST(CoachingReplay, WithEveryPositionNoneASupportKeepsTheSupportsTrinketAdvice) {
    AnalysisHarness h;
    std::ostringstream replay;
    put(replay, identity_line("UTILITY", 412, "Thresh#BR1"));
    auto b = SnapshotBuilder::lobby("Thresh");
    for (json& p : b.doc()["allPlayers"]) p["position"] = "NONE";
    b.holds("Thresh", {3850, 3340});
    put(replay, b.at(500).level("Thresh", 8).build());
    put(replay, b.at(510).level("Thresh", 9).build());
    std::istringstream in(replay.str());
    h.play(in);
    auto swaps = h.of_kind("TRINKET_SWAP");
    ASSERT_EQ(swaps.size(), 1u);
    EXPECT_EQ(swaps[0]["suggestedTrinket"], "RED");
}

TEST(CoachingReplay, ADocumentOfTheWrongShapeIsSkippedAlone) {
    AnalysisHarness h;
    std::string text = lane_game_replay();
    // Spoil the 120 s document: its GANK_WARNING waits for the next one.
    std::string const needle = "\"gameTime\":120.0";
    auto pos = text.find(needle);
    ASSERT_NE(pos, std::string::npos);
    auto line_start = text.rfind('\n', pos) + 1;
    auto line_end = text.find('\n', pos);
    json doc = json::parse(text.substr(line_start, line_end - line_start));
    doc["allPlayers"][6]["level"] = "x";
    text.replace(line_start, line_end - line_start, doc.dump());
    std::istringstream replay(text);
    h.play(replay);
    auto gank = std::find_if(h.triggers.begin(), h.triggers.end(),
                             [](auto const& c) { return c.trigger["kind"] == "GANK_WARNING"; });
    ASSERT_NE(gank, h.triggers.end());
    EXPECT_EQ(gank->game_time, 130);
    EXPECT_EQ(h.count("CS_CHECK"), 1);
}

// The raw list, in order, as "time kind-and-fields" lines.
std::vector<std::string> raw_lines(std::vector<testing::CapturedTrigger> const& list) {
    std::vector<std::string> out;
    for (auto const& c : list) out.push_back(std::to_string(c.game_time) + " " + c.trigger.dump());
    return out;
}

// The real polling thread fetches the replay's documents one by one from the
// fake game; the script lines due before a document are applied just before
// the game serves it, which is after the previous document was analysed.
std::vector<testing::CapturedTrigger> play_through_polling(std::string const& text) {
    std::istringstream in(text);
    std::vector<testing::ReplayDoc> const docs = testing::read_replay(in);
    peers::FakeGame game(json::object());
    EXPECT_TRUE(game.start());
    AnalysisHarness h(SinkMode::Raw, game.origin());
    h.svc->set_api_base_url("");  // no completed-items fetch: the fallback list decides, as in the driver
    // The fake game serves the replay file itself.
    std::string const path = h.sandbox.dir() + "/replay.jsonl";
    std::ofstream(path) << text;
    std::vector<Step> steps;
    EXPECT_TRUE(peers::FakeGame::read_jsonl(path, steps));
    EXPECT_EQ(steps.size(), docs.size());
    steps.push_back(Step::fail(Step::Kind::unavailable));  // served once every document was analysed
    game.set_allgamedata_steps(steps);
    game.set_allgamedata_hook([&](std::size_t i) {
        if (i < docs.size())
            for (json const& line : docs[i].before) h.apply_script(line);
    });
    h.svc->start_in_game();
    bool const done = testing::eventually([&] { return game.count("/liveclientdata/allgamedata") > docs.size(); },
                                          std::chrono::seconds(120));
    h.svc->stop();
    game.set_allgamedata_hook(nullptr);
    EXPECT_TRUE(done) << "served " << game.count("/liveclientdata/allgamedata") << " of " << docs.size();
    return h.triggers;
}

TEST(CoachingReplay, ThePollingThreadAndTheFakeGameYieldTheDriversRawList) {
    for (auto const& [name, text] :
         std::vector<std::pair<std::string, std::string>>{{"lane game", lane_game_replay()},
                                                          {"late join", late_join_replay()},
                                                          {"jungler", jungler_replay()},
                                                          {"Portuguese client", portuguese_client_replay()}}) {
        SCOPED_TRACE(name);
        AnalysisHarness direct;
        std::istringstream replay(text);
        direct.play(replay);
        ASSERT_FALSE(direct.triggers.empty());
        EXPECT_EQ(raw_lines(play_through_polling(text)), raw_lines(direct.triggers));
    }
}

}  // namespace
}  // namespace yonu
