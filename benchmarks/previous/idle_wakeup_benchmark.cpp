// The CPU cost of one idle pass of the earlier build's main loop: the
// engine's 1 ms wait with nothing to do, and the single-instance check that
// follows it. Google Benchmark's CPU time per iteration is the cost of one
// wake-up; 1000 of them a second must stay well under the idle budget.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/browser/web_engine.h"
#include "platform/single_instance.h"

namespace {

void BM_IdleWaitForWork1ms(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) yonu::platform::web::wait_for_work(1);
}
BENCHMARK(BM_IdleWaitForWork1ms)->Unit(benchmark::kMicrosecond);

void BM_IdleSingleInstancePoll(benchmark::State& state) {
    std::string const dir =
        (std::filesystem::temp_directory_path() / ("yonu-wakeup-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    std::string error;
    auto instance = yonu::platform::SingleInstance::acquire(dir, static_cast<std::uint32_t>(::getuid()), &error);
    if (!instance) {
        state.SkipWithError(("single instance: " + error).c_str());
        return;
    }
    for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(instance->poll());
    instance.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdleSingleInstancePoll)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
