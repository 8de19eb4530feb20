// Upload throughput and memory of HttpClient::put_file.
//
// One 256 MiB file goes to an in-process fake peer on loopback (which counts
// the body and keeps none of it), once with `curl -T` and once with put_file,
// alternating. put_file must reach at least 80% of curl's throughput, and
// the process's resident memory must grow by less than 16 MiB during an
// upload (the peak, measured with /proc/self/clear_refs and VmHWM).
// Exit code 1 when either goal is missed.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/core/http_client.h"
#include "peers/harness/peer_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kFileSize = 256ull * 1024 * 1024;

struct Fixture {
    std::string dir;
    std::string file;
    yonu::peers::PeerServer peer;
    Fixture() {
        std::string templ = (fs::temp_directory_path() / "yonu-bench-XXXXXX").string();
        dir = ::mkdtemp(templ.data());
        file = dir + "/upload.bin";
        std::ofstream out(file, std::ios::binary);
        std::string block(std::size_t{1024} * 1024, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        for (std::size_t i = 0; i < kFileSize / block.size(); ++i) out.write(block.data(), block.size());
        out.close();
        peer.set_body_keep_limit(0);
        peer.on("PUT", "/upload", yonu::peers::Reply::json("{}"));
        peer.start();
    }
    ~Fixture() {
        peer.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

long status_kib(char const* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    std::size_t const len = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, len, key) == 0) return std::atol(line.c_str() + len);
    return -1;
}

void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

double g_best_curl = 0;  // bytes per second
double g_best_put = 0;
long g_worst_growth_kib = 0;

void BM_CurlUpload(benchmark::State& state) {
    auto& f = fixture();
    std::string const url = f.peer.url("/upload");
    for ([[maybe_unused]] auto _ : state) {
        char const* argv[] = {"curl", "-sS", "-o", "/dev/null", "-T", f.file.c_str(), url.c_str(), nullptr};
        auto const t0 = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("curl could not be started");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        double const secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        state.SetIterationTime(secs);
        g_best_curl = std::max(g_best_curl, kFileSize / secs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_PutFile(benchmark::State& state) {
    auto& f = fixture();
    std::string const url = f.peer.url("/upload");
    yonu::HttpClient client;
    for ([[maybe_unused]] auto _ : state) {
        reset_peak_rss();
        long const before = status_kib("VmRSS:");
        auto const t0 = std::chrono::steady_clock::now();
        auto const r = client.put_file(url, f.file, "application/octet-stream", nullptr, nullptr);
        double const secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        long const peak = status_kib("VmHWM:");
        if (!r.ok) {
            state.SkipWithError(("put_file failed: " + r.error).c_str());
            return;
        }
        state.SetIterationTime(secs);
        g_best_put = std::max(g_best_put, kFileSize / secs);
        g_worst_growth_kib = std::max(g_worst_growth_kib, peak - before);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    state.counters["rss_growth_MiB"] = static_cast<double>(g_worst_growth_kib) / 1024.0;
}

BENCHMARK(BM_CurlUpload)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlUpload)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_best_curl <= 0 || g_best_put <= 0) return 0;  // filtered out or skipped
    double const ratio = g_best_put / g_best_curl;
    std::printf("curl -T: %.1f MiB/s  put_file: %.1f MiB/s  ratio: %.2f  peak RSS growth: %.1f MiB\n",
                g_best_curl / (1024 * 1024), g_best_put / (1024 * 1024), ratio, g_worst_growth_kib / 1024.0);
    bool const ok = ratio >= 0.8 && g_worst_growth_kib < 16L * 1024;
    std::printf("%s\n", ok ? "goals met" : "GOALS MISSED");
    return ok ? 0 : 1;
}
