#pragma once
// A window's saved placement (physical pixels); stored in config.json under
// "windows" by the configuration store.

namespace yonu {

struct WindowState {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool maximized = false;
    float scale = 0.0f;  // the window's DPI / 96 when it was saved
};

}  // namespace yonu
