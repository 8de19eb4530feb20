// Replays: JSONL files of live documents and script lines, played through
// process_snapshot, must yield exactly their reviewed golden lists, with the
// raw sink and through the real gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "coaching/replay_support.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using testing::AnalysisHarness;
using testing::SinkMode;
using testing::SnapshotBuilder;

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

struct GoldenEntry {
    double t;
    std::string kind;
    std::vector<std::pair<std::string, std::string>> fields;
    bool gate_drops = false;
    std::string text;
};

std::vector<GoldenEntry> load_golden(std::string const& name) {
    std::ifstream in(std::string(YONU_SOURCE_DIR) + "/tests/coaching/replays/" + name);
    std::vector<GoldenEntry> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        GoldenEntry e;
        e.text = line;
        words >> e.t >> e.kind;
        std::string w;
        while (words >> w) {
            if (w == "!gate") {
                e.gate_drops = true;
                continue;
            }
            auto eq = w.find('=');
            e.fields.emplace_back(w.substr(0, eq), w.substr(eq + 1));
        }
        out.push_back(std::move(e));
    }
    return out;
}

bool field_matches(json const& trigger, std::string const& key, std::string const& want) {
    auto it = trigger.find(key);
    if (it == trigger.end()) return false;
    if (it->is_string()) return it->get<std::string>() == want;
    if (it->is_boolean()) return (it->get<bool>() ? "true" : "false") == want;
    if (it->is_number()) return it->get<double>() == std::stod(want);
    return false;
}

// Empty when the captured list is exactly the golden one; else the first difference.
std::string first_difference(std::vector<testing::CapturedTrigger> const& got, std::vector<GoldenEntry> const& golden,
                             bool gated) {
    std::vector<GoldenEntry const*> want;
    for (auto const& e : golden)
        if (!(gated && e.gate_drops)) want.push_back(&e);
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        if (i >= got.size()) return "missing #" + std::to_string(i) + ": " + want[i]->text;
        std::string const seen = std::to_string(got[i].game_time) + " " + got[i].trigger.dump();
        if (i >= want.size()) return "unexpected #" + std::to_string(i) + ": " + seen;
        GoldenEntry const& e = *want[i];
        bool ok = got[i].game_time == e.t && got[i].trigger.value("kind", "") == e.kind;
        for (auto const& [k, v] : e.fields) ok = ok && field_matches(got[i].trigger, k, v);
        if (!ok) return "#" + std::to_string(i) + " expected: " + e.text + "\n got: " + seen;
    }
    return {};
}

TEST(CoachingReplay, LaneGameYieldsItsGoldenListRawAndGated) {
    auto const golden = load_golden("lane_game.golden");
    ASSERT_FALSE(golden.empty());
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

}  // namespace
}  // namespace yonu
