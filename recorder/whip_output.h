#pragma once
// The "whip_output" output and "whip_custom" service types, which this
// platform's libobs lacks: WHIP (an HTTPS POST of an SDP offer with a bearer
// token, the SDP answer, then WebRTC media) over GStreamer's webrtcbin.

#include <cstdint>
#include <mutex>
#include <string>

namespace yonu::rec {

// Where the teardown DELETE goes: the Location the endpoint answered,
// resolved against the endpoint's URL, and only when it lies on the
// endpoint's own origin (the bearer goes with it); "" otherwise.
std::string whip_resource_url(const std::string& endpoint, const std::string& location);

// Video frames the link to the WHIP peer lost, by the peer's own account:
// its RTCP receiver reports give the cumulative number of RTP packets of our
// video stream that never arrived, and that many packets are worth that
// share of the frames sent (a frame spans several packets, so this is the
// lower bound of the frames hurt). The figure never goes down, whatever a
// late or odd report says. Fed from GStreamer's threads, read by libobs'.
class WhipLinkLoss {
public:
    // One more RTP packet of the video stream (`ssrc`) left for the peer;
    // `frame_end` when it carries the last piece of a frame (the RTP marker).
    void sent(std::uint32_t ssrc, bool frame_end);
    // A report block of the peer: `lost` packets of stream `ssrc` so far.
    // Blocks on other streams (the sound) are ignored.
    void reported(std::uint32_t ssrc, std::int32_t lost);
    std::int64_t frames_lost() const;
    // Forgets everything, for a new connection.
    void reset();

private:
    mutable std::mutex mutex_;
    bool have_ssrc_ = false;
    std::uint32_t ssrc_ = 0;
    std::int64_t packets_ = 0;
    std::int64_t frames_ = 0;
    std::int64_t frames_lost_ = 0;
    std::int64_t earlier_ = 0;  // what streams under earlier SSRCs lost
};

// Registers both types with libobs; call once after libobs started.
void register_whip_types();

}  // namespace yonu::rec
