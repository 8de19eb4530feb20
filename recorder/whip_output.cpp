// WHIP output and service for libobs over GStreamer's webrtcbin.
//
// Threads: libobs calls start/stop/destroy on the engine's main thread and
// encoded_packet on its encoder threads. start() launches one worker thread
// that owns the WebRTC session: it builds the pipeline, makes the offer,
// POSTs it to the endpoint, applies the answer and then watches the session
// (bus errors, ICE state, RTCP from the peer) until stop() or destroy() ask
// it to end; it then tears the pipeline down and DELETEs the WHIP resource.
// encoded_packet pushes into the pipeline's sources under `mutex`, which
// also guards the pipeline's existence.
//
// Dropped frames are those the output drops from its own queue plus those
// the link lost on the way (WhipLinkLoss): the sender's RTP packets are
// counted where the payloader hands them on, the peer's receiver reports
// where the RTP session receives them.

#include "recorder/whip_output.h"

#include <obs-module.h>
#include <obs.h>
#include <util/base.h>

#include <curl/curl.h>
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "recorder/engine_rules.h"

namespace yonu::rec {

namespace {

using Clock = std::chrono::steady_clock;

struct WhipService {
    std::string server;
    std::string bearer;
};

// How long the peer may stay silent (no RTCP) once it has spoken, before the
// stream counts as lost; YONU_WHIP_PEER_TIMEOUT_MS overrides it.
std::chrono::milliseconds peer_timeout() {
    const char* value = std::getenv("YONU_WHIP_PEER_TIMEOUT_MS");
    const long ms = value ? std::strtol(value, nullptr, 10) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 10000);
}

struct HttpReply {
    long status = 0;
    std::string body;
    std::string location;
    std::string error;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
    std::string line(data, size * count);
    const std::string key = "location:";
    if (line.size() > key.size()) {
        std::string head = line.substr(0, key.size());
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == key) {
            std::string value = line.substr(key.size());
            const std::size_t b = value.find_first_not_of(" \t");
            const std::size_t e = value.find_last_not_of(" \t\r\n");
            *static_cast<std::string*>(user) = b == std::string::npos ? "" : value.substr(b, e - b + 1);
        }
    }
    return size * count;
}

