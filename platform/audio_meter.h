#pragma once
// Levels of the sound the machine records and plays, as the voice-activity
// detector asks the system's audio for them: the microphone's samples, and
// the sessions (streams) of programs playing on the default output with a
// peak meter each. Only levels come out of here; no audio is kept.
//
// The PulseAudio backend answers from one connection that its user's thread
// drives (every call on that one thread). Tests give the detector a scripted
// backend of their own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yonu::platform {

enum class SampleFormat { float32, s16, other };

// One packet of microphone audio in the device's own format: `frames`
// frames of `channels` interleaved samples. A silent packet (a hole in the
// stream) carries no data.
struct AudioPacket {
    SampleFormat format = SampleFormat::other;
    int channels = 0;
    void const* data = nullptr;
    std::size_t frames = 0;
    bool silent = false;
};

enum class MicrophoneOpen { opened, not_found, failed };

// A program's stream on the default output device.
struct OutputSession {
    std::uint32_t id = 0;
    std::uint32_t pid = 0;  // 0 when the program did not tell
    bool active = false;    // playing (not paused)
    // The executable name the program gives for itself, empty when it does
    // not; it tells where the pid does not (a program in a pid namespace of
    // its own reports a pid of that namespace).
    std::string binary;
};

class AudioMeterBackend {
public:
    virtual ~AudioMeterBackend() = default;
    // Reaches the audio system (the device enumerator); false without one.
    virtual bool connect() = 0;
    // Opens the capture device with that id (empty or unknown: the default
    // one) in its own sample format.
    virtual MicrophoneOpen open_microphone(std::string const& device_id) = 0;
    // Hands every packet captured since the last call, in order.
    virtual void read_microphone(std::function<void(AudioPacket const&)> const& on_packet) = 0;
    // The sessions of the default output device; nullopt when there is no
    // such device or they cannot be listed. Called once a cycle: a backend
    // follows the audio system's own notices of streams coming and going
    // rather than asking for the whole list each time.
    virtual std::optional<std::vector<OutputSession>> output_sessions() = 0;
    // The session's peak (0 to 1) since the last call; its meter starts with
    // the first call. nullopt when it cannot be metered.
    virtual std::optional<float> session_peak(std::uint32_t id) = 0;
};

// PulseAudio ($PULSE_SERVER or the user's server).
std::unique_ptr<AudioMeterBackend> make_pulse_audio_meter();

// ------------------------------------------------ one-shot session listing

struct SinkInput {
    std::uint32_t index = 0;
    std::uint32_t pid = 0;  // "application.process.id", 0 when absent
    bool corked = false;
    std::string binary;  // "application.process.binary", empty when absent
};

enum class SinkInputListing { ok, no_server, no_default_sink, list_failed };

struct DefaultSinkInputs {
    SinkInputListing status = SinkInputListing::no_server;
    std::vector<SinkInput> inputs;  // those playing to the default sink
};

// Lists the default sink's inputs over a connection of its own (each step
// bounded to about two seconds).
DefaultSinkInputs list_default_sink_inputs();

}  // namespace yonu::platform
