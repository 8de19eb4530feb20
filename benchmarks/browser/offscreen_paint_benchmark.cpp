// Frames per second that an off-screen 400x300 page animating at 30 fps
// delivers to the paint callback, and the CPU time each frame costs: in this
// process (copying and handing out the frame) and in the engine's helper
// processes (layout, painting). Goal: at least 25 frames per second.
// Run under an X display: . scripts/lib/display.sh; yonu_start_session
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "browser/webkit_harness.h"

namespace {

namespace web = yonu::platform::web;

class Counter : public web::RenderHandler, public web::Client {
public:
    std::atomic<int> frames{0};
    std::shared_ptr<web::Browser> browser;
    bool loaded = false;
    void get_view_rect(std::shared_ptr<web::Browser>, web::Rect& r) override { r = {0, 0, 400, 300}; }
    void on_paint(std::shared_ptr<web::Browser>, web::PaintElementType, const std::vector<web::Rect>&, const void*, int,
                  int) override {
        ++frames;
    }
    std::shared_ptr<web::RenderHandler> render_handler() override {
        return std::shared_ptr<web::RenderHandler>(std::shared_ptr<web::RenderHandler>{}, this);
    }
    void on_after_created(std::shared_ptr<web::Browser> b) override { browser = b; }
    void on_load_end(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame>, int) override { loaded = true; }
    void on_before_close(std::shared_ptr<web::Browser>) override { browser.reset(); }
};

double process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of our direct children (the engine's web and network processes).
double children_cpu_seconds() {
    const long ticks = sysconf(_SC_CLK_TCK);
    double total = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    const pid_t self = getpid();
    while (dirent* e = readdir(d)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != self) continue;
        std::string skip;
        for (int i = 0; i < 9; ++i) rest >> skip;  // fields 5..13
        unsigned long utime = 0, stime = 0;
        rest >> utime >> stime;
        total += static_cast<double>(utime + stime) / ticks;
    }
    closedir(d);
    return total;
}

void BM_OffscreenAnimated400x300(benchmark::State& state) {
    static yonu::testing::PageServer server;
    static bool started = false;
    if (!started) {
        server.add("/anim", R"HTML(<html><body style="margin:0;background:transparent">
            <div id="b" style="position:absolute;width:80px;height:80px;background:#e94560;border-radius:40px"></div>
            <script>
              let n = 0;
              setInterval(() => { n++; const b = document.getElementById('b');
                b.style.left = (n * 7 % 320) + 'px'; b.style.top = (n * 3 % 220) + 'px'; }, 1000 / 30);
            </script></body></html>)HTML");
        if (!yonu::testing::start_engine({server.origin()}, "/dev/null")) {
            state.SkipWithError("no X display");
            return;
        }
        started = true;
    }
    auto counter = std::make_shared<Counter>();
    web::WindowInfo info;
    info.windowless = true;
    web::BrowserSettings settings;
    settings.windowless_frame_rate = 30;
    web::create_browser(info, counter, server.origin() + "/anim", settings);
    if (!yonu::testing::pump_until([&] { return counter->loaded; })) {
        state.SkipWithError("page did not load");
        return;
    }
    yonu::testing::pump_until([] { return false; }, std::chrono::milliseconds(500));  // settle

    double seconds = 0, own_cpu = 0, engine_cpu = 0;
    int frames = 0;
    for ([[maybe_unused]] auto _ : state) {
        const int f0 = counter->frames.load();
        const double c0 = process_cpu_seconds(), e0 = children_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        yonu::testing::pump_until([] { return false; }, std::chrono::seconds(2));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        own_cpu += process_cpu_seconds() - c0;
        engine_cpu += children_cpu_seconds() - e0;
        frames += counter->frames.load() - f0;
    }
    state.counters["fps"] = frames / seconds;
    state.counters["own_cpu_ms_per_frame"] = frames ? own_cpu * 1000 / frames : 0;
    state.counters["engine_cpu_ms_per_frame"] = frames ? engine_cpu * 1000 / frames : 0;
    if (counter->browser) counter->browser->host()->close_browser(true);
    yonu::testing::pump_until([&] { return counter->browser == nullptr; }, std::chrono::seconds(5));
}
BENCHMARK(BM_OffscreenAnimated400x300)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
