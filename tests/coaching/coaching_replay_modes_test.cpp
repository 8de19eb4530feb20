// Replays of games off the main lane map and across a reconnect, built the
// way real games serve their documents: items at the price the game lists (a
// finished item shows only its combine cost, its components leave the
// list), positions of "NONE", players named by Riot ID. Each must yield
// exactly its reviewed golden list, raw and through the real gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "coaching/coaching_test_support.h"
#include "coaching/replay_support.h"
#include "game/fake_game.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using testing::AnalysisHarness;
using testing::CapturedTrigger;
using testing::SinkMode;
using testing::SnapshotBuilder;
using Step = peers::FakeGame::LiveStep;

std::vector<std::string> const kChampions = {"Garen",  "LeeSin", "Ahri", "Jinx",    "Thresh",
                                             "Darius", "Vi",     "Zed",  "Caitlyn", "Lux"};

// Items as the game lists them: each id with the price it comes with.
void sent_items(SnapshotBuilder& b, std::string const& champ, std::vector<std::pair<int32_t, int32_t>> const& items) {
    json list = json::array();
    int slot = 0;
    for (auto const& [id, price] : items)
        list.push_back({{"itemID", id},
                        {"price", price},
                        {"slot", slot++},
                        {"count", 1},
                        {"canUse", false},
                        {"consumable", false},
                        {"rawDisplayName", "Item_" + std::to_string(id) + "_Name"}});
    b.player(champ)["items"] = list;
}

// ---- The ARAM game ------------------------------------------------------------------

// Ten minutes of an ARAM game on map 12, polled every 5 s. Nobody has a lane
// or Smite (everyone runs Flash and Mark), every position is "NONE", the
// champ select gave no role. Everyone farms the one lane on every poll, so
// nobody is ever out of sight. Garen takes first blood on Darius at 95 s
// with Jinx and Thresh; Zed kills Ahri alone at 164 s; Ahri buys Rabadon's
// Deathcap while dead (listed at its 1,100 combine cost); Ahri kills Zed at
// 304 s; a fight at 398-399.5 s (Ahri takes Caitlyn and Lux, a double kill;
// Vi takes Thresh); Lux buys a Morellonomicon while dead; Zed, Vi and Darius
// catch Ahri at 514 s.
std::string aram_replay() {
    std::ostringstream out;
    out << json{{"identity", {{"team", "ORDER"}, {"role", ""}, {"championId", 103}, {"riotId", "Ana#BR1"}}}}.dump()
        << "\n";
    auto b = SnapshotBuilder::lobby();
    b.doc()["gameData"] = {
        {"gameMode", "ARAM"}, {"gameTime", 0.0}, {"mapName", "Map12"}, {"mapNumber", 12}, {"mapTerrain", "Default"}};
    for (auto const& c : kChampions) {
        json& p = b.player(c);
        p["position"] = "NONE";
        p["summonerSpells"]["summonerSpellTwo"] = {
            {"displayName", "Mark"}, {"rawDisplayName", "GeneratedTip_SummonerSpell_SummonerSnowball_DisplayName"}};
        // The opening buy: a Needlessly Large Rod (or a B. F. Sword) and the Poro-Snax.
        sent_items(b, c,
                   {{c == "Ahri" || c == "Lux" ? 1058 : 1038, c == "Ahri" || c == "Lux" ? 1250 : 1300}, {2052, 0}});
    }
    b.gold(150);
    struct Death {
        std::string champ;
        int from;
        int timer;
    };
    std::vector<Death> deaths;
    std::map<std::string, std::array<int, 3>> kda;  // kills, deaths, assists
    auto kill = [&](std::string const& killer, std::string const& victim, std::vector<std::string> const& assisters,
                    double at, int timer) {
        b.kill(killer, victim, assisters, at);
        ++kda[killer][0];
        ++kda[victim][1];
        for (auto const& a : assisters) ++kda[a][2];
        deaths.push_back({victim, static_cast<int>(at) + 1, timer});
    };
    for (int t = 5; t <= 600; t += 5) {
        switch (t) {
            case 100:
                kill("Garen", "Darius", {"Jinx", "Thresh"}, 95, 12);
                b.event({{"EventName", "FirstBlood"}, {"Recipient", "Garen#BR1"}, {"EventTime", 95.0}});
                break;
            case 165:
                kill("Zed", "Ahri", {}, 164, 14);
                break;
            case 175:
                // Rabadon's Deathcap from one rod: the rod leaves the list.
                sent_items(b, "Ahri", {{3089, 1100}, {2052, 0}});
                break;
            case 305:
                kill("Ahri", "Zed", {}, 304, 16);
                break;
            case 400:
                kill("Ahri", "Caitlyn", {"Jinx"}, 398, 18);
                kill("Vi", "Thresh", {"Zed"}, 399, 18);
                kill("Ahri", "Lux", {"Thresh"}, 399.5, 18);
                b.event(
                    {{"EventName", "Multikill"}, {"KillerName", "Ana#BR1"}, {"KillStreak", 2}, {"EventTime", 399.5}});
                break;
            case 415:
                sent_items(b, "Lux", {{3165, 850}, {2052, 0}});
                break;
            case 515:
                kill("Zed", "Ahri", {"Vi", "Darius"}, 514, 20);
                break;
            default:
                break;
        }
        for (auto const& c : kChampions) {
            auto const& s = kda[c];
            b.level(c, std::min(18, 3 + t / 60)).scores(c, s[0], s[1], s[2], t / 4);
            b.dead(c, false);
        }
        for (auto const& d : deaths)
            if (t >= d.from && t < d.from + d.timer) b.dead(d.champ, true, d.timer - (t - d.from));
        bool const self_dead = b.player("Ahri")["isDead"].get<bool>();
        b.health(self_dead ? 0 : 1000).gold(self_dead ? 1500 : 150);
        out << b.at(t).build().dump() << "\n";
    }
    return out.str();
}

