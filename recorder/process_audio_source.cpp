// Per-program sound on PulseAudio: our libobs audio source for the process
// capture. It takes the program from the window string "title:class:exe":
// every sink input (a program's playback stream) whose process is that
// executable under any name it runs as here (the voice chat's native builds,
// our own program without ".exe"), a browser engine process it started, a
// sandboxed program reporting that binary name, or the process of that
// window or one it started, is recorded through a monitor stream of that one
// sink input, and the streams are mixed into the source. Another program
// the target started (a browser opened for a link) is not the target. A
// subscription to sink-input events picks up programs that start playing
// later, follows a stream the server moves to another sink (another output
// chosen, a headset plugged in), captures a stream announced before it is
// linked to a sink once it is (PipeWire's pulse layer announces streams
// before its session manager links them) and lets go of streams that end.
// A sound server that goes away (restarted: the usual cure for a Bluetooth
// headset, an upgrade) is connected to again, with a growing wait between
// tries, and the programs' streams are found again on its return.
//
// With "device_id" instead of a window, the source records that input
// device (the microphone; "default": the server's default input) and
// follows the server's restarts the same way: libobs' own PulseAudio input
// stays silent once its server has gone.
//
// Threads: PulseAudio's threaded main loop runs every callback; libobs calls
// create and destroy on the engine's main thread, which takes the loop's
// lock for them.
#include "recorder/process_audio_source.h"

#include <obs-module.h>
#include <pulse/pulseaudio.h>
#include <util/platform.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/game_window.h"
#include "platform/process.h"
#include "platform/voice_programs.h"

namespace yonu::rec {

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr int kChannels = 2;
// A stream silent this long no longer holds the mix back.
constexpr std::uint64_t kStallNs = 200'000'000;
// More than this waiting in one stream's buffer is dropped from its front.
constexpr std::size_t kMaxBufferedFrames = kRate;
// Waits between tries to reach a sound server that went away: from the
// first to the longest, doubling.
constexpr pa_usec_t kFirstRetryUs = 100'000;
constexpr pa_usec_t kLongestRetryUs = 1'000'000;
// A connection not ready by then is given up and tried again. A server
// that accepts and then says nothing (one still starting, or going away,
// when a restart is under way) would otherwise hold it for libpulse's own
// 30 s, and the source silent with it.
constexpr pa_usec_t kConnectDeadlineUs = 3'000'000;

// A process that ends while it is looked at has no parent left to name.
std::uint32_t parent_of(std::uint32_t pid) { return platform::process_parent_id(pid).value_or(0); }

// The web engine's helper processes, which play the pages' sound of the
// program that started them.
bool is_browser_engine_process(const std::string& exe) {
    return exe == "WebKitWebProcess" || exe == "WebKitNetworkProcess" || exe == "WebKitGPUProcess";
}

struct Stream {
    pa_stream* stream = nullptr;
    std::uint32_t sink = PA_INVALID_INDEX;  // the sink the program's stream plays on
    std::vector<float> buffer;              // interleaved stereo
    std::uint64_t last_data_ns = 0;
};

// The key of a device's stream among the streams: it monitors no program.
constexpr std::uint32_t kDeviceStream = PA_INVALID_INDEX;

struct ProcessAudioCapture {
    obs_source_t* self = nullptr;
    platform::GameWindowSpec spec;
    // An input device to record instead of programs (empty: programs).
    std::string device;
    std::vector<std::string> programs;  // the executable's names here
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::map<std::uint32_t, Stream> streams;  // by sink-input index
    // The program's streams once captured, until they end: followed when
    // the server moves them to another sink.
    std::set<std::uint32_t> followed;
    // Streams announced before they were linked to a sink: looked at again
    // when they change.
    std::set<std::uint32_t> unlinked;
    pa_time_event* retry = nullptr;     // the next try to reach the server
    pa_time_event* deadline = nullptr;  // the end of the wait for the connection to be ready
    pa_usec_t retry_wait = kFirstRetryUs;
    std::vector<float> mix;
    bool listed = false;  // the programs already playing at creation are known

