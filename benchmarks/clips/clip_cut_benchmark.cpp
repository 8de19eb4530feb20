// Cutting a 10 s clip out of a 1080p recording: ClipGenerator::cut_single
// against the bare FFmpeg command lines it runs (the encode and the
// thumbnail, same arguments, output to /dev/null), timed alternately in the
// same run so that both see the same machine. The counter "ratio" is
// ours / bare; the goal is at most 1.15.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/clips/clip_generator.h"
#include "desktop/clips/clip_plan.h"
#include "desktop/util/paths.h"
#include "platform/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ffmpeg() {
    std::string p = yonu::ffmpeg_path();
    return p.empty() ? std::string("ffmpeg") : p;
}

bool run_bare(const std::vector<std::string>& args) {
    yonu::platform::SpawnOptions opt;
    opt.argv.push_back(ffmpeg());
    opt.argv.insert(opt.argv.end(), args.begin(), args.end());
    opt.search_path = true;
    opt.stdin_mode = yonu::platform::StreamMode::Null;
    opt.stdout_mode = yonu::platform::StreamMode::Null;
    opt.stderr_mode = yonu::platform::StreamMode::Null;
    yonu::platform::ChildProcess child;
    return child.start(opt) && child.wait() == 0;
}

const std::string& recording() {
    static const std::string path = [] {
        const fs::path dir = fs::temp_directory_path() / "yonu-clips-bench";
        fs::create_directories(dir);
        std::string p = (dir / "rec1080.mp4").string();
        if (!fs::exists(p)) {
            run_bare({"-y",
                      "-f",
                      "lavfi",
                      "-i",
                      "testsrc2=size=1920x1080:rate=30:duration=20",
                      "-f",
                      "lavfi",
                      "-i",
                      "sine=frequency=440:sample_rate=48000:duration=20",
                      "-f",
                      "lavfi",
                      "-i",
                      "sine=frequency=880:sample_rate=48000:duration=20",
                      "-map",
                      "0:v",
                      "-map",
                      "1:a",
                      "-map",
                      "2:a",
                      "-c:v",
                      "libx264",
                      "-preset",
                      "ultrafast",
                      "-g",
                      "30",
                      "-pix_fmt",
                      "yuv420p",
                      "-c:a",
                      "aac",
                      p});
        }
        return p;
    }();
    return path;
}

void BM_CutTenSecondClip1080p(benchmark::State& state) {
    const fs::path out = fs::temp_directory_path() / "yonu-clips-bench" / "out";
    fs::create_directories(out);
    yonu::ClipCutInput in;
    in.videoPath = recording();
    in.outDir = out.string();
    in.ffmpegPath = ffmpeg();
    in.startMs = 5000;
    in.endMs = 15000;
    in.durationMs = 20000;
    in.gameId = 1;
    int last_pct = 0;
    in.onProgress = [&](int32_t p) { last_pct = p; };

    // The bare lines: the same encode and thumbnail arguments.
    std::vector<std::string> encode{"-nostdin", "-nostats", "-progress", "pipe:1"};
    const auto enc = yonu::clip_encode_args(in, 5000, 15000, std::nullopt, (out / "bare.webm").string());
    encode.insert(encode.end(), enc.begin(), enc.end());
    std::vector<std::string> thumb{"-nostdin"};
    const auto th = yonu::still_frame_args(in.videoPath, 10.0, (out / "bare.jpg").string());
    thumb.insert(thumb.end(), th.begin(), th.end());

    double ours_s = 0, bare_s = 0;
    std::vector<double> ratios;  // per iteration: the machine's load moves between iterations
    int n = 0;
    for ([[maybe_unused]] auto _ : state) {
        const bool bare_first = (n % 2) == 0;
        double b = 0, o = 0;
        auto time_bare = [&] {
            const auto t0 = Clock::now();
            if (!run_bare(encode) || !run_bare(thumb)) state.SkipWithError("bare ffmpeg failed");
            b = std::chrono::duration<double>(Clock::now() - t0).count();
        };
        auto time_ours = [&] {
            const auto t0 = Clock::now();
            if (yonu::ClipGenerator::cut_single(in).videoPath.empty()) state.SkipWithError("cut failed");
            o = std::chrono::duration<double>(Clock::now() - t0).count();
        };
        if (bare_first) {
            time_bare();
            time_ours();
        } else {
            time_ours();
            time_bare();
        }
        bare_s += b;
        ours_s += o;
        ratios.push_back(b > 0 ? o / b : 0);
        std::fprintf(stderr, "iteration %d: ours %.2f s, bare %.2f s, ratio %.3f\n", n, o, b, ratios.back());
        ++n;
    }
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty()) {
        const size_t m = ratios.size();
        state.counters["median_ratio"] = m % 2 ? ratios[m / 2] : (ratios[m / 2 - 1] + ratios[m / 2]) / 2;
    }
    state.counters["ours_s"] = ours_s / n;
    state.counters["bare_s"] = bare_s / n;
    state.counters["ratio"] = bare_s > 0 ? ours_s / bare_s : 0;
    state.counters["last_pct"] = last_pct;
    fs::remove_all(out);
}
BENCHMARK(BM_CutTenSecondClip1080p)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