// ---- A reconnect into the same match ------------------------------------------------

// The mid laner's game as the fake game serves it to the polling thread:
// every 10 s from 10 s to 690 s, then the game is gone for six polls (a
// disconnect) and comes back at 760 s with its clock gone on, every 10 s to
// 960 s, when the game ends and stays gone. Every position is "NONE" (the
// role is champ select's MIDDLE). Ahri farms 7.2 creeps a minute (72 at
// 10:00, 108 at 15:00) and dies four times, as her own score counts: to Zed
// at 249 s, to the enemy mid outer turret at 399 s, to minions at 520 s and
// to Zed again at 957.5 s, in the game's last seconds.
struct PolledReplay {
    json identity;
    std::vector<Step> steps;
    std::size_t documents = 0;
};

PolledReplay reconnect_replay() {
    PolledReplay out;
    out.identity = {{"identity", {{"team", "ORDER"}, {"role", "MIDDLE"}, {"championId", 103}, {"riotId", "Ana#BR1"}}}};
    auto b = SnapshotBuilder::lobby();
    for (auto const& c : kChampions) {
        b.player(c)["position"] = "NONE";
        sent_items(b, c, {{1055, 450}, {2003, 50}, {3340, 0}});
    }
    sent_items(b, "Ahri", {{1056, 400}, {2003, 50}, {3340, 0}});
    int deaths = 0;
    auto death = [&](std::string const& killer, double at) {
        b.kill(killer, "Ahri", {}, at);
        ++deaths;
    };
    auto document = [&](int t) {
        switch (t) {
            case 250:
                death("Zed", 249);
                break;
            case 400:
                death("Turret_T200_L1_P3_511845594", 399);
                break;
            case 530:
                death("Minion_T200L1S20N0107", 520);
                break;
            case 600:
                // A Luden's Companion, listed at its combine cost; the parts leave the list.
                sent_items(b, "Ahri", {{6655, 1050}, {3340, 0}});
                break;
            case 960:
                death("Zed", 957.5);
                break;
            default:
                break;
        }
        for (auto const& c : kChampions) b.level(c, std::min(18, 1 + t / 90)).cs(c, t / 10);
        b.cs("Ahri", t * 12 / 100);
        b.player("Ahri")["scores"]["deaths"] = deaths;
        bool const dead = (t >= 250 && t < 270) || (t >= 400 && t < 425) || (t >= 530 && t < 560) || t >= 960;
        b.dead("Ahri", dead, dead ? 20.0 : 0.0).health(dead ? 0 : 1000);
        out.steps.push_back(Step::doc(b.at(t).build()));
        ++out.documents;
    };
    for (int t = 10; t <= 690; t += 10) document(t);
    for (int i = 0; i < 6; ++i) out.steps.push_back(Step::fail(Step::Kind::unavailable));
    for (int t = 760; t <= 960; t += 10) document(t);
    for (int i = 0; i < 6; ++i) out.steps.push_back(Step::fail(Step::Kind::unavailable));
    return out;
}

// Plays the steps through the real polling thread; the harness stays for
// the lesson it kept.
void play_polled(AnalysisHarness& h, peers::FakeGame& game, PolledReplay const& replay) {
    h.svc->set_api_base_url("");  // no completed-items fetch: the built-in list decides
    h.apply_script(replay.identity);
    game.set_allgamedata_steps(replay.steps);
    h.svc->start_in_game();
    bool const done = testing::eventually(
        [&] { return game.count("/liveclientdata/allgamedata") > replay.steps.size(); }, std::chrono::seconds(120));
    h.svc->stop();
    EXPECT_TRUE(done) << "served " << game.count("/liveclientdata/allgamedata") << " of " << replay.steps.size();
}

// ---- Goldens ------------------------------------------------------------------------

// A golden line: "time KIND key=value ... -absentKey ... [!gate]". A value
// that starts with '{', '[' or '"' is JSON compared whole; "a.b" walks into
// nested objects; "!gate" marks what the real gate drops.
struct GoldenLine {
    double t = 0;
    std::string kind;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> absent;
    bool gate_drops = false;
    std::string text;
};

