#pragma once
// The "whip_output" output and "whip_custom" service types, which this
// platform's libobs lacks: WHIP (an HTTPS POST of an SDP offer with a bearer
// token, the SDP answer, then WebRTC media) over GStreamer's webrtcbin.

#include <string>

namespace yonu::rec {

// Where the teardown DELETE goes: the Location the endpoint answered,
// resolved against the endpoint's URL, and only when it lies on the
// endpoint's own origin (the bearer goes with it); "" otherwise.
std::string whip_resource_url(const std::string& endpoint, const std::string& location);

// Registers both types with libobs; call once after libobs started.
void register_whip_types();

}  // namespace yonu::rec
