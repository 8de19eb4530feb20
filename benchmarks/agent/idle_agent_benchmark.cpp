// A paired agent left idle for 60 s against the fake service (heartbeat every
// 10 s, the command fetch held 8 s at a time): the share of one core the
// agent used. Goal: under 1%.
//
// The fake service runs in a child process, so that its TLS handshakes and
// request handling do not count against the agent: this process holds only
// the agent's threads (and the sleeping main thread).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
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

void write_line(int fd, std::string line) {
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t const n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// The child: serves until the parent closes its end of `control`, then
// answers the service's CPU time and heartbeat count and exits.
[[noreturn]] void serve(int report, int control) {
    int status = 1;
    {
        yonu::peers::FakeAgentService svc;
        if (svc.start()) {
            write_line(report, svc.api_base());
            write_line(report, svc.ca_file());
            double const cpu0 = cpu_seconds();
            read_line(control);
            double const cpu = cpu_seconds() - cpu0;
            std::size_t const heartbeats = svc.requests("POST", "/api/agentes/sinal").size();
            std::size_t const fetches = svc.requests("GET", "/api/agentes/comandos").size();
            svc.stop();
            write_line(report, std::to_string(cpu) + " " + std::to_string(heartbeats) + " " + std::to_string(fetches));
            status = 0;
        } else {
            write_line(report, "");
        }
    }
    std::exit(status);  // removes the test PKI it made
}

void BM_PairedIdleAgent(benchmark::State& state) {
    int report[2];
    int control[2];
    if (::pipe(report) != 0 || ::pipe(control) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    std::cout.flush();
    std::fflush(nullptr);
    pid_t const child = ::fork();
    if (child < 0) {
        state.SkipWithError("fork failed");
        return;
    }
    if (child == 0) {
        ::close(report[0]);
        ::close(control[1]);
        serve(report[1], control[0]);
    }
    ::close(report[1]);
    ::close(control[0]);
    std::string const api_base = read_line(report[0]);
    std::string const ca_file = read_line(report[0]);
    auto finish_child = [&] {
        ::close(control[1]);
        std::string tail = read_line(report[0]);
        ::close(report[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return tail;
    };
    if (api_base.empty()) {
        finish_child();
        state.SkipWithError("fake service did not start");
        return;
    }
    yonu::platform::set_default_ca_file(ca_file);
    auto const seconds = std::chrono::seconds(state.range(0));
    double cpu = 0;
    double wall = 0;
    for ([[maybe_unused]] auto _ : state) {
        yonu::AgentService agent;
        agent.set_api_base(api_base);
        agent.set_device_id("0123456789abcdef0123456789abcdef");
        agent.set_credencial("bench");
        double const cpu0 = cpu_seconds();
        auto const t0 = std::chrono::steady_clock::now();
        agent.start();
        std::this_thread::sleep_for(seconds);
        cpu = cpu_seconds() - cpu0;
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        agent.stop();
    }
    std::string const tail = finish_child();
    double service_cpu = 0;
    double heartbeats = 0;
    double fetches = 0;
    std::sscanf(tail.c_str(), "%lf %lf %lf", &service_cpu, &heartbeats, &fetches);
    state.counters["core_pct"] = 100.0 * cpu / wall;
    state.counters["agent_cpu_s"] = cpu;
    state.counters["service_cpu_s"] = service_cpu;
    state.counters["heartbeats"] = heartbeats;
    state.counters["fetches"] = fetches;
}
BENCHMARK(BM_PairedIdleAgent)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
