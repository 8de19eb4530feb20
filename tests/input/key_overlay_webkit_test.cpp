// The key-overlay export on the real engine under the test display, against
// the key-overlay page of the fake service; and a clip cut that burns the
// strip it renders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "browser/webkit_harness.h"
#include "clips/clip_test_support.h"
#include "desktop/browser/layered_cef.h"
#include "desktop/clips/clip_generator.h"
#include "desktop/clips/clip_plan.h"
#include "desktop/input/input_capture.h"
#include "desktop/input/key_overlay_render.h"
#include "desktop/input/lol_keybinds.h"
#include "input_test_support.h"
#include "platform/child_process.h"
#include "service/fake_service.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

using namespace std::chrono_literals;

class KeyOverlayWebKit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static testing::ScratchDir logs;
        engine_ok_ = testing::start_engine({}, logs / "engine.log");
    }
    void SetUp() override {
        if (!testing::have_display()) GTEST_SKIP() << "no X display for the engine";
        ASSERT_TRUE(engine_ok_) << "the engine did not start";
        ASSERT_TRUE(service_.start());
        req_.keys = nlohmann::json::parse(R"([[100,0,1,0],[500,0,0,0],[600,2,1,0]])");
        req_.keyDefs = nullptr;
        req_.startMs = 0;
        req_.endMs = 999;
        req_.fps = 30;
        auto const box = key_strip_box(960);
        req_.stripWidth = box.width;
        req_.stripHeight = box.height;
        req_.scale = box.scale;
        req_.outPath = dir_ / "strip.keys.bgra";
        req_.webUrl = service_.web_origin();
    }
    void TearDown() override { detail::set_key_overlay_clock(nullptr); }

    // Runs the export on a worker while this thread runs the engine.
    KeyFramesResult export_now() {
        auto worker = std::async(std::launch::async, [this] { return render_key_overlay_frames(req_); });
        testing::pump_until([&] { return worker.wait_for(0ms) == std::future_status::ready; }, 120s);
        return worker.get();
    }
    // Pixel (x, y) of frame i of the file: B, G, R, A.
    std::array<int, 4> pixel(std::string const& file, int i, int x, int y) const {
        std::size_t const at = (static_cast<std::size_t>(i) * req_.stripWidth * req_.stripHeight +
                                static_cast<std::size_t>(y) * req_.stripWidth + x) *
                               4;
        return {static_cast<unsigned char>(file[at]), static_cast<unsigned char>(file[at + 1]),
                static_cast<unsigned char>(file[at + 2]), static_cast<unsigned char>(file[at + 3])};
    }

    static bool engine_ok_;
    testing::ScratchDir dir_;
    peers::FakeService service_;
    KeyFramesRequest req_;
};
bool KeyOverlayWebKit::engine_ok_ = false;

std::array<int, 4> const kKey = {0x10, 0x20, 0xE0, 255};
std::array<int, 4> const kClear = {0, 0, 0, 0};

TEST_F(KeyOverlayWebKit, EveryFrameShowsTheKeysHeldAtItsTime) {
    testing::LogCapture log;
    KeyFramesResult const r = export_now();
    ASSERT_TRUE(r.ok) << r.error << "\n" << log.text();
    EXPECT_EQ(r.frames, 29);
    EXPECT_EQ(r.error, "");
    std::string const file = testing::read_all(req_.outPath);
    ASSERT_EQ(file.size(), 29u * 438 * 60 * 4);
    // Frame i shows time trunc(i x 1000 / 30): key 0 is held from 100 to
    // 500 ms (frames 3 to 14), key 2 from 600 ms (frame 18 on). No frame
    // lags a step behind its time.
    for (int i = 0; i < 29; ++i) {
        int const t = i * 1000 / 30;
        SCOPED_TRACE("frame " + std::to_string(i) + " at " + std::to_string(t) + " ms");
        EXPECT_EQ(pixel(file, i, 20, 20), (t >= 100 && t < 500) ? kKey : kClear);
        EXPECT_EQ(pixel(file, i, 96 + 20, 20), t >= 600 ? kKey : kClear);
        EXPECT_EQ(pixel(file, i, 300, 50), kClear);
    }
    EXPECT_TRUE(log.has("[KeyFrames] 29 quadros (")) << log.text();
}

