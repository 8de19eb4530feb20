// Processor time of the remote control's state poll while the League client
// sits in a lobby: a paired phone, the real clock, one poll a second against
// the fake League client program, measured with getrusage over a minute
// (YONU_BENCH_SECONDS shortens it). The League client link's own gameflow
// poll runs in both cases; the first case measures it alone, so the
// difference is the state poll's share.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "desktop/league/lcu_service.h"
#include "desktop/reporting/remote_control_service.h"
#include "fake_client_process.h"

namespace {

using yonu::testing::FakeClientProcess;

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto const tv = [](timeval const& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}

int window_seconds() {
    char const* env = std::getenv("YONU_BENCH_SECONDS");
    int const s = env != nullptr ? std::atoi(env) : 0;
    return s > 0 ? s : 60;
}

void run_window(benchmark::State& state, bool with_remote) {
    FakeClientProcess fake;
    if (!fake.start()) {
        state.SkipWithError("fake League client did not start");
        return;
    }
    yonu::LcuService lcu(yonu::LcuTiming{}, yonu::testing::probe_for_client(fake));
    lcu.start([](yonu::GameflowPhase, nlohmann::json const&) {});
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(lcu.connected.load() && lcu.phase.load() == yonu::GameflowPhase::Lobby) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!lcu.connected.load()) {
        state.SkipWithError("League client link did not connect");
        return;
    }
    // The lobby's member has a name, as a real summoner does; a summoner
    // without one would be asked for again at every poll.
    fake.script("GET", "/lol-summoner/v1/summoners/111",
                nlohmann::json::array({{{"status", 200}, {"body", {{"gameName", "Name"}, {"displayName", "Old"}}}}}));
    std::unique_ptr<yonu::RemoteControlService> remote;
    if (with_remote) {
        remote = std::make_unique<yonu::RemoteControlService>();
        remote->set_lcu_service(&lcu);
        remote->start();
        remote->handle_sse_event(yonu::SseEvent{"hello", "", ""});
    }
    fake.clear_requests();

    int const seconds = window_seconds();
    double cpu = 0;
    double wall = 0;
    for ([[maybe_unused]] auto _ : state) {
        double const c0 = cpu_seconds();
        auto const w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        cpu = cpu_seconds() - c0;
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    }
    if (remote) remote->stop();
    lcu.stop();
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["cpu_ms"] = cpu * 1000.0;
    state.counters["lobby_reads"] = static_cast<double>(fake.requests("GET", "/lol-lobby/v2/lobby").size());
    state.counters["client_requests"] = static_cast<double>(fake.requests().size());
}

void BM_LeagueLinkAloneInLobby(benchmark::State& state) { run_window(state, false); }
void BM_RemoteStatePollInLobby(benchmark::State& state) { run_window(state, true); }

BENCHMARK(BM_LeagueLinkAloneInLobby)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RemoteStatePollInLobby)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