// One HTTPS request to the endpoint; the bearer goes only to https URLs and
// redirects are not followed, so it never reaches another host. It gives up
// as soon as `cancel` (when given) is set.
HttpReply whip_request(const char* method, const std::string& url, const std::string& bearer, const std::string& body,
                       long timeout_s, const std::atomic<bool>* cancel = nullptr) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    if (!curl) {
        reply.error = "curl unavailable";
        return reply;
    }
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
    if (!body.empty()) headers = curl_slist_append(headers, "Content-Type: application/sdp");
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (cancel) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancel);
        curl_easy_setopt(
            curl, CURLOPT_XFERINFOFUNCTION, +[](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
            });
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.location);
    // An extra trusted authority (a private ingest, the tests' loopback peer);
    // the checks themselves always stay on.
    if (const char* ca = std::getenv("YONU_WHIP_CA_FILE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        reply.error = error[0] ? error : curl_easy_strerror(rc);
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

}  // namespace

namespace {

// "https://host:port" of an https URL, the host lower-cased; "" otherwise.
std::string https_origin(const std::string& url) {
    if (url.rfind("https://", 0) != 0) return "";
    const std::size_t end = url.find_first_of("/?#", 8);
    std::string origin = url.substr(0, end);
    for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (origin.find('@') != std::string::npos) return "";  // user information: never ours to trust
    return origin;
}

}  // namespace

std::string whip_resource_url(const std::string& endpoint, const std::string& location) {
    const std::string origin = https_origin(endpoint);
    if (location.empty() || origin.empty()) return "";
    if (location.rfind("https://", 0) == 0) return https_origin(location) == origin ? location : "";
    if (location[0] != '/' || location.rfind("//", 0) == 0) return "";
    return endpoint.substr(0, origin.size()) + location;
}

void WhipLinkLoss::sent(std::uint32_t ssrc, bool frame_end) {
    std::lock_guard lock(mutex_);
    if (!have_ssrc_ || ssrc != ssrc_) {
        // A stream under a new SSRC starts its own count, on top of what the
        // earlier one lost.
        have_ssrc_ = true;
        ssrc_ = ssrc;
        packets_ = 0;
        frames_ = 0;
        earlier_ = frames_lost_;
    }
    ++packets_;
    if (frame_end) ++frames_;
}

void WhipLinkLoss::reported(std::uint32_t ssrc, std::int32_t lost) {
    std::lock_guard lock(mutex_);
    // A negative count means duplicates outnumber the losses: nothing lost.
    if (!have_ssrc_ || ssrc != ssrc_ || lost <= 0 || packets_ == 0) return;
    const std::int64_t frames = std::min<std::int64_t>(lost, packets_) * frames_ / packets_;
    frames_lost_ = std::max(frames_lost_, earlier_ + frames);
}

void WhipLinkLoss::reset() {
    std::lock_guard lock(mutex_);
    have_ssrc_ = false;
    packets_ = frames_ = frames_lost_ = earlier_ = 0;
}

std::int64_t WhipLinkLoss::frames_lost() const {
    std::lock_guard lock(mutex_);
    return frames_lost_;
}

namespace {

// About two seconds of video at the highest stream bitrate.
constexpr guint64 kQueueLimitBytes = 6000ULL * 1000 / 8 * 2;

class WhipOutput {
public:
    explicit WhipOutput(obs_output_t* output) : output_(output) {}
    ~WhipOutput() { finish_worker(); }

    bool start() {
        if (!obs_output_can_begin_data_capture(output_, 0)) return false;
        if (!obs_output_initialize_encoders(output_, 0)) return false;
        obs_service_t* service = obs_output_get_service(output_);
        if (!service) return false;
        const char* url = obs_service_get_url(service);
        const char* key = obs_service_get_key(service);
        endpoint_ = url ? url : "";
        bearer_ = key ? key : "";
        if (endpoint_.rfind("https://", 0) != 0 || bearer_.empty()) {
            obs_output_set_last_error(output_, "WHIP endpoint must be https and carry a bearer token");
            return false;
        }
        finish_worker();
        stopping_ = false;
        capturing_ = false;
        bytes_ = 0;
        dropped_ = 0;
        skipping_to_key_ = false;
        first_usec_ = -1;
        sent_extra_data_ = false;
        link_loss_.reset();
        connecting_ = true;
        worker_ = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        finish_worker();
        if (capturing_.exchange(false)) obs_output_end_data_capture(output_);
    }

    void packet(encoder_packet* packet) {
        if (!packet) {
            fail(OBS_OUTPUT_ENCODE_ERROR, "encoder error");
            return;
        }
        std::lock_guard lock(mutex_);
        GstElement* src = packet->type == OBS_ENCODER_VIDEO ? video_src_ : audio_src_;
        if (!src || !capturing_) return;
        if (first_usec_ < 0) first_usec_ = packet->dts_usec;
        const std::int64_t usec = std::max<std::int64_t>(packet->dts_usec - first_usec_, 0);

        std::string data;
        if (packet->type == OBS_ENCODER_VIDEO && packet->keyframe && !sent_extra_data_) {
            // The first key frame carries the parameter sets, so the payloader can
            // describe the stream from it.
            std::uint8_t* extra = nullptr;
            std::size_t size = 0;
            if (obs_encoder_get_extra_data(obs_output_get_video_encoder(output_), &extra, &size) && extra) {
                data.assign(reinterpret_cast<char*>(extra), size);
            }
            sent_extra_data_ = true;
        }
        if (packet->type == OBS_ENCODER_VIDEO && !sent_extra_data_) return;  // wait for a key frame
        if (packet->type == OBS_ENCODER_VIDEO) {
            // A peer or a network that cannot keep up leaves frames waiting in
            // the source's queue: past a limit the frames are dropped (counted,
            // so the stream status shows them) until the next key frame.
            const bool backed_up = gst_app_src_get_current_level_bytes(GST_APP_SRC(src)) > kQueueLimitBytes;
            if (backed_up || (skipping_to_key_ && !packet->keyframe)) {
                skipping_to_key_ = true;
                ++dropped_;
                return;
            }
            skipping_to_key_ = false;
        }
        data.append(reinterpret_cast<const char*>(packet->data), packet->size);

        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, data.size(), nullptr);
        gst_buffer_fill(buffer, 0, data.data(), data.size());
        GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(usec) * GST_USECOND;
        GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
        if (packet->type == OBS_ENCODER_VIDEO && !packet->keyframe)
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
        bytes_ += packet->size;
    }

    bool connecting() const { return connecting_; }
    std::uint64_t total_bytes() const { return bytes_; }
    int dropped_frames() const {
        const std::int64_t all = dropped_ + link_loss_.frames_lost();
        return static_cast<int>(std::min<std::int64_t>(all, std::numeric_limits<int>::max()));
    }

private:
    void finish_worker() {
        stopping_ = true;
        if (worker_.joinable()) worker_.join();
    }

    // Ends the stream from inside: libobs reports the code through the
    // output's "stop" signal.
    void fail(int code, const std::string& why) {
        if (failed_.exchange(true)) return;
        blog(LOG_WARNING, "[whip_output] %s", why.c_str());
        obs_output_set_last_error(output_, why.c_str());
        connecting_ = false;
        capturing_ = false;
        obs_output_signal_stop(output_, code);
    }

    void run() {
        failed_ = false;
        if (!connect() || stopping_) {
            connecting_ = false;
            teardown();
            return;
        }
        capturing_ = true;
        obs_output_begin_data_capture(output_, 0);
        connecting_ = false;
        const auto timeout = peer_timeout();
        GstBus* bus = gst_element_get_bus(pipeline_);
        while (!stopping_ && !failed_) {
            if (GstMessage* msg = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND, GST_MESSAGE_ERROR)) {
                GError* err = nullptr;
                gst_message_parse_error(msg, &err, nullptr);
                fail(OBS_OUTPUT_ERROR, std::string("WebRTC pipeline error: ") + (err ? err->message : "?"));
                if (err) g_error_free(err);
                gst_message_unref(msg);
                break;
            }
            GstWebRTCICEConnectionState ice = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
            g_object_get(webrtc_, "ice-connection-state", &ice, nullptr);
            if (ice == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
                fail(OBS_OUTPUT_DISCONNECTED, "ICE connection failed");
                break;
            }
            const std::int64_t last = last_rtcp_ms_.load();
            const std::int64_t now = now_ms();
            if (last > 0 && now - last > timeout.count()) {
                fail(OBS_OUTPUT_DISCONNECTED, "WHIP peer stopped answering");
                break;
            }
        }
        gst_object_unref(bus);
        teardown();
    }

    static std::int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    }

    static void on_ssrc_active(GstElement*, guint, guint, gpointer user) {
        static_cast<WhipOutput*>(user)->last_rtcp_ms_ = now_ms();
    }

    void count_sent(GstBuffer* buffer) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
        link_loss_.sent(gst_rtp_buffer_get_ssrc(&rtp), gst_rtp_buffer_get_marker(&rtp));
        gst_rtp_buffer_unmap(&rtp);
    }

    // Every video RTP packet on its way out of the payloader.
    static GstPadProbeReturn on_video_rtp(GstPad*, GstPadProbeInfo* info, gpointer user) {
        auto* self = static_cast<WhipOutput*>(user);
        if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
            self->count_sent(GST_PAD_PROBE_INFO_BUFFER(info));
        } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
            for (guint i = 0; i < gst_buffer_list_length(list); ++i) self->count_sent(gst_buffer_list_get(list, i));
        }
        return GST_PAD_PROBE_OK;
    }

    // Each RTCP packet of the peer, before the RTP session takes it in: the
    // report blocks of its receiver (or sender) reports say what it lost.
    static void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer user) {
        GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
        if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
        GstRTCPPacket packet;
        for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
             more = gst_rtcp_packet_move_to_next(&packet)) {
            const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
            if (type != GST_RTCP_TYPE_RR && type != GST_RTCP_TYPE_SR) continue;
            for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
                guint32 ssrc = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
                guint8 fraction = 0;
                gint32 lost = 0;
                gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
                static_cast<WhipOutput*>(user)->link_loss_.reported(ssrc, lost);
            }
        }
        gst_rtcp_buffer_unmap(&rtcp);
    }

    // The peer's reports reach the RTP session of the bundle once the
    // descriptions are applied.
    void watch_receiver_reports() {
        GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
        GObject* session = nullptr;
        if (rtpbin) g_signal_emit_by_name(rtpbin, "get-internal-session", 0U, &session);
        if (session && g_signal_lookup("on-receiving-rtcp", G_OBJECT_TYPE(session)) != 0) {
            g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), this);
        } else {
            blog(LOG_WARNING, "[whip_output] the peer's receiver reports are out of reach: link losses not counted");
        }
        if (session) g_object_unref(session);
        if (rtpbin) gst_object_unref(rtpbin);
    }

    bool connect() {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            fail(OBS_OUTPUT_ERROR, std::string("GStreamer unavailable: ") + (error ? error->message : "?"));
            if (error) g_error_free(error);
            return false;
        }
        const bool audio = obs_output_get_audio_encoder(output_, 0) != nullptr;
        std::string description =
            "webrtcbin name=wb bundle-policy=max-bundle "
            "appsrc name=vsrc is-live=true format=time "
            "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
            "rtph264pay name=vpay config-interval=-1 aggregate-mode=zero-latency ! "
            "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 ! wb. ";
        if (audio) {
            description +=
                "appsrc name=asrc is-live=true format=time "
                "caps=audio/x-opus,channel-mapping-family=0,channels=2,rate=48000 ! rtpopuspay ! "
                "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! wb. ";
        }
        GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
        if (!pipeline || error) {
            fail(OBS_OUTPUT_ERROR, std::string("WebRTC pipeline: ") + (error ? error->message : "?"));
            if (error) g_error_free(error);
            if (pipeline) gst_object_unref(pipeline);
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            pipeline_ = pipeline;
            webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline), "wb");
            video_src_ = gst_bin_get_by_name(GST_BIN(pipeline), "vsrc");
            audio_src_ = audio ? gst_bin_get_by_name(GST_BIN(pipeline), "asrc") : nullptr;
        }
        if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
            g_signal_connect(rtpbin, "on-ssrc-active", G_CALLBACK(on_ssrc_active), this);
            gst_object_unref(rtpbin);
        }
        if (GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "vpay")) {
            GstPad* pad = gst_element_get_static_pad(pay, "src");
            gst_pad_add_probe(pad,
                              static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              on_video_rtp, this, nullptr);
            gst_object_unref(pad);
            gst_object_unref(pay);
        }
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            fail(OBS_OUTPUT_ERROR, "WebRTC pipeline would not start");
            return false;
        }

        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
        gst_promise_wait(promise);
        GstWebRTCSessionDescription* offer = nullptr;
        if (const GstStructure* reply = gst_promise_get_reply(promise)) {
            gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        }
        gst_promise_unref(promise);
        if (!offer) {
            fail(OBS_OUTPUT_ERROR, "WebRTC offer could not be made");
            return false;
        }
        promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-local-description", offer, promise);
        gst_promise_wait(promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(offer);

        // Non-trickle WHIP: the offer goes out with every candidate in it.
        const auto gather_deadline = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
            g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
            if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || Clock::now() > gather_deadline) break;
            if (stopping_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        GstWebRTCSessionDescription* local = nullptr;
        g_object_get(webrtc_, "local-description", &local, nullptr);
        if (!local) {
            fail(OBS_OUTPUT_ERROR, "WebRTC offer missing");
            return false;
        }
        gchar* sdp_text = gst_sdp_message_as_text(local->sdp);
        const std::string sdp = sdp_text ? sdp_text : "";
        g_free(sdp_text);
        gst_webrtc_session_description_free(local);

        const HttpReply reply = whip_request("POST", endpoint_, bearer_, sdp, 15, &stopping_);
        const bool answered = reply.error.empty() && (reply.status == 200 || reply.status == 201);
        if (answered) resource_ = whip_resource_url(endpoint_, reply.location);
        if (stopping_) return false;  // ended while the peer was answering: no error to report
        if (!answered) {
            fail(OBS_OUTPUT_CONNECT_FAILED, reply.error.empty()
                                                ? "WHIP endpoint answered HTTP " + std::to_string(reply.status)
                                                : "WHIP endpoint unreachable: " + reply.error);
            return false;
        }
        GstSDPMessage* answer_sdp = nullptr;
        gst_sdp_message_new_from_text(reply.body.c_str(), &answer_sdp);
        if (!answer_sdp || gst_sdp_message_medias_len(answer_sdp) == 0) {
            if (answer_sdp) gst_sdp_message_free(answer_sdp);
            fail(OBS_OUTPUT_CONNECT_FAILED, "WHIP endpoint sent no usable SDP answer");
            return false;
        }
        GstWebRTCSessionDescription* answer =
            gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, answer_sdp);
        promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-remote-description", answer, promise);
        gst_promise_wait(promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(answer);
        watch_receiver_reports();
        blog(LOG_INFO, "[whip_output] answer from %s applied", redact_url(endpoint_).c_str());
        return true;
    }

    void teardown() {
        GstElement* pipeline = nullptr;
        {
            std::lock_guard lock(mutex_);
            pipeline = pipeline_;
            for (GstElement** e : {&webrtc_, &video_src_, &audio_src_}) {
                if (*e) gst_object_unref(*e);
                *e = nullptr;
            }
            pipeline_ = nullptr;
        }
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
        if (!resource_.empty()) {
            whip_request("DELETE", resource_, bearer_, "", 3);
            resource_.clear();
        }
        last_rtcp_ms_ = 0;
    }

    obs_output_t* output_;
    std::thread worker_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> capturing_{false};
    std::atomic<bool> connecting_{false};
    std::atomic<bool> failed_{false};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<int> dropped_{0};
    bool skipping_to_key_ = false;
    WhipLinkLoss link_loss_;
    std::atomic<std::int64_t> last_rtcp_ms_{0};
    std::mutex mutex_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstElement* video_src_ = nullptr;
    GstElement* audio_src_ = nullptr;
    std::int64_t first_usec_ = -1;
    bool sent_extra_data_ = false;
    std::string endpoint_;
    std::string bearer_;
    std::string resource_;
};