std::vector<std::string> words_of(std::string const& line) {
    std::vector<std::string> out;
    std::string word;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char const c = line[i];
        if (quoted && c == '\\' && i + 1 < line.size()) {
            word += c;
            word += line[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (!quoted && c == ' ') {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
            continue;
        }
        word += c;
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

std::vector<GoldenLine> load_golden(std::string const& name) {
    std::ifstream in(std::string(YONU_SOURCE_DIR) + "/tests/coaching/replays/" + name);
    std::vector<GoldenLine> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> const words = words_of(line);
        if (words.size() < 2) continue;
        GoldenLine g;
        g.text = line;
        g.t = std::stod(words[0]);
        g.kind = words[1];
        for (std::size_t i = 2; i < words.size(); ++i) {
            std::string const& w = words[i];
            if (w == "!gate")
                g.gate_drops = true;
            else if (w[0] == '-')
                g.absent.push_back(w.substr(1));
            else
                g.fields.emplace_back(w.substr(0, w.find('=')), w.substr(w.find('=') + 1));
        }
        out.push_back(std::move(g));
    }
    return out;
}

json const* find_path(json const& trigger, std::string const& path) {
    json const* at = &trigger;
    std::size_t from = 0;
    while (true) {
        auto const dot = path.find('.', from);
        std::string const key = path.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
        if (dot == std::string::npos) return at;
        from = dot + 1;
    }
}

bool field_matches(json const& trigger, std::string const& key, std::string const& want) {
    json const* it = find_path(trigger, key);
    if (!it) return false;
    if (!want.empty() && (want[0] == '{' || want[0] == '[' || want[0] == '"')) return *it == json::parse(want);
    if (it->is_string()) return it->get<std::string>() == want;
    if (it->is_boolean()) return (it->get<bool>() ? "true" : "false") == want;
    if (it->is_number()) return it->get<double>() == std::stod(want);
    return false;
}

// Empty when the captured list is exactly the golden one; else the first difference.
std::string first_difference(std::vector<CapturedTrigger> const& got, std::vector<GoldenLine> const& golden,
                             bool gated) {
    std::vector<GoldenLine const*> want;
    for (auto const& g : golden)
        if (!(gated && g.gate_drops)) want.push_back(&g);
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        if (i >= got.size()) return "missing #" + std::to_string(i) + ": " + want[i]->text;
        std::string const seen = std::to_string(got[i].game_time) + " " + got[i].trigger.dump();
        if (i >= want.size()) return "unexpected #" + std::to_string(i) + ": " + seen;
        GoldenLine const& g = *want[i];
        bool ok = got[i].game_time == g.t && got[i].trigger.value("kind", "") == g.kind;
        for (auto const& [k, v] : g.fields) ok = ok && field_matches(got[i].trigger, k, v);
        for (auto const& k : g.absent) ok = ok && find_path(got[i].trigger, k) == nullptr;
        if (!ok) return "#" + std::to_string(i) + " expected: " + g.text + "\n got: " + seen;
    }
    return {};
}

TEST(CoachingReplayModes, TheAramGameYieldsOnlyAdviceThatAppliesThere) {
    auto const golden = load_golden("aram_game.golden");
    ASSERT_FALSE(golden.empty());
    for (SinkMode mode : {SinkMode::Raw, SinkMode::Gated}) {
        SCOPED_TRACE(mode == SinkMode::Raw ? "raw" : "gated");
        AnalysisHarness h(mode);
        std::istringstream replay(aram_replay());
        h.play(replay);
        EXPECT_EQ(first_difference(h.triggers, golden, mode == SinkMode::Gated), "");
        // No lane opponent to chart against.
        EXPECT_TRUE(h.charts.empty());
        EXPECT_FALSE(h.sandbox.has("self_role corrigido"));
    }
}

TEST(CoachingReplayModes, AReconnectKeepsTheLessonAndEveryDeathByTheGamesOwnCount) {
    auto const golden = load_golden("reconnect_game.golden");
    ASSERT_FALSE(golden.empty());
    PolledReplay const replay = reconnect_replay();
    peers::FakeGame game(json::object());
    ASSERT_TRUE(game.start());
    AnalysisHarness h(SinkMode::Raw, game.origin());
    play_polled(h, game, replay);
    EXPECT_EQ(first_difference(h.triggers, golden, false), "");
    EXPECT_TRUE(h.sandbox.has("[Coaching] mesma partida após reconexão @760s"));

    // What the post-game coaching takes: the lesson kept when the game closed.
    json lesson;
    {
        std::lock_guard<std::mutex> lock(h.svc->identity_mutex);
        lesson = h.svc->lesson_snapshot;
    }
    EXPECT_EQ(lesson["totalDeaths"], 4) << lesson.dump();
    EXPECT_EQ(lesson["csAt10"], 72);
    EXPECT_EQ(lesson["csAt15"], 108);
    EXPECT_EQ(lesson["gameDurationSec"], 960.0);
    EXPECT_EQ(lesson["selfRole"], "MID");
    EXPECT_FALSE(lesson.contains("laneOpponentChamp")) << "no position names the lane opponent";
}

}  // namespace
}  // namespace yonu