TEST_F(KeyOverlayWebKit, ARepeatedSignatureWritesTheHeldFrameAgain) {
    service_.set_key_overlay_mode("same");
    req_.endMs = 300;  // 9 frames
    testing::LogCapture log;
    KeyFramesResult const r = export_now();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.frames, 9);
    // The first step's answer repeats the title the data script left, which
    // the engine does not report: the watchdog paints that step, and the
    // next one (its signature forgotten) paints again.
    EXPECT_TRUE(log.has("[KeyFrames] 9 quadros (7 sem mudanca, 0 sem pintura)")) << log.text();
    std::string const file = testing::read_all(req_.outPath);
    ASSERT_EQ(file.size(), 9u * 438 * 60 * 4);
    // The first paint had no key held; the key pressed at 100 ms never shows.
    EXPECT_EQ(pixel(file, 8, 20, 20), kClear);
}

TEST_F(KeyOverlayWebKit, AnUndrainedQueueMeansTheUiDidNotAnswer) {
    detail::set_key_overlay_clock(std::make_shared<testing::FakeClock>());
    KeyFramesResult const r = render_key_overlay_frames(req_);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "UI nao respondeu");
    // The job runs later and, abandoned, touches nothing.
    testing::pump_until([] { return false; }, 300ms);
    EXPECT_FALSE(std::filesystem::exists(req_.outPath));
    EXPECT_EQ(platform::web::browser_count(), 0);
}

