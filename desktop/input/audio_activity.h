#pragma once
// Microphone and ally-voice activity for the in-game overlay: a thread of
// its own measures the microphone's samples and the peaks of the voice
// programs' streams on the default output every 120 ms, and reports each
// change of (player speaking, allies speaking) to a callback on that thread.
// A state turns on with the first peak above 0.02 and off 450 ms after the
// last one. Only levels are computed; no audio is kept or sent, and the
// microphone is opened only when its switch is on. A stream's program is
// looked up once, when the stream first shows; the streams themselves come
// from the audio backend, which follows them without scanning processes.
//
// start and stop run on the caller's thread (the UI thread, or the exit
// path); the callback must not block long nor call stop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_meter.h"
#include "platform/clock.h"

namespace yonu {

class AudioActivity {
public:
    using Callback = std::function<void(bool mic_active, bool allies_active)>;
    using BackendFactory = std::function<std::unique_ptr<platform::AudioMeterBackend>()>;
    // The executable name of a process ("" when it cannot be read).
    using ProcessNamer = std::function<std::string(std::uint32_t pid)>;

    static constexpr float kThreshold = 0.02f;
    static constexpr std::chrono::milliseconds kHold{450};
    static constexpr std::chrono::milliseconds kPause{120};

    // The system's audio and the real clock.
    AudioActivity();
    // Tests: a scripted backend, a fake clock and, when given, their own
    // process names.
    AudioActivity(BackendFactory backend, std::shared_ptr<platform::Clock> clock, ProcessNamer namer = nullptr);
    ~AudioActivity();
    AudioActivity(AudioActivity const&) = delete;
    AudioActivity& operator=(AudioActivity const&) = delete;

    // Starts the detector unless it runs (then the arguments are dropped).
    void start(bool capture_mic, std::string mic_device_id, std::vector<std::string> voice_programs, Callback callback);
    // Stops and joins it; no callback comes after it returns.
    void stop();

    // True from start until stop, or until the thread finds no audio system.
    std::atomic<bool> running{false};

private:
    void loop();

    std::thread thread_;
    bool capture_mic_ = false;
    std::string mic_device_;
    std::vector<std::string> voice_programs_;
    Callback callback_;
    BackendFactory backend_factory_;
    std::shared_ptr<platform::Clock> clock_;
    ProcessNamer namer_;
};

// The programs whose streams are allies' voice: the voice chat and the
// game's client, under their Windows names (as they run under Wine) and the
// names the voice chat's native Linux builds run under.
std::vector<std::string> default_voice_programs();

}  // namespace yonu
