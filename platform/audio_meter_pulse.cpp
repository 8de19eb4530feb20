// The audio meter on PulseAudio: one context on a main loop that the
// caller's thread iterates without blocking. The microphone is a record
// stream on its source in the source's own sample format; a sink's monitor
// is never taken for it (on a machine without a microphone it is the
// default source). Each program's stream on the default sink is metered by
// a peak-detecting record stream on the sink's monitor, restricted to that
// stream, kept while it lives; the streams are known from the server's
// notices of their coming and going, not asked for every cycle.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/audio_meter.h"

namespace yonu::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStepLimit = std::chrono::seconds(2);

class PulseConnection {
public:
    PulseConnection() {
        loop_ = pa_mainloop_new();
        if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "yonu");
    }
    ~PulseConnection() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    PulseConnection(PulseConnection const&) = delete;
    PulseConnection& operator=(PulseConnection const&) = delete;

    bool connect() {
        if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return false;
        return run_until([this] {
                   auto const s = pa_context_get_state(context_);
                   return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
               }) &&
               pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    // Dispatches what is pending, without waiting.
    void pump() {
        for (int i = 0; i < 64 && pa_mainloop_iterate(loop_, 0, nullptr) > 0; ++i) {}
    }

    // Iterates until `done` holds or the step's time runs out.
    template <class Pred>
    bool run_until(Pred done) {
        auto const deadline = Clock::now() + kStepLimit;
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            if (pa_mainloop_iterate(loop_, 0, nullptr) < 0) return false;
            if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Runs one operation to its end.
    bool finish(pa_operation* op, bool const& done) {
        if (!op) return false;
        bool const ok = run_until([&] { return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        pa_operation_unref(op);
        return ok && done;
    }

    pa_context* context() const { return context_; }

private:
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

struct DefaultSink {
    std::string name;
    std::uint32_t index = PA_INVALID_INDEX;
    std::string monitor;
};

std::optional<DefaultSink> default_sink(PulseConnection& c) {
    struct Q {
        DefaultSink sink;
        bool server_done = false, sink_done = false;
    } q;
    c.finish(pa_context_get_server_info(
                 c.context(),
                 [](pa_context*, pa_server_info const* info, void* data) {
                     auto* q = static_cast<Q*>(data);
                     if (info && info->default_sink_name) q->sink.name = info->default_sink_name;
                     q->server_done = true;
                 },
                 &q),
             q.server_done);
    if (q.sink.name.empty()) return std::nullopt;
    c.finish(pa_context_get_sink_info_by_name(
                 c.context(), q.sink.name.c_str(),
                 [](pa_context*, pa_sink_info const* info, int eol, void* data) {
                     auto* q = static_cast<Q*>(data);
                     if (info) {
                         q->sink.index = info->index;
                         if (info->monitor_source_name) q->sink.monitor = info->monitor_source_name;
                     }
                     if (eol) q->sink_done = true;
                 },
                 &q),
             q.sink_done);
    if (q.sink.index == PA_INVALID_INDEX) return std::nullopt;
    return q.sink;
}

SinkInput sink_input_of(pa_sink_input_info const& info) {
    SinkInput in;
    in.index = info.index;
    char const* pid = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    in.pid = pid ? static_cast<std::uint32_t>(std::strtoul(pid, nullptr, 10)) : 0;
    in.corked = info.corked != 0;
    if (char const* binary = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) in.binary = binary;
    return in;
}

// A stream and the sink it plays to.
struct Routed {
    SinkInput in;
    std::uint32_t sink = PA_INVALID_INDEX;
};

// Every sink's inputs; nullopt when the list ended in an error (a partial
// list is no list).
std::optional<std::vector<Routed>> all_sink_inputs(PulseConnection& c) {
    struct Q {
        std::vector<Routed> inputs;
        bool done = false, failed = false;
    } q;
    bool const ok = c.finish(pa_context_get_sink_input_info_list(
                                 c.context(),
                                 [](pa_context*, pa_sink_input_info const* info, int eol, void* data) {
                                     auto* q = static_cast<Q*>(data);
                                     if (eol < 0) q->failed = true;
                                     if (eol) {
                                         q->done = true;
                                         return;
                                     }
                                     q->inputs.push_back(Routed{sink_input_of(*info), info->sink});
                                 },
                                 &q),
                             q.done);
    if (!ok || q.failed) return std::nullopt;
    return q.inputs;
}

// The inputs of `sink`.
std::optional<std::vector<SinkInput>> sink_inputs(PulseConnection& c, std::uint32_t sink) {
    auto all = all_sink_inputs(c);
    if (!all) return std::nullopt;
    std::vector<SinkInput> out;
    for (auto& r : *all)
        if (r.sink == sink) out.push_back(std::move(r.in));
    return out;
}

SampleFormat format_of(pa_sample_format_t f) {
    if (f == PA_SAMPLE_FLOAT32NE) return SampleFormat::float32;
    if (f == PA_SAMPLE_S16NE) return SampleFormat::s16;
    return SampleFormat::other;
}

bool wait_ready(PulseConnection& c, pa_stream* s) {
    return c.run_until([s] {
        auto const st = pa_stream_get_state(s);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    }) && pa_stream_get_state(s) == PA_STREAM_READY;
}

void close_stream(pa_stream* s) {
    if (!s) return;
    pa_stream_disconnect(s);
    pa_stream_unref(s);
}

class PulseAudioMeter final : public AudioMeterBackend {
public:
    ~PulseAudioMeter() override {
        close_stream(mic_);
        for (auto& [id, s] : meters_) close_stream(s);
    }

    bool connect() override { return connection_.connect(); }

    MicrophoneOpen open_microphone(std::string const& device_id) override {
        struct Q {
            std::string name;
            pa_sample_spec spec{};
            bool found = false, done = false;
        };
        auto source_info = [this](std::string const& name, Q& q) {
            q = Q{};
            connection_.finish(pa_context_get_source_info_by_name(
                                   connection_.context(), name.c_str(),
                                   [](pa_context*, pa_source_info const* info, int eol, void* data) {
                                       auto* q = static_cast<Q*>(data);
                                       // A sink's monitor carries what the
                                       // machine plays (the game's sound),
                                       // never the player's voice.
                                       if (info && info->monitor_of_sink == PA_INVALID_INDEX) {
                                           q->name = info->name;
                                           q->spec = info->sample_spec;
                                           q->found = true;
                                       }
                                       if (eol) q->done = true;
                                   },
                                   &q),
                               q.done);
            return q.found;
        };
        Q q;
        bool found = !device_id.empty() && source_info(device_id, q);
        if (!found) {
            struct S {
                std::string name;
                bool done = false;
            } s;
            connection_.finish(pa_context_get_server_info(
                                   connection_.context(),
                                   [](pa_context*, pa_server_info const* info, void* data) {
                                       auto* s = static_cast<S*>(data);
                                       if (info && info->default_source_name) s->name = info->default_source_name;
                                       s->done = true;
                                   },
                                   &s),
                               s.done);
            found = !s.name.empty() && source_info(s.name, q);
        }
        if (!found) return MicrophoneOpen::not_found;
        mic_format_ = format_of(q.spec.format);
        mic_channels_ = q.spec.channels;
        mic_frame_bytes_ = pa_frame_size(&q.spec);
        mic_ = pa_stream_new(connection_.context(), "yonu-mic-level", &q.spec, nullptr);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &q.spec));
        if (!mic_ ||
            pa_stream_connect_record(mic_, q.name.c_str(), &attr,
                                     static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) <
                0 ||
            !wait_ready(connection_, mic_)) {
            close_stream(mic_);
            mic_ = nullptr;
            return MicrophoneOpen::failed;
        }
        return MicrophoneOpen::opened;
    }

    void read_microphone(std::function<void(AudioPacket const&)> const& on_packet) override {
        connection_.pump();
        if (!mic_ || pa_stream_get_state(mic_) != PA_STREAM_READY) return;
        for (;;) {
            void const* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(mic_, &data, &bytes) < 0 || bytes == 0) break;
            AudioPacket p;
            p.format = mic_format_;
            p.channels = mic_channels_;
            p.frames = mic_frame_bytes_ ? bytes / mic_frame_bytes_ : 0;
            p.data = data;
            p.silent = data == nullptr;
            on_packet(p);
            pa_stream_drop(mic_);
        }
    }

    std::optional<std::vector<OutputSession>> output_sessions() override {
        connection_.pump();
        if (pa_context_get_state(connection_.context()) != PA_CONTEXT_READY) return std::nullopt;
        if (!following_ && !follow()) {
            // No notices to follow: the whole list, each time.
            auto all = all_sink_inputs(connection_);
            if (!all) return std::nullopt;
            inputs_.clear();
            for (auto& r : *all) inputs_[r.in.index] = std::move(r);
            sink_dirty_ = true;
        }
        if (sink_dirty_) {
            auto sink = default_sink(connection_);
            if (!sink) return std::nullopt;
            sink_dirty_ = false;
            if (sink->index != sink_index_) {
                for (auto& [id, s] : meters_) close_stream(s);
                meters_.clear();
                sink_index_ = sink->index;
                monitor_ = sink->monitor;
            }
        }
        std::vector<OutputSession> out;
        for (auto const& [index, r] : inputs_)
            if (r.sink == sink_index_) out.push_back(OutputSession{index, r.in.pid, !r.in.corked, r.in.binary});
        // A meter lives as long as its stream plays to this sink.
        for (auto it = meters_.begin(); it != meters_.end();) {
            auto const in = inputs_.find(it->first);
            if (in != inputs_.end() && in->second.sink == sink_index_) {
                ++it;
            } else {
                close_stream(it->second);
                it = meters_.erase(it);
            }
        }
        return out;
    }

    std::optional<float> session_peak(std::uint32_t id) override {
        connection_.pump();
        auto it = meters_.find(id);
        if (it == meters_.end()) {
            if (monitor_.empty()) return std::nullopt;
            pa_sample_spec spec{};
            spec.format = PA_SAMPLE_FLOAT32NE;
            spec.rate = 50;
            spec.channels = 1;
            pa_stream* s = pa_stream_new(connection_.context(), "yonu-voice-peak", &spec, nullptr);
            if (!s) return std::nullopt;
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.fragsize = sizeof(float);
            if (pa_stream_set_monitor_stream(s, id) < 0 ||
                pa_stream_connect_record(
                    s, monitor_.c_str(), &attr,
                    static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                                   PA_STREAM_DONT_MOVE)) < 0) {
                close_stream(s);
                return std::nullopt;
            }
            meters_[id] = s;
            return 0.0f;
        }
        pa_stream* s = it->second;
        if (pa_stream_get_state(s) != PA_STREAM_READY)
            return PA_STREAM_IS_GOOD(pa_stream_get_state(s)) ? std::optional<float>(0.0f) : std::nullopt;
        float peak = 0;
        for (;;) {
            void const* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            if (data) {
                auto const* v = static_cast<float const*>(data);
                for (std::size_t i = 0; i < bytes / sizeof(float); ++i) peak = std::max(peak, std::abs(v[i]));
            }
            pa_stream_drop(s);
        }
        return peak;
    }

private:
    // Subscribes to the server's notices of streams and of its default sink,
    // then takes the list once; from then on the notices keep it.
    bool follow() {
        pa_context_set_subscribe_callback(connection_.context(), &PulseAudioMeter::on_notice, this);
        struct Q {
            bool done = false, ok = false;
        } q;
        connection_.finish(
            pa_context_subscribe(
                connection_.context(),
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER),
                [](pa_context*, int success, void* data) {
                    auto* q = static_cast<Q*>(data);
                    q->ok = success != 0;
                    q->done = true;
                },
                &q),
            q.done);
        if (!q.ok) {
            pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr);
            return false;
        }
        auto all = all_sink_inputs(connection_);
        if (!all) {
            pa_context_subscribe(connection_.context(), PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr);
            pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr);
            return false;
        }
        inputs_.clear();
        for (auto& r : *all) inputs_[r.in.index] = std::move(r);
        following_ = true;
        sink_dirty_ = true;
        return true;
    }

    static void on_notice(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* data) {
        auto* self = static_cast<PulseAudioMeter*>(data);
        auto const facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        auto const kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            self->sink_dirty_ = true;
            return;
        }
        if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->inputs_.erase(index);
            return;
        }
        // New or changed (corked, moved): its record comes with a later pump.
        if (pa_operation* op = pa_context_get_sink_input_info(c, index, &PulseAudioMeter::on_input, self))
            pa_operation_unref(op);
    }

    static void on_input(pa_context*, pa_sink_input_info const* info, int, void* data) {
        if (!info) return;  // gone meanwhile: its removal notice follows or came
        auto* self = static_cast<PulseAudioMeter*>(data);
        self->inputs_[info->index] = Routed{sink_input_of(*info), info->sink};
    }

    PulseConnection connection_;
    bool following_ = false;
    bool sink_dirty_ = true;
    std::map<std::uint32_t, Routed> inputs_;
    pa_stream* mic_ = nullptr;
    SampleFormat mic_format_ = SampleFormat::other;
    int mic_channels_ = 0;
    std::size_t mic_frame_bytes_ = 0;
    std::uint32_t sink_index_ = PA_INVALID_INDEX;
    std::string monitor_;
    std::map<std::uint32_t, pa_stream*> meters_;
};

}  // namespace

std::unique_ptr<AudioMeterBackend> make_pulse_audio_meter() { return std::make_unique<PulseAudioMeter>(); }

DefaultSinkInputs list_default_sink_inputs() {
    DefaultSinkInputs result;
    PulseConnection c;
    if (!c.connect()) return result;
    auto sink = default_sink(c);
    if (!sink) {
        result.status = SinkInputListing::no_default_sink;
        return result;
    }
    auto inputs = sink_inputs(c, sink->index);
    if (!inputs) {
        result.status = SinkInputListing::list_failed;
        return result;
    }
    result.status = SinkInputListing::ok;
    result.inputs = std::move(*inputs);
    return result;
}

}  // namespace yonu::platform
