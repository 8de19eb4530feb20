#include "desktop/input/input_capture.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <system_error>

#include "desktop/browser/layered_cef.h"
#include "desktop/util/debug_log.h"
#include "platform/layered_window.h"

namespace yonu {

namespace {

std::mutex g_active_mutex;
InputCapture* g_active = nullptr;

InputCapture::SourceFactory& source_factory() {
    static InputCapture::SourceFactory factory;
    return factory;
}

InputCapture* active() {
    std::lock_guard<std::mutex> lock(g_active_mutex);
    return g_active;
}

// The game window has the focus, or the window that holds it (Wine's
// virtual desktop, whose own window is the one the desktop focuses), or
// another window of the game's process.
bool lol_focused() {
    NativeWindow const lol = find_lol_hwnd();
    if (!lol) return false;
    auto const windows = platform::layered_windows();
    platform::WindowId const fg = windows->foreground_window();
    if (!fg) return false;
    if (fg == lol || windows->window_holds(fg, lol)) return true;
    std::uint32_t const pid = windows->window_process_id(fg);
    return pid != 0 && pid == windows->window_process_id(lol);
}

}  // namespace

InputCapture::~InputCapture() { stop(); }

void InputCapture::set_source_factory_for_tests(SourceFactory factory) { source_factory() = std::move(factory); }

void InputCapture::start(long long time_base, Keybinds keybinds) {
    std::lock_guard<std::mutex> control(control_);
    stop_locked();
    std::size_t keys = 0;
    std::string source;
    {
        std::lock_guard<std::mutex> lock(lock_);
        events_.clear();
        keybinds_ = std::move(keybinds);
        down_.assign(keybinds_.keys.size(), false);
        keys = keybinds_.keys.size();
        source = keybinds_.source;
    }
    time_base_ = time_base;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    running.store(true);
    {
        std::lock_guard<std::mutex> lock(g_active_mutex);
        g_active = this;
    }
    // Input that comes once start has returned is seen: the hooks are in
    // place by then (or have failed), within a bounded wait.
    std::promise<void> hooked;
    std::future<void> hooked_future = hooked.get_future();
    try {
        hook_thread_ = std::thread([this, p = std::move(hooked)]() mutable { thread_main(p); });
    } catch (std::system_error const&) {
        // No thread to be had: the match goes on without its key timeline.
        dbg_log("[Input] SetWindowsHookExW(teclado) falhou");
        stop_locked();
        return;
    }
    hooked_future.wait_for(std::chrono::seconds(2));
    dbg_log(
        ("[Input] captura de teclas iniciada (" + std::to_string(keys) + " teclas, fonte: " + source + ")").c_str());
}

void InputCapture::thread_main(std::promise<void>& hooked) {
    auto const& factory = source_factory();
    std::unique_ptr<platform::InputHookSource> source = factory ? factory() : platform::open_input_hooks();
    if (!source || !source->keyboard_hooked()) dbg_log("[Input] SetWindowsHookExW(teclado) falhou");
    hooked.set_value();
    if (!source) return;
    source_ = source.get();
    source->run(
        running, wake_fd_, [](int message, unsigned vk) { keyboard_proc(0, message, vk); },
        [](int message, std::uint32_t data) { mouse_proc(0, message, data); });
    source_ = nullptr;
}

void InputCapture::keyboard_proc(int code, int message, unsigned vk) {
    if (code != 0) return;
    InputCapture* self = active();
    if (!self || !self->running.load() || !lol_focused()) return;
    int32_t index = -1;
    {
        std::lock_guard<std::mutex> lock(self->lock_);
        index = self->keybinds_.index_for_vk(vk);
    }
    if (index < 0) return;
    if (message == platform::kWmKeyDown || message == platform::kWmKeyUp || message == platform::kWmSysKeyDown ||
        message == platform::kWmSysKeyUp)
        self->record(index, message == platform::kWmKeyDown || message == platform::kWmSysKeyDown,
                     self->source_ ? self->source_->modifiers() : 0);
}

void InputCapture::mouse_proc(int code, int message, std::uint32_t mouse_data) {
    if (code != 0) return;
    int button = 0;
    bool down = false;
    switch (message) {
        case platform::kWmLButtonDown:
        case platform::kWmLButtonUp:
            button = 1;
            down = message == platform::kWmLButtonDown;
            break;
        case platform::kWmRButtonDown:
        case platform::kWmRButtonUp:
            button = 2;
            down = message == platform::kWmRButtonDown;
            break;
        case platform::kWmMButtonDown:
        case platform::kWmMButtonUp:
            button = 3;
            down = message == platform::kWmMButtonDown;
            break;
        case platform::kWmXButtonDown:
        case platform::kWmXButtonUp:
            button = (mouse_data >> 16) == 2 ? 5 : 4;
            down = message == platform::kWmXButtonDown;
            break;
        default:
            return;
    }
    InputCapture* self = active();
    if (!self || !self->running.load() || !lol_focused()) return;
    int32_t index = -1;
    {
        std::lock_guard<std::mutex> lock(self->lock_);
        index = self->keybinds_.index_for_mouse(button);
    }
    if (index >= 0) self->record(index, down, self->source_ ? self->source_->modifiers() : 0);
}

void InputCapture::record(int32_t key, bool down, int mods) {
    std::lock_guard<std::mutex> lock(lock_);
    if (key < 0 || static_cast<std::size_t>(key) >= down_.size()) return;
    if (down_[static_cast<std::size_t>(key)] == down) return;
    down_[static_cast<std::size_t>(key)] = down;
    if (events_.size() >= kMaxEvents) return;
    auto const now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    int64_t const t = now - time_base_;
    if (t < 0) return;
    events_.push_back(
        KeyEvent{t, static_cast<int16_t>(key), static_cast<uint8_t>(down ? 1 : 0), static_cast<uint8_t>(mods)});
}

void InputCapture::stop() {
    std::lock_guard<std::mutex> control(control_);
    stop_locked();
}

void InputCapture::stop_locked() {
    if (!running.exchange(false) && !hook_thread_.joinable()) return;
    if (wake_fd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    }
    if (hook_thread_.joinable()) hook_thread_.join();
    if (wake_fd_ >= 0) {
        close(wake_fd_);
        wake_fd_ = -1;
    }
    {
        std::lock_guard<std::mutex> lock(g_active_mutex);
        if (g_active == this) g_active = nullptr;
    }
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        count = events_.size();
    }
    dbg_log(("[Input] captura de teclas encerrada (" + std::to_string(count) + " transicoes)").c_str());
}

nlohmann::json InputCapture::events_json() const {
    std::lock_guard<std::mutex> lock(lock_);
    nlohmann::json out = nlohmann::json::array();
    for (auto const& e : events_) out.push_back({e.time, e.key, e.down, e.mods});
    return out;
}

nlohmann::json InputCapture::keys_json() const {
    std::lock_guard<std::mutex> lock(lock_);
    nlohmann::json keys = nlohmann::json::array();
    for (auto const& k : keybinds_.keys) keys.push_back({{"label", k.label}, {"mouse", k.mouse}});
    nlohmann::json binds = nlohmann::json::array();
    for (auto const& b : keybinds_.binds) binds.push_back({{"event", b.event}, {"mods", b.mods}, {"key", b.key}});
    return {{"keys", keys}, {"binds", binds}, {"fromConfig", keybinds_.fromConfig}, {"source", keybinds_.source}};
}

std::size_t InputCapture::size() const {
    std::lock_guard<std::mutex> lock(lock_);
    return events_.size();
}

void InputCapture::clear() {
    std::lock_guard<std::mutex> lock(lock_);
    events_.clear();
}

}  // namespace yonu