    // The program's own sound: its process (or, sandboxed, the binary its
    // stream reports) or one of its browser engine's processes it started;
    // for the game, also the window's process and what that started. A
    // program the target started for something else (a browser opened for a
    // link, a child of the voice chat's) is not the target's sound.
    bool is_target(std::uint32_t pid, const std::string& binary) const {
        if (!programs.empty()) {
            const std::string exe = pid ? platform::process_exe_name(pid) : std::string();
            if (!platform::stream_program(exe, binary, programs).empty()) return true;
            if (pid != 0 && is_browser_engine_process(exe) &&
                !platform::stream_program(platform::process_exe_name(parent_of(pid)), {}, programs).empty())
                return true;
        }
        if (pid == 0 || spec.title.empty()) return false;
        std::uint32_t window_pid = 0;
        if (auto window = platform::find_game_window(spec)) window_pid = window->pid;
        if (window_pid == 0) return false;
        for (int depth = 0; pid > 1 && depth < 32; ++depth, pid = parent_of(pid)) {
            if (pid == window_pid) return true;
        }
        return false;
    }

    // Sums what every live stream has and hands it to libobs.
    void mix_and_output() {
        const std::uint64_t now = os_gettime_ns();
        std::size_t frames = SIZE_MAX;
        bool any = false;
        for (auto& [index, s] : streams) {
            if (s.buffer.size() > kMaxBufferedFrames * kChannels) {
                s.buffer.erase(s.buffer.begin(),
                               s.buffer.end() - static_cast<std::ptrdiff_t>(kMaxBufferedFrames * kChannels));
            }
            if (now - s.last_data_ns > kStallNs) continue;
            frames = std::min(frames, s.buffer.size() / kChannels);
            any = true;
        }
        if (!any || frames == 0 || frames == SIZE_MAX) return;
        mix.assign(frames * kChannels, 0.0f);
        for (auto& [index, s] : streams) {
            const std::size_t take = std::min(frames * kChannels, s.buffer.size());
            if (now - s.last_data_ns > kStallNs) {
                s.buffer.clear();  // a stalled stream's leftovers would play late
                continue;
            }
            for (std::size_t i = 0; i < take; ++i) mix[i] += s.buffer[i];
            s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(take));
        }
        for (auto& v : mix) v = std::clamp(v, -1.0f, 1.0f);
        obs_source_audio audio{};
        audio.data[0] = reinterpret_cast<const std::uint8_t*>(mix.data());
        audio.frames = static_cast<std::uint32_t>(frames);
        audio.speakers = SPEAKERS_STEREO;
        audio.format = AUDIO_FORMAT_FLOAT;
        audio.samples_per_sec = kRate;
        audio.timestamp = now - util_mul_div64(frames, 1'000'000'000ULL, kRate);
        obs_source_output_audio(self, &audio);
    }

    static void on_read(pa_stream* stream, std::size_t, void* user) {
        auto* c = static_cast<ProcessAudioCapture*>(user);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0) {
            if (bytes == 0) break;
            const std::uint32_t index = pa_stream_get_monitor_stream(stream);
            auto it = c->streams.find(index);
            if (it != c->streams.end()) {
                auto& buf = it->second.buffer;
                const std::size_t samples = bytes / sizeof(float);
                if (data) {
                    const auto* f = static_cast<const float*>(data);
                    buf.insert(buf.end(), f, f + samples);
                } else {
                    buf.insert(buf.end(), samples, 0.0f);  // a hole: silence
                }
                it->second.last_data_ns = std::max<std::uint64_t>(os_gettime_ns(), 1);
            }
            pa_stream_drop(stream);
        }
        c->mix_and_output();
    }

    void drop_stream(std::uint32_t index) {
        auto it = streams.find(index);
        if (it == streams.end()) return;
        pa_stream_set_read_callback(it->second.stream, nullptr, nullptr);
        pa_stream_set_state_callback(it->second.stream, nullptr, nullptr);
        pa_stream_disconnect(it->second.stream);
        pa_stream_unref(it->second.stream);
        streams.erase(it);
    }

