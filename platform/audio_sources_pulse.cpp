#include "platform/audio_sources.h"

#include <pulse/pulseaudio.h>

namespace yonu::platform {

namespace {

struct Listing {
    std::vector<CaptureSource> sources;
    bool done = false;
    bool failed = false;
    pa_operation* operation = nullptr;
};

void on_source(pa_context*, pa_source_info const* info, int eol, void* userdata) {
    auto* listing = static_cast<Listing*>(userdata);
    if (eol != 0) {
        if (eol < 0) listing->failed = true;
        listing->done = true;
        return;
    }
    if (!info || info->monitor_of_sink != PA_INVALID_INDEX || !info->name) return;
    listing->sources.push_back({info->name, info->description ? info->description : ""});
}

void on_state(pa_context* context, void* userdata) {
    auto* listing = static_cast<Listing*>(userdata);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            if (!listing->operation) listing->operation = pa_context_get_source_info_list(context, on_source, listing);
            if (!listing->operation) listing->failed = listing->done = true;
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            listing->failed = listing->done = true;
            break;
        default:
            break;
    }
}

}  // namespace

std::vector<CaptureSource> list_capture_sources(std::chrono::milliseconds timeout) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return {};
    Listing listing;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "yonu-sources");
    if (context) {
        pa_context_set_state_callback(context, on_state, &listing);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            listing.failed = listing.done = true;
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (!listing.done) {
            auto const left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0)
                break;
        }
        if (listing.operation) {
            if (pa_operation_get_state(listing.operation) == PA_OPERATION_RUNNING)
                pa_operation_cancel(listing.operation);
            pa_operation_unref(listing.operation);
        }
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    if (!listing.done || listing.failed) return {};
    return listing.sources;
}

}  // namespace yonu::platform
