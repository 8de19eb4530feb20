// The command stream's framing over a receive buffer that holds many small
// events at once (a burst after a stall): the time per byte should stay flat
// as the burst grows, since each separator kind is searched forward only.
#include <string>

#include <benchmark/benchmark.h>

#include "desktop/core/sse_client.h"

namespace {

void FlushBurstOfSmallEvents(benchmark::State& state) {
    std::string buffer;
    for (long i = 0; i < state.range(0); ++i) buffer += "event: cmd\ndata: {\"n\":" + std::to_string(i) + "}\n\n";
    std::size_t events = 0;
    for ([[maybe_unused]] auto _ : state) {
        yonu::SseParseState parse;
        auto const used = yonu::flush_events(
            buffer, [&](yonu::SseEvent const&) { ++events; }, parse);
        benchmark::DoNotOptimize(used);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
    state.SetComplexityN(state.range(0));
    benchmark::DoNotOptimize(events);
}
BENCHMARK(FlushBurstOfSmallEvents)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