    struct Pending {
        ProcessAudioCapture* capture;
        std::uint32_t sink_input;
    };
    // Sink look-ups still to answer (a server that goes away answers none).
    std::list<Pending> lookups;

    // Second step: the sink's monitor source is where the stream records from.
    static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* pending = static_cast<Pending*>(user);
        if (eol) {
            pending->capture->lookups.remove_if([pending](const Pending& p) { return &p == pending; });
            return;
        }
        ProcessAudioCapture* c = pending->capture;
        if (!info || !info->monitor_source_name || c->streams.count(pending->sink_input)) return;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        pa_stream* stream = pa_stream_new(c->context, "yonu process capture", &spec, nullptr);
        if (!stream) return;
        pa_stream_set_monitor_stream(stream, pending->sink_input);
        pa_stream_set_read_callback(stream, on_read, c);
        pa_stream_set_state_callback(stream, on_stream_state, c);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(std::size_t{kRate / 50} * kChannels * sizeof(float));  // 20 ms
        // The server ends a capture of one stream when that stream moves to
        // another sink; the capture is then made anew on the new sink.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream, info->monitor_source_name, &attr, flags) < 0) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            return;
        }
        Stream s;
        s.stream = stream;
        s.sink = info->index;
        c->streams.emplace(pending->sink_input, std::move(s));
        c->followed.insert(pending->sink_input);
        blog(LOG_INFO, "[process audio] capturing sink input %u for '%s'", pending->sink_input, c->spec.exe.c_str());
    }

    static void on_sink_input(pa_context* context, const pa_sink_input_info* info, int eol, void* user) {
        if (eol || !info) return;
        auto* c = static_cast<ProcessAudioCapture*>(user);
        if (c->streams.count(info->index)) return;
        // Not linked yet, or between sinks while it moves: its link brings a
        // change event.
        if (info->sink == PA_INVALID_INDEX) {
            c->unlinked.insert(info->index);
            return;
        }
        c->unlinked.erase(info->index);
        const char* pid_text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        const auto pid = pid_text ? static_cast<std::uint32_t>(std::strtoul(pid_text, nullptr, 10)) : 0U;
        const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
        if (!c->is_target(pid, binary ? binary : "")) return;
        auto* pending = &c->lookups.emplace_back(Pending{c, info->index});
        pa_operation* op = pa_context_get_sink_info_by_index(context, info->sink, on_sink, pending);
        if (op) {
            pa_operation_unref(op);
        } else {
            c->lookups.pop_back();
        }
    }

    // A followed stream changed: on another sink, it is captured there.
    static void on_changed(pa_context* context, const pa_sink_input_info* info, int eol, void* user) {
        if (eol || !info) return;
        auto* c = static_cast<ProcessAudioCapture*>(user);
        auto it = c->streams.find(info->index);
        if (it != c->streams.end()) {
            if (it->second.sink == info->sink) return;
            c->drop_stream(info->index);
        }
        on_sink_input(context, info, eol, user);
    }

    // The input device's stream, once the server is ready.
    void open_device() {
        pa_sample_spec sample{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        pa_stream* stream = pa_stream_new(context, "yonu microphone", &sample, nullptr);
        if (!stream) return;
        pa_stream_set_read_callback(stream, on_read, this);
        pa_stream_set_state_callback(stream, on_stream_state, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(std::size_t{kRate / 50} * kChannels * sizeof(float));  // 20 ms
        const char* name = device == "default" ? nullptr : device.c_str();
        if (pa_stream_connect_record(stream, name, &attr, static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY)) <
            0) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            return;
        }
        Stream s;
        s.stream = stream;
        streams.emplace(kDeviceStream, std::move(s));
        blog(LOG_INFO, "[process audio] capturing input device '%s'", device.c_str());
    }

    // Our capture of a stream ended by the server: the stream moved (or is
    // ending). It is looked up again; where it plays now, it is captured.
    // An input device's stream is opened anew after a wait (the device may
    // be gone for now).
    static void on_stream_state(pa_stream* stream, void* user) {
        auto* c = static_cast<ProcessAudioCapture*>(user);
        const auto state = pa_stream_get_state(stream);
        if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
        if (!c->device.empty()) {
            auto it = c->streams.find(kDeviceStream);
            if (it == c->streams.end() || it->second.stream != stream) return;
            c->lose_server(c->context);
            return;
        }
        const std::uint32_t index = pa_stream_get_monitor_stream(stream);
        auto it = c->streams.find(index);
        if (it == c->streams.end() || it->second.stream != stream) return;
        blog(LOG_INFO, "[process audio] capture of sink input %u ended (%s); looking for it again", index,
             pa_strerror(pa_context_errno(c->context)));
        c->drop_stream(index);
        if (pa_operation* op = pa_context_get_sink_input_info(c->context, index, on_changed, c)) pa_operation_unref(op);
    }

    static void on_listed(pa_context* context, const pa_sink_input_info* info, int eol, void* user) {
        if (eol) {
            static_cast<ProcessAudioCapture*>(user)->listed = true;
            return;
        }
        on_sink_input(context, info, eol, user);
    }

    // True while sound is on its way: the server is not answered yet, or a
    // program found playing has not delivered its first samples. A target
    // that plays nothing has nothing to wait for.
    bool first_sound_pending() const {
        if (!listed || !lookups.empty()) return true;
        return std::any_of(streams.begin(), streams.end(), [](const auto& s) { return s.second.last_data_ns == 0; });
    }

    static void on_pending_query(void* user, calldata_t* data) {
        auto* c = static_cast<ProcessAudioCapture*>(user);
        pa_threaded_mainloop_lock(c->loop);
        const bool pending = c->first_sound_pending();
        pa_threaded_mainloop_unlock(c->loop);
        calldata_set_bool(data, "pending", pending);
    }

    static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* user) {
        auto* c = static_cast<ProcessAudioCapture*>(user);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            c->drop_stream(index);
            c->followed.erase(index);
            c->unlinked.erase(index);
        } else if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
            if (!c->followed.count(index) && !c->unlinked.count(index)) return;
            if (pa_operation* op = pa_context_get_sink_input_info(context, index, on_changed, c))
                pa_operation_unref(op);
        } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
            if (pa_operation* op = pa_context_get_sink_input_info(context, index, on_sink_input, c))
                pa_operation_unref(op);
        }
    }

    // A new connection to the server ($PULSE_SERVER or the user's). After
    // the first, no server is started for us: a restart is the system's.
    bool connect(bool first) {
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "yonu-recorder process capture");
        if (!context) return false;
        pa_context_set_state_callback(context, on_state, this);
        const auto flags = first ? PA_CONTEXT_NOFLAGS : PA_CONTEXT_NOAUTOSPAWN;
        if (pa_context_connect(context, nullptr, flags, nullptr) < 0) {
            lose_server(context);
            return true;
        }
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), kConnectDeadlineUs);
        deadline = api->time_new(api, &when, on_deadline, this);
        return true;
    }

    void end_deadline() {
        if (!deadline) return;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        api->time_free(deadline);
        deadline = nullptr;
    }

    static void on_deadline(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* user) {
        auto* c = static_cast<ProcessAudioCapture*>(user);
        api->time_free(event);
        c->deadline = nullptr;
        if (c->context && pa_context_get_state(c->context) != PA_CONTEXT_READY) {
            std::string const why = "no answer in " + std::to_string(kConnectDeadlineUs / 1'000'000) + " s";
            c->lose_server(c->context, why.c_str());
        }
    }

    // The server went away (or was never there): its streams are let go
    // and a new connection is tried after a wait, longer after each failed
    // try.
    void lose_server(pa_context* lost, const char* why = nullptr) {
        if (lost != context) return;
        end_deadline();
        if (retry_wait == kFirstRetryUs) {
            blog(LOG_INFO, "[process audio] no sound server for '%s' (%s); connecting again",
                 device.empty() ? spec.exe.c_str() : device.c_str(), why ? why : pa_strerror(pa_context_errno(lost)));
        }
        while (!streams.empty()) drop_stream(streams.begin()->first);
        followed.clear();
        unlinked.clear();
        lookups.clear();
        listed = true;  // nothing is on its way from a server that is not there
        pa_context_set_state_callback(lost, nullptr, nullptr);
        pa_context_set_subscribe_callback(lost, nullptr, nullptr);
        if (retry) return;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), retry_wait);
        retry = api->time_new(api, &when, on_retry, this);
        retry_wait = std::min(retry_wait * 2, kLongestRetryUs);
    }

    static void on_retry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* user) {
        auto* c = static_cast<ProcessAudioCapture*>(user);
        api->time_free(event);
        c->retry = nullptr;
        if (pa_context* old = c->context) {
            c->context = nullptr;
            pa_context_disconnect(old);
            pa_context_unref(old);
        }
        if (c->connect(false)) return;
        // No context could be made: tried again later all the same.
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), c->retry_wait);
        c->retry = api->time_new(api, &when, on_retry, c);
    }

    static void on_state(pa_context* context, void* user) {
        auto* c = static_cast<ProcessAudioCapture*>(user);
        const auto state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            c->lose_server(context);
            return;
        }
        if (state != PA_CONTEXT_READY) return;
        c->end_deadline();
        if (c->retry_wait != kFirstRetryUs) {
            blog(LOG_INFO, "[process audio] sound server back for '%s'; finding its streams again",
                 c->device.empty() ? c->spec.exe.c_str() : c->device.c_str());
        }
        c->retry_wait = kFirstRetryUs;
        if (!c->device.empty()) {
            c->listed = true;
            c->open_device();
            return;
        }
        c->listed = false;
        pa_context_set_subscribe_callback(context, on_event, c);
        if (pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
            pa_operation_unref(op);
        if (pa_operation* op = pa_context_get_sink_input_info_list(context, on_listed, c)) pa_operation_unref(op);
    }
};

