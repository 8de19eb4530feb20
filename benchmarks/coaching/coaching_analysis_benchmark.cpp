// process_snapshot must stay far below the polling loop's 0.4 s rhythm: a
// 10-player late-game snapshot (35 min, full items, ~150 events), and a whole
// 35-minute game replayed at one document per game second, parsing included.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "coaching/replay_support.h"

namespace {

using json = nlohmann::json;
using yonu::testing::SnapshotBuilder;

yonu::CoachingOptions quiet_options() {
    yonu::CoachingOptions options;
    options.trigger_tap = [](json const&, json const&) -> std::optional<bool> { return true; };
    return options;
}

// A lobby at `t` with full items, growing scores and one event every 14 s.
SnapshotBuilder late_game(SnapshotBuilder b, double t) {
    static std::vector<std::string> const champs = {"Garen",  "LeeSin", "Ahri", "Jinx",    "Thresh",
                                                    "Darius", "Vi",     "Zed",  "Caitlyn", "Lux"};
    int const minute = static_cast<int>(t / 60);
    for (std::size_t i = 0; i < champs.size(); ++i) {
        b.level(champs[i], std::min(18, 1 + minute / 2));
        b.scores(champs[i], minute / 5, minute / 7, minute / 3, minute * 7, minute * 0.5);
        if (minute >= 30) b.items(champs[i], {3031, 3006, 3094, 3036, 3072, 3340});
    }
    return b.at(t);
}

SnapshotBuilder with_events(int count) {
    auto b = SnapshotBuilder::lobby();
    for (int i = 0; i < count; ++i) {
        double const at = 60 + i * 13.0;
        if (i % 3 == 0)
            b.kill(i % 2 ? "Zed" : "Garen", i % 2 ? "Garen" : "Zed", {"Vi"}, at);
        else
            b.event({{"EventName", i % 3 == 1 ? "TurretKilled" : "DragonKill"},
                     {"TurretKilled", "Turret_T2_C_05_A"},
                     {"KillerName", "Vi#BR1"},
                     {"DragonType", "Fire"},
                     {"EventTime", at}});
    }
    return b;
}

void BM_ProcessLateGameSnapshot(benchmark::State& state) {
    yonu::set_debug_log_path_for_tests("/dev/null");
    yonu::CoachingService svc(quiet_options());
    svc.set_self_team("ORDER");
    svc.set_self_role("MID");
    json const first = late_game(with_events(150), 2100).build();
    svc.process_snapshot(first);  // seeds the match: the steady state is what the loop pays
    double t = 2100;
    auto b = late_game(with_events(150), t);
    for ([[maybe_unused]] auto _ : state) {
        t += 0.4;
        json const doc = b.at(t).build();
        svc.process_snapshot(doc);
    }
}
BENCHMARK(BM_ProcessLateGameSnapshot)->Unit(benchmark::kMicrosecond);

void BM_ReplayThirtyFiveMinuteGame(benchmark::State& state) {
    yonu::set_debug_log_path_for_tests("/dev/null");
    // The replay's text, one document per game second, built once.
    std::vector<std::string> lines;
    auto b = SnapshotBuilder::lobby();
    int next_event = 0;
    for (int t = 1; t <= 35 * 60; ++t) {
        if (t >= 60 && t % 14 == 0) {
            ++next_event;
            if (next_event % 3 == 0)
                b.kill(next_event % 2 ? "Zed" : "Garen", next_event % 2 ? "Garen" : "Zed", {"Vi"}, t);
            else
                b.event({{"EventName", "DragonKill"}, {"KillerName", "Vi#BR1"}, {"DragonType", "Fire"}});
        }
        lines.push_back(late_game(b, t).build().dump());
    }
    for ([[maybe_unused]] auto _ : state) {
        yonu::CoachingService svc(quiet_options());
        svc.set_self_team("ORDER");
        svc.set_self_role("MID");
        for (std::string const& line : lines) svc.process_snapshot(json::parse(line));
    }
    state.counters["documents"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_ReplayThirtyFiveMinuteGame)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
