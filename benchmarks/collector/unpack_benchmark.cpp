// A 50 MB collector-like package (a runtime's many small files and a few
// large ones, mostly incompressible) unpacked by platform::unpack_zip
// and by `unzip -q`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/child_process.h"
#include "platform/zip_unpack.h"
#include "update_origin/collector_package.h"

namespace fs = std::filesystem;

namespace {

struct Fixture {
    fs::path dir;
    std::string zip;
    Fixture() {
        char tmpl[] = "/tmp/yonu-unpack-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::mt19937 rng(7);
        std::vector<yonu::peers::ZipEntry> entries = yonu::peers::collector_package_entries();
        std::size_t total = 0;
        int n = 0;
        auto add = [&](std::size_t size, bool random) {
            std::string content(size, '\0');
            for (std::size_t i = 0; i < size; ++i)
                content[i] = random ? static_cast<char>(rng()) : static_cast<char>("def x():\n  pass\n"[i % 16]);
            entries.push_back({"python/lib/f" + std::to_string(n++) + ".bin", std::move(content)});
            total += size;
        };
        for (int i = 0; i < 1500; ++i) add(std::size_t{8} * 1024, i % 5 != 0);
        // Mostly incompressible, so the zip itself weighs about 50 MB.
        while (total < std::size_t{60} << 20) add(std::size_t{4} << 20, n % 5 != 0);
        zip = (dir / "pkg.zip").string();
        std::string bytes = yonu::peers::build_zip(entries);
        std::ofstream(zip, std::ios::binary) << bytes;
        std::printf("zip: %.1f MB, %zu entries\n", static_cast<double>(bytes.size()) / 1e6, entries.size());
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::string fresh_target() {
    fs::path target = fixture().dir / "out";
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::create_directories(target);
    return target.string();
}

void BM_UnpackZip(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) {
        state.PauseTiming();
        std::string target = fresh_target();
        state.ResumeTiming();
        auto r = yonu::platform::unpack_zip(fixture().zip, target);
        if (r.status != yonu::platform::UnpackStatus::Ok) state.SkipWithError(r.error.c_str());
    }
}
BENCHMARK(BM_UnpackZip)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UnzipQ(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) {
        state.PauseTiming();
        std::string target = fresh_target();
        state.ResumeTiming();
        yonu::platform::ChildProcess unzip;
        yonu::platform::SpawnOptions o;
        o.argv = {"unzip", "-q", fixture().zip, "-d", target};
        o.search_path = true;
        if (!unzip.start(o) || unzip.wait() != 0) state.SkipWithError("unzip failed");
    }
}
BENCHMARK(BM_UnzipQ)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
