#pragma once
// The pressed-keys strip that clips and montages can carry burned into their
// picture: its size for a given video, and the render of its frames into a
// raw BGRA file that FFmpeg overlays on the clip.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

struct KeyStripBox {
    int32_t width = 0;   // pixels, always even
    int32_t height = 0;  // pixels, always even
    double scale = 1.0;  // drawing scale handed to the key-overlay page
};

struct KeyFramesResult {
    bool ok = false;    // the render finished and wrote at least one frame
    int32_t width = 0;  // size of every written frame
    int32_t height = 0;
    int32_t frames = 0;  // frames written
    std::string error;
};

namespace yonu {

// Strip size for a video v pixels wide (the cutters pass the width).
KeyStripBox key_strip_box(int v);

struct KeyFramesRequest {
    nlohmann::json keys;     // recorded key events (a non-empty array)
    nlohmann::json keyDefs;  // key definitions (an object), or null
    int64_t startMs = 0;
    int64_t endMs = 0;
    int32_t fps = 30;
    int32_t stripWidth = 0;
    int32_t stripHeight = 0;
    double scale = 1.0;
    std::string outPath;  // frame file to write
    std::string webUrl;   // origin of the page that draws the strip
};

// Renders the strip of [startMs, endMs) into outPath. Blocks; never call it on
// the UI thread.
KeyFramesResult render_key_overlay_frames(const KeyFramesRequest& req);

}  // namespace yonu
