// A paired agent left idle for 60 s against the fake service (heartbeat every
// 10 s, the command fetch held 8 s at a time): the share of one core the
// whole process used, the fake service included. Goal: under 1%.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "desktop/agent/agent_service.h"
#include "platform/http.h"
#include "service/fake_service_agent.h"

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_PairedIdleAgent(benchmark::State& state) {
    yonu::peers::FakeAgentService svc;
    if (!svc.start()) {
        state.SkipWithError("fake service did not start");
        return;
    }
    yonu::platform::set_default_ca_file(svc.ca_file());
    auto const seconds = std::chrono::seconds(state.range(0));
    for ([[maybe_unused]] auto _ : state) {
        yonu::AgentService agent;
        agent.set_api_base(svc.api_base());
        agent.set_device_id("0123456789abcdef0123456789abcdef");
        agent.set_credencial("bench");
        double const cpu0 = cpu_seconds();
        auto const t0 = std::chrono::steady_clock::now();
        agent.start();
        std::this_thread::sleep_for(seconds);
        double const cpu = cpu_seconds() - cpu0;
        double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        agent.stop();
        state.counters["core_pct"] = 100.0 * cpu / wall;
        state.counters["heartbeats"] = static_cast<double>(svc.requests("POST", "/api/agentes/sinal").size());
    }
    svc.stop();
}
BENCHMARK(BM_PairedIdleAgent)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
