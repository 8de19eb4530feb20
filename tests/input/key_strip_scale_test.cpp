// The key strip of a clip on the real engine, on an X server of the test's
// own whose desktop runs at 2.0 (Xft.dpi 192, through the resources and
// XSETTINGS as a settings daemon sets them): the strip's page is drawn at the
// strip's own scale only, never enlarged again by the desktop's font
// resolution. The service's page draws each held key as a 40 x 40 square,
// 48 pixels apart.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "browser/webkit_harness.h"
#include "desktop/input/key_overlay_render.h"
#include "input_test_support.h"
#include "platform/child_process.h"
#include "service/fake_service.h"

// Xlib last: its macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "browser/desktop_settings.h"
#include "util/own_x_server.h"

namespace yonu {
namespace {

namespace pl = platform;
using namespace std::chrono_literals;

TEST(KeyStripScale, AStripCutOnADesktopAtTwiceTheScaleIsDrawnAtItsOwnScaleOnly) {
    pl::ChildProcess server;
    std::string const name = testing::start_own_x_server(server, "1920x1080x24");
    ASSERT_FALSE(name.empty()) << "Xvfb did not start";
    ::Display* dpy = XOpenDisplay(name.c_str());
    ASSERT_NE(dpy, nullptr);
    testing::DesktopSettings desktop(dpy);
    desktop.set_dpi(192);

    testing::ScratchDir dir;
    ASSERT_TRUE(testing::start_engine({}, dir / "engine.log"));
    peers::FakeService service;
    ASSERT_TRUE(service.start());

    std::array<int, 4> const key = {0x10, 0x20, 0xE0, 255};
    std::array<int, 4> const clear = {0, 0, 0, 0};
    // Clips 960 and 1920 pixels wide: strips cut at 1.0 and at 2.0.
    for (int const video_width : {960, 1920}) {
        SCOPED_TRACE("video " + std::to_string(video_width) + " wide");
        KeyFramesRequest req;
        req.keys = nlohmann::json::parse(R"([[100,0,1,0],[500,0,0,0],[600,2,1,0]])");
        req.keyDefs = nullptr;
        req.startMs = 0;
        req.endMs = 999;
        req.fps = 30;
        auto const box = key_strip_box(video_width);
        req.stripWidth = box.width;
        req.stripHeight = box.height;
        req.scale = box.scale;
        req.outPath = dir / ("strip-" + std::to_string(video_width) + ".keys.bgra");
        req.webUrl = service.web_origin();
        auto worker = std::async(std::launch::async, [&req] { return render_key_overlay_frames(req); });
        testing::pump_until([&] { return worker.wait_for(0ms) == std::future_status::ready; }, 120s);
        KeyFramesResult const r = worker.get();
        ASSERT_TRUE(r.ok) << r.error;
        std::string const file = testing::read_all(req.outPath);
        ASSERT_EQ(file.size(), static_cast<std::size_t>(r.frames) * req.stripWidth * req.stripHeight * 4);
        auto pixel = [&](int i, int x, int y) {
            std::size_t const at = (static_cast<std::size_t>(i) * req.stripWidth * req.stripHeight +
                                    static_cast<std::size_t>(y) * req.stripWidth + x) *
                                   4;
            return std::array<int, 4>{static_cast<unsigned char>(file[at]), static_cast<unsigned char>(file[at + 1]),
                                      static_cast<unsigned char>(file[at + 2]),
                                      static_cast<unsigned char>(file[at + 3])};
        };
        // Frame 9 (300 ms): key 0 held, a 40-pixel square; frame 24
        // (800 ms): key 2 held, its square from 96 pixels on.
        EXPECT_EQ(pixel(9, 20, 20), key);
        EXPECT_EQ(pixel(9, 60, 20), clear) << "key 0 drawn wider than its 40 pixels";
        EXPECT_EQ(pixel(9, 20, 44), clear) << "key 0 drawn taller than its 40 pixels";
        EXPECT_EQ(pixel(24, 116, 20), key) << "key 2 not at its place";
        EXPECT_EQ(pixel(24, 20, 20), clear);
    }
    pl::web::shutdown();
    XCloseDisplay(dpy);
}

}  // namespace
}  // namespace yonu
