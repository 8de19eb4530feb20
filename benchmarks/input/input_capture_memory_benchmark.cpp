// Memory of a recording's key events at the cap (200,000 transitions),
// measured as the heap the capture holds once they are stored. Goal: at most
// 8 MiB.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "browser/fake_layered_windows.h"
#include "desktop/browser/layered_cef.h"
#include "desktop/input/input_capture.h"

namespace {

// Alternating presses and releases of Q, then waits to be woken.
class Burst : public yonu::platform::InputHookSource {
public:
    explicit Burst(int n) : n_(n) {}
    bool keyboard_hooked() const override { return true; }
    bool mouse_hooked() const override { return true; }
    int modifiers() const override { return 0; }
    void run(std::atomic<bool> const& running, int wake_fd, KeyboardProc const& keyboard, MouseProc const&) override {
        for (int i = 0; i < n_; ++i) keyboard(i % 2 ? yonu::platform::kWmKeyUp : yonu::platform::kWmKeyDown, 'Q');
        pollfd p{wake_fd, POLLIN, 0};
        while (running.load() && poll(&p, 1, 5000) == 0) {}
    }

private:
    int n_;
};

// Heap in use: small blocks plus the large ones malloc maps on its own.
std::size_t heap_bytes() {
    auto const m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_EventsAtTheCap(benchmark::State& state) {
    // The events grow on the hook thread: one arena, so the heap figures
    // below count them.
    mallopt(M_ARENA_MAX, 1);
    auto model = std::make_shared<yonu::platform::DisplayModel>();
    model->add_monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040});
    auto previous_display = yonu::platform::set_current_display(model);
    auto windows = std::make_shared<yonu::testing::FakeLayeredWindows>(model);
    windows->foreground = windows->add_app_window({0, 0, 800, 600}, "League of Legends (TM) Client", "RiotWindowClass");
    auto previous_windows = yonu::platform::set_layered_windows(windows);
    yonu::InputCapture::set_source_factory_for_tests(
        [] { return std::make_unique<Burst>(static_cast<int>(yonu::InputCapture::kMaxEvents)); });

    double mib = 0;
    while (state.KeepRunning()) {
        auto const before = heap_bytes();
        yonu::InputCapture cap;
        cap.start(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count(),
            yonu::default_keybinds());
        while (cap.size() < yonu::InputCapture::kMaxEvents) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cap.stop();
        mib = static_cast<double>(heap_bytes() - before) / (1024.0 * 1024.0);
    }
    state.counters["events"] = static_cast<double>(yonu::InputCapture::kMaxEvents);
    state.counters["heap_MiB"] = mib;
    state.counters["goal_MiB"] = 8;

    yonu::InputCapture::set_source_factory_for_tests(nullptr);
    yonu::platform::set_layered_windows(previous_windows);
    yonu::platform::set_current_display(previous_display);
}

BENCHMARK(BM_EventsAtTheCap)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
