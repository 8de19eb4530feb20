#pragma once
// The pressed-keys strip that clips and montages can carry burned into their
// picture: its size for a given video, and the render of its frames into a
// raw BGRA file that FFmpeg overlays on the clip.
//
// The export runs on the UI thread in an off-screen browser (the
// `Exportador`) that loads the service's key-overlay page, steps its clock
// frame by frame and writes each painted frame; the caller's worker thread
// waits for it. The frames written have straight (not premultiplied) alpha,
// which is what FFmpeg's overlay reads from "bgra" input.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/browser/web_engine.h"
#include "platform/clock.h"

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

// How the job reaches the UI thread: the shell installs its
// post_to_ui_thread here (this library does not depend on the shell). The
// default posts to platform::ui_timers(), which the UI loop runs.
using UiPoster = std::function<void(std::function<void()>)>;
void set_key_overlay_ui_poster(UiPoster poster);

namespace detail {
// The clock the caller's waits run on (default: the real one).
void set_key_overlay_clock(std::shared_ptr<platform::Clock> clock);
// How the off-screen browser is created (the engine's create_browser); tests
// replace it. An empty function restores the engine's.
using KeyOverlayBrowserCreator =
    std::function<bool(platform::web::WindowInfo const&, std::shared_ptr<platform::web::Client>, std::string const&,
                       platform::web::BrowserSettings const&)>;
void set_key_overlay_browser_creator(KeyOverlayBrowserCreator creator);
// Total frames of a range: trunc((end - start) / 1000 x fps), at least 1.
int32_t key_overlay_total_frames(int64_t startMs, int64_t endMs, int32_t fps);
// Straight alpha from premultiplied BGRA, in place.
void unpremultiply_bgra(unsigned char* pixels, std::size_t count);
}  // namespace detail

}  // namespace yonu
