// What the dispatcher adds to the library walks of "listLocalRecordings",
// "getSettings" and "getDiagnostics" on a library of 1,000 recordings and
// 1,000 clips: each command beside the library calls it makes, same run.
// Goal: a command costs at most 1.5x its library calls alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/browser/client.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/core/config_manager.h"
#include "desktop/recording/recording_store.h"
#include "desktop/shell/ui_commands.h"
#include "desktop/util/debug_log.h"

namespace {

namespace fs = std::filesystem;
using namespace yonu;

class NoOps : public BrowserDesktopOps {
public:
    platform::WindowId main_window() override { return 0; }
    void show_host_window_front() override {}
    void hide_host_window_to_tray() override {}
    void show_cef_browser() override {}
    void reset_host_window_size() override {}
    void anunciar_dica_da_bandeja() override {}
    void apply_auth_token(std::string const&, char const*) override {}
    void apply_update_now() override {}
    std::string update_pronta() override { return {}; }
    void on_tray_menu(TrayMenuId) override {}
    void restart_as_admin() override {}
    void quit_main_loop() override {}
    std::wstring pasta_do_lol() override { return {}; }
    void lembrar_pasta_do_lol(std::wstring const&) override {}
    std::string perguntar_pasta_do_lol(std::wstring&) override { return "cancelado"; }
    std::optional<std::string> escolher_pasta(std::string const&, std::string const&) override { return {}; }
};

struct World {
    World() {
        root = fs::temp_directory_path() / ("yonu_dispatch_bench_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "rec" / "clips");
        set_debug_log_path_for_tests((root / "debug.log").string());
        for (int i = 0; i < 1000; ++i) {
            std::string const n = "yonu_" + std::to_string(i);
            std::ofstream(root / "rec" / (n + ".mp4")) << "video";
            std::ofstream(root / "rec" / (n + ".json")) << nlohmann::json{
                {"kind", "match"},
                {"gameId", 1000 + i},
                {"platformId", "BR1"},
                {"durationMs", 60000},
                {"championName", "Ahri"}}.dump();
            std::ofstream(root / "rec" / "clips" / ("c" + std::to_string(i) + ".mp4")) << "clip";
            std::ofstream(root / "rec" / "clips" / ("c" + std::to_string(i) + ".json"))
                << nlohmann::json{{"kind", "clip"}, {"gameId", 1000 + i}, {"startMs", 0}, {"endMs", 5000}}.dump();
        }
        app.client = std::make_shared<YonuClient>([] {});
        app.config = std::make_shared<ConfigManager>();
        app.config->configPath = (root / "config.json").string();
        app.config->recording.outputDir = (root / "rec").string();
        app.store = std::make_shared<RecordingStore>((root / "rec").string());
        app.upload_queue = std::make_shared<UploadQueue>();
        app.upload_queue->set_queue_file((root / "queue.json").string());
        auto drop = [](std::string const&, std::string const&) {};
        ctx = std::make_unique<IpcContext>(IpcContext{.app = app,
                                                      .sink = PageSink(app, drop, drop, drop, drop),
                                                      .post = [](UiTask const&) {},
                                                      .ops = ops,
                                                      .workers = std::make_shared<DispatchWorkers>(),
                                                      .clock = platform::real_clock(),
                                                      .cutter = {},
                                                      .coaching = nullptr,
                                                      .agent_snapshot = {}});
    }
    ~World() {
        set_debug_log_path_for_tests("");
        fs::remove_all(root);
    }
    fs::path root;
    AppState app;
    NoOps ops;
    std::unique_ptr<IpcContext> ctx;
};

World& world() {
    static World w;
    return w;
}

void BM_ListLocalRecordings_Command(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) handle_yonu_ipc(*world().ctx, "listLocalRecordings", "");
}
void BM_ListLocalRecordings_Library(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(world().app.store->list());
}
void BM_GetSettings_Command(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) handle_yonu_ipc(*world().ctx, "getSettings", "");
}
void BM_GetSettings_Library(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(world().app.store->storage_usage_bytes());
        benchmark::DoNotOptimize(world().app.store->list());
    }
}
void BM_GetDiagnostics_Command(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) handle_yonu_ipc(*world().ctx, "getDiagnostics", "");
}
void BM_GetDiagnostics_Library(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(world().app.store->storage_usage_bytes());
        benchmark::DoNotOptimize(world().app.upload_queue->snapshot());
    }
}

BENCHMARK(BM_ListLocalRecordings_Command)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListLocalRecordings_Library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetSettings_Command)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetSettings_Library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetDiagnostics_Command)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetDiagnostics_Library)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
