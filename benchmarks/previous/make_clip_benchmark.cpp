// The earlier clip maker against the bare FFmpeg commands it runs (the same
// encode and thumbnail, started by hand): make_clip may cost at most 1.15x.
//   previous_benchmark --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "platform/child_process.h"
#include "platform/files.h"
#include "previous/clips/clip_generator.h"

namespace {

namespace fs = std::filesystem;

std::string ffmpeg() { return yonu::platform::executable_dir() + "/ffmpeg"; }

bool run(std::vector<std::string> argv) {
    yonu::platform::ChildProcess p;
    yonu::platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.stdin_mode = o.stdout_mode = o.stderr_mode = yonu::platform::StreamMode::Null;
    return p.start(o) && p.wait() == 0;
}

struct Fixture {
    Fixture() {
        dir = fs::temp_directory_path() / ("yonu_prev_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        video = (dir / "match.mp4").string();
        run({ffmpeg(), "-nostdin", "-loglevel", "error",
             "-f",     "lavfi",    "-i",        "testsrc=size=640x360:rate=30:duration=75",
             "-f",     "lavfi",    "-i",        "sine=frequency=440:duration=75",
             "-c:v",   "libx264",  "-preset",   "ultrafast",
             "-c:a",   "aac",      "-shortest", "-y",
             video});
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    std::string video;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_MakeClip(benchmark::State& state) {
    auto& f = fixture();
    yonu::previous::MakeClipArgs a;
    a.videoPath = f.video;
    a.outputDir = (f.dir / "clips").string();
    a.ffmpegPath = ffmpeg();
    a.startMs = 60000;
    a.endMs = 72000;
    a.gameId = 1;
    for ([[maybe_unused]] auto _ : state) {
        auto const r = yonu::previous::make_clip(a);
        if (r.videoPath.empty()) state.SkipWithError("make_clip failed");
    }
}
BENCHMARK(BM_MakeClip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BareFfmpeg(benchmark::State& state) {
    auto& f = fixture();
    std::string const out = (f.dir / "bare.webm").string();
    std::string const jpg = (f.dir / "bare.jpg").string();
    for ([[maybe_unused]] auto _ : state) {
        bool ok = run({ffmpeg(),     "-ss",
                       "60.000",     "-i",
                       f.video,      "-t",
                       "12.000",     "-c:v",
                       "libvpx-vp9", "-b:v",
                       "2000k",      "-minrate",
                       "1500k",      "-maxrate",
                       "2500k",      "-cpu-used",
                       "5",          "-row-mt",
                       "1",          "-tile-columns",
                       "2",          "-frame-parallel",
                       "1",          "-auto-alt-ref",
                       "1",          "-lag-in-frames",
                       "16",         "-c:a",
                       "libopus",    "-b:a",
                       "128k",       "-ac",
                       "2",          "-f",
                       "webm",       "-avoid_negative_ts",
                       "make_zero",  "-y",
                       out});
        ok = ok && run({ffmpeg(), "-ss", "66.000", "-i", f.video, "-vframes", "1", "-q:v", "3", "-y", jpg});
        if (!ok) state.SkipWithError("ffmpeg failed");
    }
}
BENCHMARK(BM_BareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