obs_output_info whip_output_info() {
    obs_output_info info{};
    info.id = "whip_output";
    info.flags = OBS_OUTPUT_AV | OBS_OUTPUT_ENCODED | OBS_OUTPUT_SERVICE;
    info.get_name = [](void*) -> const char* { return "WHIP"; };
    info.create = [](obs_data_t*, obs_output_t* output) -> void* {
        // A lost stream ends with "stream_error"; whether and when to try again
        // is the client's call, not libobs' own reconnect loop.
        obs_output_set_reconnect_settings(output, 0, 0);
        auto* whip = new WhipOutput(output);
        proc_handler_add(
            obs_output_get_proc_handler(output), "void connecting(out bool connecting)",
            [](void* data, calldata_t* cd) {
                calldata_set_bool(cd, "connecting", static_cast<WhipOutput*>(data)->connecting());
            },
            whip);
        return whip;
    };
    info.destroy = [](void* data) { delete static_cast<WhipOutput*>(data); };
    info.start = [](void* data) { return static_cast<WhipOutput*>(data)->start(); };
    info.stop = [](void* data, std::uint64_t) { static_cast<WhipOutput*>(data)->stop(); };
    info.encoded_packet = [](void* data, encoder_packet* packet) { static_cast<WhipOutput*>(data)->packet(packet); };
    info.get_total_bytes = [](void* data) -> std::uint64_t { return static_cast<WhipOutput*>(data)->total_bytes(); };
    info.get_dropped_frames = [](void* data) { return static_cast<WhipOutput*>(data)->dropped_frames(); };
    info.encoded_video_codecs = "h264";
    info.encoded_audio_codecs = "opus";
    return info;
}

obs_service_info whip_service_info() {
    obs_service_info info{};
    info.id = "whip_custom";
    info.get_name = [](void*) -> const char* { return "WHIP"; };
    info.create = [](obs_data_t* settings, obs_service_t*) -> void* {
        return new WhipService{obs_data_get_string(settings, "server"), obs_data_get_string(settings, "bearer_token")};
    };
    info.destroy = [](void* data) { delete static_cast<WhipService*>(data); };
    info.update = [](void* data, obs_data_t* settings) {
        auto* s = static_cast<WhipService*>(data);
        s->server = obs_data_get_string(settings, "server");
        s->bearer = obs_data_get_string(settings, "bearer_token");
    };
    info.get_url = [](void* data) -> const char* { return static_cast<WhipService*>(data)->server.c_str(); };
    info.get_key = [](void* data) -> const char* { return static_cast<WhipService*>(data)->bearer.c_str(); };
    return info;
}

}  // namespace

void register_whip_types() {
    static const obs_output_info output = whip_output_info();
    static const obs_service_info service = whip_service_info();
    obs_register_output(&output);
    obs_register_service(&service);
}

}  // namespace yonu::rec