// The whole road of a click: two right-clicks on a game window that takes
// them (so each holds the pointer grab), captured by the real X source, then
// drawn by the strip export: two short presses of M2, not one held button.
TEST_F(KeyOverlayWebKit, TwoRightClicksOnTheGameShowAsTwoShortPresses) {
    if (std::system("xdotool getmouselocation >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
    platform::ChildProcess game;
    platform::SpawnOptions o;
    o.argv = {std::string(YONU_BIN_DIR) + "/yonu_fake_game_window", "--width", "320", "--height", "200"};
    o.stdout_mode = platform::StreamMode::Pipe;
    ASSERT_TRUE(game.start(o));
    std::string line;
    ASSERT_EQ(game.read_stdout_line(line, 10s), platform::PipeRead::Data);
    detail::forget_lol_hwnd();
    ASSERT_EQ(std::system("w=$(xdotool search --name 'League of Legends' | head -n 1) && xdotool windowfocus --sync $w "
                          "mousemove --window $w 60 60"),
              0);

    InputCapture cap;
    auto const base =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    cap.start(base, default_keybinds());
    ASSERT_EQ(
        std::system("xdotool sleep 0.2 mousedown 3 sleep 0.1 mouseup 3 sleep 0.3 mousedown 3 sleep 0.1 mouseup 3"), 0);
    for (int i = 0; i < 300 && cap.size() < 4; ++i) std::this_thread::sleep_for(10ms);
    req_.keys = cap.events_json();
    req_.keyDefs = cap.keys_json();
    cap.stop();
    game.kill();
    game.wait_for(5s);
    detail::forget_lol_hwnd();
    ASSERT_EQ(req_.keys.size(), 4u) << req_.keys.dump();

    auto const box = key_strip_box(1920);  // wide enough for the fake page's M2 at 48 x 16 px
    req_.stripWidth = box.width;
    req_.stripHeight = box.height;
    req_.scale = box.scale;
    req_.startMs = 0;
    req_.endMs = req_.keys[3][0].get<int64_t>() + 300;
    KeyFramesResult const r = export_now();
    ASSERT_TRUE(r.ok) << r.error;
    std::string const file = testing::read_all(req_.outPath);
    ASSERT_EQ(file.size(), static_cast<std::size_t>(r.frames) * box.width * box.height * 4);
    int presses = 0, longest = 0, run = 0;
    for (int i = 0; i < r.frames; ++i) {
        bool const lit = pixel(file, i, 48 * 16 + 20, 20) == kKey;
        if (lit && run == 0) ++presses;
        run = lit ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_EQ(presses, 2);
    EXPECT_LE(longest, 9);  // a tenth of a second pressed: a few frames at 30 fps, not the rest of the clip
    EXPECT_GE(longest, 1);
}

// A clip that burns the keys differs from the same clip without them only
// inside the strip, where the held key shows in the page's colour.
TEST_F(KeyOverlayWebKit, ClipCutBurnsTheStripWhereTheCutterPlacesIt) {
    std::string const rec = dir_ / "match.mp4";
    ASSERT_TRUE(test::make_recording(rec, 4, "1920x1080", 10));
    ClipCutInput in;
    in.videoPath = rec;
    in.outDir = dir_ / "clips";
    in.ffmpegPath = test::ffmpeg_bin();
    in.startMs = 0;
    in.endMs = 2500;
    in.durationMs = 4000;
    in.gameId = 7;
    in.videoOnly = true;
    in.webUrl = service_.web_origin();
    in.inputKeys = nlohmann::json::parse(R"([[500,0,1,0],[2200,0,0,0]])");
    in.inputKeyDefs = nlohmann::json::object();

    ClipCutInput plain = in;
    plain.outputName = "plain";
    in.outputName = "keys";
    in.burnKeys = true;
    auto cut = [](ClipCutInput const& c) {
        auto worker = std::async(std::launch::async, [&c] { return ClipGenerator::cut_single(c); });
        testing::pump_until([&] { return worker.wait_for(0ms) == std::future_status::ready; }, 240s);
        return worker.get();
    };
    testing::LogCapture log;
    ClipGenerated const keyed = cut(in);
    ClipGenerated const bare = cut(plain);
    ASSERT_FALSE(keyed.videoPath.empty()) << log.text();
    ASSERT_FALSE(bare.videoPath.empty());

    auto frame_at = [](std::string const& video) {
        return test::tool_output({test::ffmpeg_bin(), "-v", "error", "-ss", "1.0", "-i", video, "-frames:v", "1", "-f",
                                  "rawvideo", "-pix_fmt", "rgb24", "-"});
    };
    std::string const a = frame_at(keyed.videoPath), b = frame_at(bare.videoPath);
    ASSERT_EQ(a.size(), 1920u * 1080 * 3);
    ASSERT_EQ(b.size(), a.size());
    auto const box = key_strip_box(1920);
    ASSERT_EQ(box.width, 868);
    ASSERT_EQ(box.height, 112);
    int64_t const sx = key_strip_offset(1920, 2.0, box.width), sy = key_strip_offset(1080, 66.0, box.height);
    double outside = 0;
    std::size_t outside_n = 0;
    for (int y = 0; y < 1080; y += 2) {
        for (int x = 0; x < 1920; x += 2) {
            if (x >= sx && x < sx + box.width && y >= sy && y < sy + box.height) continue;
            std::size_t const at = (static_cast<std::size_t>(y) * 1920 + x) * 3;
            for (int c = 0; c < 3; ++c)
                outside += std::abs(static_cast<unsigned char>(a[at + c]) - static_cast<unsigned char>(b[at + c]));
            outside_n += 3;
        }
    }
    EXPECT_LT(outside / static_cast<double>(outside_n), 3.0);
    // The key's box: 40 x 40 page pixels at the strip's corner. A small
    // saturated box loses some of its colour in the clip's lossy encoding
    // (more so when the encoder runs short of time): its centre's mean
    // colour is compared loosely.
    double mean[3] = {0, 0, 0};
    for (int y = 10; y < 30; ++y) {
        for (int x = 10; x < 30; ++x) {
            std::size_t const at = (static_cast<std::size_t>(sy + y) * 1920 + static_cast<std::size_t>(sx + x)) * 3;
            for (int c = 0; c < 3; ++c) mean[c] += static_cast<unsigned char>(a[at + c]) / 400.0;
        }
    }
    EXPECT_NEAR(mean[0], 0xE0, 40);
    EXPECT_NEAR(mean[1], 0x20, 40);
    EXPECT_NEAR(mean[2], 0x10, 40);
}

}  // namespace
}  // namespace yonu
