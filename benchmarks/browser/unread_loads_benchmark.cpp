// What a page that starts many loads of a large recording through the
// program's own scheme, and reads none of them, costs the program and its
// engine: threads and descriptors of this process, and the resident memory
// of this process and the engine's processes, once the loads have been
// answered. Goal: threads and descriptors bounded by the scheme's worker
// pool (32 loads served at once) whatever the number of loads.
// Run under an X display: . scripts/lib/display.sh; yonu_start_session
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "browser/webkit_harness.h"
#include "desktop/browser/client.h"
#include "desktop/browser/local_http_server.h"

namespace {

namespace fs = std::filesystem;
namespace web = yonu::platform::web;

// The folder of the benchmark's recording, removed by main().
const fs::path& recordings() {
    static fs::path const root = fs::temp_directory_path() / ("yonu_unread_bench_" + std::to_string(::getpid()));
    return root;
}

void BM_UnreadSchemeLoads(benchmark::State& state) {
    static yonu::testing::PageServer server;
    const fs::path& root = recordings();
    static bool started = false;
    if (!started) {
        fs::create_directories(root);
        if (!yonu::testing::make_sparse_file((root / "long.mp4").string(), 256L << 20) ||
            !yonu::testing::start_engine({server.origin()}, "/dev/null", "", true)) {
            state.SkipWithError("no X display, or no room for the recording");
            return;
        }
        yonu::g_local_http_server().set_root_provider([] { return recordings().string(); });
        started = true;
    }
    const int loads = static_cast<int>(state.range(0));
    const std::string url = "yonu://local/" + (root / "long.mp4").string().substr(1);
    const std::string page = "/unread" + std::to_string(loads);
    server.add(page, yonu::testing::unread_loads_page(url, loads));

    yonu::testing::Holdings before, during;
    for ([[maybe_unused]] auto _ : state) {
        std::vector<std::pair<std::string, std::string>> received;
        auto client = std::make_shared<yonu::YonuClient>(nullptr);
        client->ipc_forward = [&](const std::string& n, const std::string& p) { received.emplace_back(n, p); };
        const auto has = [&](const std::string& name) {
            for (const auto& m : received)
                if (m.first == name) return true;
            return false;
        };
        before = yonu::testing::holdings();
        web::WindowInfo info;
        info.width = 400;
        info.height = 300;
        web::create_browser(info, client, server.origin() + page);
        if (!yonu::testing::pump_until([&] { return has("started"); }, std::chrono::seconds(30))) {
            state.SkipWithError("the page did not report its loads");
            break;
        }
        during = yonu::testing::holdings();
        client->GetBrowser()->main_frame()->execute_java_script("dispatchEvent(new Event('release'))", "", 0);
        yonu::testing::pump_until([&] { return has("after"); }, std::chrono::seconds(30));
        client->CloseBrowser(true);
        yonu::testing::pump_until([&] { return client->GetBrowser() == nullptr; }, std::chrono::seconds(5));
    }
    state.counters["threads_added"] = static_cast<double>(during.threads - before.threads);
    state.counters["descriptors_added"] = static_cast<double>(during.descriptors - before.descriptors);
    state.counters["rss_added_mib"] = static_cast<double>(during.rss_kib - before.rss_kib) / 1024;
}
BENCHMARK(BM_UnreadSchemeLoads)
    ->Arg(32)
    ->Arg(100)
    ->Arg(300)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// The engine is shut down before the process ends: its scheme workers are
// joined there, not left to the exit.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    yonu::g_local_http_server().set_root_provider(nullptr);
    web::shutdown();
    std::error_code ec;
    fs::remove_all(recordings(), ec);
    return 0;
}
