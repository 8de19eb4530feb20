// A WHIP ingest endpoint of our own on loopback, for the recorder engine's
// streaming tests: HTTPS (certificate made by the test) with a bearer token,
// answers one WebRTC offer at a time with GStreamer's webrtcbin and counts
// the RTP bytes it receives.
//   yonu_whip_peer --cert FILE --key FILE --token TOKEN [--rate-kbps N] [--answer-delay-ms N]
// Prints "port N" once listening, then "received N" whenever the count grows.
// With --rate-kbps the peer sits behind a slow link: RTP beyond N kbit/s
// (a token bucket holding a tenth of a second) is lost before the peer's RTP
// session sees it, so its receiver reports tell the sender what a policed
// link would. With --answer-delay-ms the peer is a slow ingest server: each
// answer leaves N ms after the offer came.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::atomic<std::uint64_t> g_received{0};

// The slow link: bytes per second let through (0: no limit) and the bucket.
class Link {
public:
    void set_rate(std::uint64_t bytes_per_s) { rate_ = bytes_per_s; }
    bool limited() const { return rate_ > 0; }

    // Whether a packet of `size` bytes gets through now.
    bool pass(std::size_t size) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        const double capacity = static_cast<double>(rate_) / 10;
        if (last_ == std::chrono::steady_clock::time_point{})
            tokens_ = capacity;
        else
            tokens_ += std::chrono::duration<double>(now - last_).count() * static_cast<double>(rate_);
        last_ = now;
        tokens_ = std::min(tokens_, capacity);
        if (tokens_ < static_cast<double>(size)) return false;
        tokens_ -= static_cast<double>(size);
        return true;
    }

private:
    std::uint64_t rate_ = 0;
    std::mutex mutex_;
    double tokens_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

Link g_link;
std::atomic<std::uint64_t> g_lost{0};

GstPadProbeReturn police(GstPad*, GstPadProbeInfo* info, gpointer) {
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        if (g_link.pass(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)))) return GST_PAD_PROBE_OK;
        ++g_lost;
        return GST_PAD_PROBE_DROP;
    }
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    for (guint i = 0; i < gst_buffer_list_length(list);) {
        if (g_link.pass(gst_buffer_get_size(gst_buffer_list_get(list, i)))) {
            ++i;
        } else {
            ++g_lost;
            gst_buffer_list_remove(list, i, 1);
        }
    }
    return gst_buffer_list_length(list) > 0 ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// RTP reaches the RTP session through rtpbin's receive pads; RTCP has pads
// of its own and always gets through, as on a link that prioritises it.
void on_rtpbin_pad(GstElement*, GstPad* pad, gpointer) {
    gchar* name = gst_pad_get_name(pad);
    if (g_str_has_prefix(name, "recv_rtp_sink_"))
        gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          police, nullptr, nullptr);
    g_free(name);
}

GstPadProbeReturn count_bytes(GstPad*, GstPadProbeInfo* info, gpointer) {
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) g_received += gst_buffer_get_size(buffer);
    return GST_PAD_PROBE_OK;
}

void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_bytes, nullptr, nullptr);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
    gst_object_unref(pipeline);
}

// Frequent receiver reports, so the sender notices quickly when we are gone.
void on_new_ssrc(GstElement* rtpbin, guint session_id, guint, gpointer) {
    GstElement* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-session", session_id, &session);
    if (session) {
        g_object_set(session, "rtcp-min-interval", static_cast<guint64>(200 * GST_MSECOND), nullptr);
        gst_object_unref(session);
    }
}

class Session {
public:
    ~Session() { close(); }

    // The SDP answer, or "" when the offer cannot be answered.
    std::string answer(const std::string& offer_text) {
        close();
        pipeline_ = gst_pipeline_new("whip-peer");
        webrtc_ = gst_element_factory_make("webrtcbin", "wb");
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad_added), nullptr);
        if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
            g_signal_connect(rtpbin, "on-new-ssrc", G_CALLBACK(on_new_ssrc), nullptr);
            if (g_link.limited()) g_signal_connect(rtpbin, "pad-added", G_CALLBACK(on_rtpbin_pad), nullptr);
            gst_object_unref(rtpbin);
        }
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);

        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(offer_text.c_str(), &sdp);
        if (!sdp) return "";
        GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-remote-description", offer, promise);
        gst_promise_wait(promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(offer);

        promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
        gst_promise_wait(promise);
        GstWebRTCSessionDescription* answer = nullptr;
        if (const GstStructure* reply = gst_promise_get_reply(promise)) {
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        }
        gst_promise_unref(promise);
        if (!answer) return "";
        promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-local-description", answer, promise);
        gst_promise_wait(promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(answer);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
            g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
            if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        GstWebRTCSessionDescription* local = nullptr;
        g_object_get(webrtc_, "local-description", &local, nullptr);
        if (!local) return "";
        gchar* text = gst_sdp_message_as_text(local->sdp);
        std::string result = text ? text : "";
        g_free(text);
        gst_webrtc_session_description_free(local);
        return result;
    }

    void close() {
        if (pipeline_) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
        }
        pipeline_ = nullptr;
        webrtc_ = nullptr;
    }

private:
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    std::string cert, key, token;
    long answer_delay_ms = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--cert") cert = argv[i + 1];
        if (name == "--key") key = argv[i + 1];
        if (name == "--token") token = argv[i + 1];
        if (name == "--answer-delay-ms") answer_delay_ms = std::strtol(argv[i + 1], nullptr, 10);
        if (name == "--rate-kbps") g_link.set_rate(std::strtoull(argv[i + 1], nullptr, 10) * 1000 / 8);
    }
    gst_init(nullptr, nullptr);
    httplib::SSLServer server(cert.c_str(), key.c_str());
    if (!server.is_valid()) {
        std::fprintf(stderr, "whip peer: certificate or key unusable\n");
        return 1;
    }
    std::mutex mutex;
    Session session;
    server.Post("/whip", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") != "Bearer " + token) {
            res.status = 401;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(answer_delay_ms));
        std::lock_guard lock(mutex);
        const std::string answer = session.answer(req.body);
        if (answer.empty()) {
            res.status = 400;
            return;
        }
        res.status = 201;
        res.set_header("Location", "/whip/session/1");
        res.set_content(answer, "application/sdp");
    });
    server.Delete("/whip/session/1", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") != "Bearer " + token) {
            res.status = 401;
            return;
        }
        std::lock_guard lock(mutex);
        session.close();
        res.status = 200;
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::printf("port %d\n", port);
    std::fflush(stdout);
    std::thread reporter([] {
        std::uint64_t shown = 0;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const std::uint64_t now = g_received;
            if (now != shown) {
                std::printf("received %llu lost %llu\n", static_cast<unsigned long long>(now),
                            static_cast<unsigned long long>(g_lost.load()));
                std::fflush(stdout);
                shown = now;
            }
        }
    });
    reporter.detach();
    server.listen_after_bind();
    return 0;
}
