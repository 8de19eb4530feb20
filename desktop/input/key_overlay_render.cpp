#include "desktop/input/key_overlay_render.h"

#include <cmath>

namespace yonu {

KeyStripBox key_strip_box(int v) {
    KeyStripBox box;
    if (v < 1) return box;
    double scale = v / 960.0;
    if (scale >= 2.4) {
        scale = 2.4;
    } else if (scale <= 1.0) {
        scale = 1.0;
    }
    box.scale = scale;
    box.width = static_cast<int32_t>((std::lround(430.0 * scale) + 9) & ~1L);
    box.height = static_cast<int32_t>((std::lround(52.0 * scale) + 9) & ~1L);
    return box;
}

KeyFramesResult render_key_overlay_frames(const KeyFramesRequest& req) {
    KeyFramesResult r;
    if (req.stripWidth <= 0 || req.stripHeight <= 0 || req.endMs <= req.startMs || req.outPath.empty() ||
        req.webUrl.empty()) {
        r.error = "parametros invalidos";
        return r;
    }
    if (!req.keys.is_array() || req.keys.empty()) {
        r.error = "sem trilha";
        return r;
    }
    // The off-screen page that draws the strip lives in the browser host's UI
    // thread; until that exporter is wired in, no UI thread ever takes the job,
    // which the cutters treat as a failed render and cut without the strip.
    r.error = "UI nao respondeu";
    return r;
}

}  // namespace yonu
