#pragma once
// Key capture during a recorded match: every press and release of the keys
// and mouse buttons the player bound in the game, while the game has the
// focus, with the time since the recording started and the Ctrl (1), Alt
// (2) and Shift (4) keys held. Only transitions of bound keys are stored
// (at most 200,000 per recording); nothing else typed anywhere is kept or
// logged. The input is observed, never swallowed.
//
// A hook thread of its own reads the input (platform/input_hooks.h); stop()
// wakes it through a descriptor and joins it. start and stop may be called
// from any threads, at the same time too (the recording's start worker
// starts the capture while the UI thread may stop it as the game ends): one
// waits for the other, so a hook thread is always joined by whoever ends
// it. The readers may run on any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/input/lol_keybinds.h"
#include "platform/input_hooks.h"

namespace yonu {

struct KeyEvent {
    int64_t time = 0;  // ms since the time base
    int16_t key = 0;   // index into the key table
    uint8_t down = 0;  // 1 press, 0 release
    uint8_t mods = 0;  // Ctrl 1, Alt 2, Shift 4
};

class InputCapture {
public:
    static constexpr std::size_t kMaxEvents = 200000;

    InputCapture() = default;
    ~InputCapture();
    InputCapture(InputCapture const&) = delete;
    InputCapture& operator=(InputCapture const&) = delete;

    // Starts capturing (stopping a capture that runs); time_base in ms since
    // the Unix epoch, system clock.
    void start(long long time_base, Keybinds keybinds);
    // Stops; the events and the key table stay until the next start.
    void stop();

    // [[time, key, down, mods], ...]
    nlohmann::json events_json() const;
    // {"keys":[{"label","mouse"}...],"binds":[{"event","mods","key"}...],"fromConfig","source"}
    nlohmann::json keys_json() const;
    std::size_t size() const;
    void clear();

    // Where the hook thread's input comes from; tests install a source of
    // their own (null restores the system's). The factory runs on the hook
    // thread.
    using SourceFactory = std::function<std::unique_ptr<platform::InputHookSource>()>;
    static void set_source_factory_for_tests(SourceFactory factory);

    // The hook procedures, as the system would call them (code 0 = an action).
    static void keyboard_proc(int code, int message, unsigned vk);
    static void mouse_proc(int code, int message, std::uint32_t mouse_data);

    std::atomic<bool> running{false};

private:
    void thread_main(std::promise<void>& hooked);
    void stop_locked();
    void record(int32_t key, bool down, int mods);

    // Held across a whole start or stop: the hook thread and its wake
    // descriptor belong to it.
    std::mutex control_;
    std::thread hook_thread_;
    int wake_fd_ = -1;
    int64_t time_base_ = 0;
    mutable std::mutex lock_;
    Keybinds keybinds_;
    std::vector<KeyEvent> events_;
    std::vector<bool> down_;
    // The hook thread's source (the thread alone touches it).
    platform::InputHookSource* source_ = nullptr;
};

}  // namespace yonu