const char* get_name(void*) { return "Yonu process audio capture"; }

void* create(obs_data_t* settings, obs_source_t* self) {
    auto* c = new ProcessAudioCapture;
    c->self = self;
    c->spec = platform::parse_game_window_spec(obs_data_get_string(settings, "window"));
    if (!c->spec.exe.empty()) c->programs = platform::program_names(c->spec.exe);
    c->device = obs_data_get_string(settings, "device_id");
    c->loop = pa_threaded_mainloop_new();
    if (!c->loop) {
        delete c;
        return nullptr;
    }
    if (!c->connect(true)) {
        pa_threaded_mainloop_free(c->loop);
        delete c;
        return nullptr;
    }
    proc_handler_add(obs_source_get_proc_handler(self), "void first_sound_pending(out bool pending)",
                     ProcessAudioCapture::on_pending_query, c);
    // No server yet is no failure: the source stays silent, as the Windows
    // capture does while its program is not running, and tries again.
    pa_threaded_mainloop_start(c->loop);
    return c;
}

void destroy(void* p) {
    auto* c = static_cast<ProcessAudioCapture*>(p);
    pa_threaded_mainloop_lock(c->loop);
    while (!c->streams.empty()) c->drop_stream(c->streams.begin()->first);
    if (c->retry) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(c->loop);
        api->time_free(c->retry);
        c->retry = nullptr;
    }
    c->end_deadline();
    if (c->context) {
        pa_context_set_subscribe_callback(c->context, nullptr, nullptr);
        pa_context_set_state_callback(c->context, nullptr, nullptr);
        pa_context_disconnect(c->context);
        pa_context_unref(c->context);
    }
    pa_threaded_mainloop_unlock(c->loop);
    pa_threaded_mainloop_stop(c->loop);
    pa_threaded_mainloop_free(c->loop);
    delete c;
}

}  // namespace

void register_process_audio_source() {
    static obs_source_info info = [] {
        obs_source_info i{};
        i.id = kProcessAudioSourceId;
        i.type = OBS_SOURCE_TYPE_INPUT;
        i.output_flags = OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE;
        i.get_name = get_name;
        i.create = create;
        i.destroy = destroy;
        return i;
    }();
    obs_register_source(&info);
}

}  // namespace yonu::rec
