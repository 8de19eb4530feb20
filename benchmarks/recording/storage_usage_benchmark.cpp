// The library's size as "getSettings" asks for it on the UI thread:
// RecordingStore::storage_usage_bytes over a folder of 200 recordings and
// 100 clips whose scratch folder holds links back up the tree (to itself,
// to its parent, to the recordings folder). The goal is an answer well
// under a second; the counter "ms" is the time of one answer.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/recording/recording_store.h"

namespace {

namespace fs = std::filesystem;

fs::path make_library() {
    fs::path root = fs::temp_directory_path() / ("yonu_bench_usage_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::path const tmp = root / "clips" / "_tmp";
    fs::create_directories(tmp);
    for (int i = 0; i < 200; ++i) {
        std::string const stem = "yonu_20251201_2030" + std::to_string(10 + i % 50) + "_" + std::to_string(i);
        std::ofstream(root / (stem + ".mp4")) << std::string(1000, 'v');
        std::ofstream(root / (stem + ".json")) << R"({"version":1,"gameId":)" << i << "}";
    }
    for (int i = 0; i < 100; ++i) std::ofstream(root / "clips" / ("clip_1_" + std::to_string(i) + ".webm")) << "c";
    for (int i = 0; i < 50; ++i) std::ofstream(tmp / ("recut" + std::to_string(i) + ".webm")) << "r";
    fs::create_directory_symlink(".", tmp / "self");
    fs::create_directory_symlink("..", tmp / "up");
    fs::create_directory_symlink(root, tmp / "library");
    return root;
}

void BM_StorageUsageWithLinkLoops(benchmark::State& state) {
    fs::path const root = make_library();
    yonu::RecordingStore const store(root.string());
    double total_ms = 0;
    for ([[maybe_unused]] auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(store.storage_usage_bytes());
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
    fs::remove_all(root);
}
BENCHMARK(BM_StorageUsageWithLinkLoops)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
