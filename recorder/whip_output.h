#pragma once
// The "whip_output" output and "whip_custom" service types, which this
// platform's libobs lacks: WHIP (an HTTPS POST of an SDP offer with a bearer
// token, the SDP answer, then WebRTC media) over GStreamer's webrtcbin.

namespace yonu::rec {

// Registers both types with libobs; call once after libobs started.
void register_whip_types();

}  // namespace yonu::rec
