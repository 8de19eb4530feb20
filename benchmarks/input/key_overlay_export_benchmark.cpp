// Time to export the key strip of a 10 s range at 30 fps (300 steps) from
// the key-overlay page of the fake service, with a key changing every
// 300 ms, as a clip of that length would. Goal: at most 10 s. Also the cost
// of one step whose content changed (a paint) and of one that did not (the
// held frame written again).
// Run under an X display: . scripts/lib/display.sh; yonu_start_session
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "browser/webkit_harness.h"
#include "desktop/input/key_overlay_render.h"
#include "service/fake_service.h"

namespace {

using namespace std::chrono_literals;

struct Env {
    yonu::peers::FakeService service;
    std::string dir = (std::filesystem::temp_directory_path() / "yonu-key-overlay-bench").string();
    bool ok = false;
    Env() {
        std::filesystem::create_directories(dir);
        ok = yonu::testing::start_engine({}, dir + "/engine.log") && service.start();
    }
    ~Env() { std::filesystem::remove_all(dir); }
};

Env& env() {
    static Env e;
    return e;
}

// Events toggling key 0 every `period` ms over `ms`.
nlohmann::json toggling(int64_t ms, int64_t period) {
    nlohmann::json keys = nlohmann::json::array();
    bool down = true;
    for (int64_t t = 0; t < ms; t += period, down = !down) keys.push_back({t, 0, down ? 1 : 0, 0});
    return keys;
}

double export_seconds(int64_t ms, nlohmann::json keys, std::string const& mode, int32_t& frames) {
    auto& e = env();
    e.service.set_key_overlay_mode(mode);
    yonu::KeyFramesRequest req;
    req.keys = std::move(keys);
    req.startMs = 0;
    req.endMs = ms;
    req.fps = 30;
    auto const box = yonu::key_strip_box(1920);
    req.stripWidth = box.width;
    req.stripHeight = box.height;
    req.scale = box.scale;
    req.outPath = e.dir + "/strip.keys.bgra";
    req.webUrl = e.service.web_origin();
    auto const t0 = std::chrono::steady_clock::now();
    auto worker = std::async(std::launch::async, [&req] { return yonu::render_key_overlay_frames(req); });
    yonu::testing::pump_until([&] { return worker.wait_for(0ms) == std::future_status::ready; }, 300s);
    auto const r = worker.get();
    frames = r.frames;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Export10s(benchmark::State& state) {
    if (!env().ok) {
        state.SkipWithError("no X display for the engine");
        return;
    }
    int32_t frames = 0;
    double seconds = 0;
    while (state.KeepRunning()) seconds = export_seconds(10000, toggling(10000, 300), "", frames);
    state.counters["frames"] = frames;
    state.counters["export_s"] = seconds;
    state.counters["goal_s"] = 10;
}

// Every step changes: each one is a paint.
void BM_PaintedStep(benchmark::State& state) {
    if (!env().ok) {
        state.SkipWithError("no X display for the engine");
        return;
    }
    int32_t frames = 0;
    double seconds = 0;
    while (state.KeepRunning()) seconds = export_seconds(3000, toggling(3000, 33), "", frames);
    state.counters["ms_per_painted_step"] = frames ? seconds * 1000 / frames : 0;
}

// No step changes: each one writes the held frame again.
void BM_UnchangedStep(benchmark::State& state) {
    if (!env().ok) {
        state.SkipWithError("no X display for the engine");
        return;
    }
    int32_t frames = 0;
    double seconds = 0;
    while (state.KeepRunning()) seconds = export_seconds(3000, toggling(3000, 1000), "same", frames);
    state.counters["ms_per_unchanged_step"] = frames ? seconds * 1000 / frames : 0;
}

BENCHMARK(BM_Export10s)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PaintedStep)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UnchangedStep)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
