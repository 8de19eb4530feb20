// The key-overlay export's state machine on the stand-in engine: the worker
// thread waits in render_key_overlay_frames while the test plays the UI
// thread (running the UI timers on a fake clock) and the page (answering
// the step scripts through the title).
#include "desktop/input/key_overlay_render.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "browser/fake_web_engine.h"
#include "input_test_support.h"
#include "platform/ui_timers.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrowser;
using testing::LogCapture;
namespace web = platform::web;

constexpr int W = 8, H = 4;

class KeyOverlayExport : public ::testing::Test {
protected:
    void SetUp() override {
        previous_timers_ = platform::set_ui_timers(std::make_shared<platform::UiTimers>(clock_));
        detail::set_key_overlay_browser_creator([this](web::WindowInfo const& info, std::shared_ptr<web::Client> client,
                                                       std::string const& url, web::BrowserSettings const& settings) {
            info_ = info;
            url_ = url;
            settings_ = settings;
            client_ = std::move(client);
            return true;
        });
        req_.keys = nlohmann::json::parse(R"([[0,0,1,0],[50,0,0,0]])");
        req_.keyDefs = nlohmann::json::parse(R"({"keys":[{"label":"Q","mouse":false}]})");
        req_.startMs = 1000;
        req_.endMs = 1100;  // 3 frames at 30 fps: 1000, 1033, 1066
        req_.fps = 30;
        req_.stripWidth = W;
        req_.stripHeight = H;
        req_.scale = 1.5;
        req_.outPath = dir_ / "clip.keys.bgra";
        req_.webUrl = "https://127.0.0.1:4443";
    }
    void TearDown() override {
        if (worker_.valid()) worker_.wait_for(10s);
        detail::set_key_overlay_browser_creator(nullptr);
        detail::set_key_overlay_clock(nullptr);
        platform::set_ui_timers(previous_timers_);
    }

    void start() {
        worker_ = std::async(std::launch::async, [this] { return render_key_overlay_frames(req_); });
        for (int i = 0; i < 500 && !client_; ++i) {
            platform::ui_timers().run_due();
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(client_);
        client_->on_after_created(browser_);
        client_->on_load_end(browser_, browser_->main, 200);
    }
    // Moves the UI thread's time on and runs what came due.
    void tick(std::chrono::milliseconds d) {
        clock_->advance(d);
        platform::ui_timers().run_due();
    }
    std::vector<std::string> scripts() const {
        std::vector<std::string> out;
        for (auto const& s : browser_->main->scripts) out.push_back(s.code);
        return out;
    }
    void title(std::string const& t) { client_->on_title_change(browser_, t); }
    // One paint of the strip, every pixel (b, g, r, a) premultiplied.
    void paint(unsigned char b, unsigned char a, int w = W, int h = H) {
        std::vector<unsigned char> px(static_cast<std::size_t>(w * h * 4));
        for (std::size_t i = 0; i < px.size(); i += 4) {
            px[i] = b;
            px[i + 3] = a;
        }
        client_->render_handler()->on_paint(browser_, web::PaintElementType::view, {}, px.data(), w, h);
    }
    KeyFramesResult result() {
        for (int i = 0; i < 1000; ++i) {
            if (worker_.wait_for(1ms) == std::future_status::ready) return worker_.get();
            platform::ui_timers().run_due();
        }
        ADD_FAILURE() << "the export did not end";
        return {};
    }

    testing::ScratchDir dir_;
    std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
    std::shared_ptr<platform::UiTimers> previous_timers_;
    KeyFramesRequest req_;
    web::WindowInfo info_;
    web::BrowserSettings settings_;
    std::string url_;
    std::shared_ptr<web::Client> client_;
    std::shared_ptr<FakeBrowser> browser_ = std::make_shared<FakeBrowser>(1, "https://127.0.0.1:4443/overlay/keys");
    std::future<KeyFramesResult> worker_;
};

TEST_F(KeyOverlayExport, StepsAnswersAndPaintsMakeTheFrameFile) {
    LogCapture log;
    start();
    EXPECT_EQ(url_, "https://127.0.0.1:4443/overlay/keys?export=1&scale=1.5000");
    EXPECT_TRUE(info_.windowless);
    EXPECT_TRUE(info_.external_begin_frame);
    EXPECT_EQ(info_.width, W);
    EXPECT_EQ(settings_.windowless_frame_rate, 30);
    EXPECT_EQ(settings_.background_color, 0u);

    tick(449ms);
    EXPECT_TRUE(scripts().empty());
    tick(1ms);
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_EQ(scripts()[0],
              "window.__yonuKeys = [[0,0,1,0],[50,0,0,0]];window.__yonuKeyDefs = "
              "{\"keys\":[{\"label\":\"Q\",\"mouse\":false}]};if (window.__yonuSetTime) window.__yonuSetTime(0);");
    tick(120ms);
    ASSERT_EQ(scripts().size(), 2u);
    EXPECT_EQ(scripts()[1], "window.__yonuSetTime && window.__yonuSetTime(1000)");

    paint(255, 255);  // nobody waits for it: only held
    title("kex:box:20:3");
    title("kex:t:999:x");  // not the time last set
    EXPECT_EQ(browser_->fake_host->begin_frames, 0);
    title("kex:t:1000:A|box:5:2");
    EXPECT_EQ(browser_->fake_host->begin_frames, 1);
    paint(64, 128, W + 2, H);  // another size: ignored
    paint(64, 128);            // half-transparent blue, premultiplied
    platform::ui_timers().run_due();
    ASSERT_EQ(scripts().size(), 3u);
    EXPECT_EQ(scripts()[2], "window.__yonuSetTime && window.__yonuSetTime(1033)");

    title("kex:t:1033:A");  // same content: the held frame again, no paint
    EXPECT_EQ(browser_->fake_host->begin_frames, 1);
    platform::ui_timers().run_due();
    EXPECT_EQ(scripts().back(), "window.__yonuSetTime && window.__yonuSetTime(1066)");
    title("kex:t:1066:B");
    EXPECT_EQ(browser_->fake_host->begin_frames, 2);
    paint(0, 0);

    KeyFramesResult const r = result();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.frames, 3);
    EXPECT_EQ(r.width, W);
    EXPECT_EQ(r.height, H);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(browser_->fake_host->close_calls, 1);
    EXPECT_TRUE(browser_->fake_host->last_force);
    std::string const file = testing::read_all(req_.outPath);
    ASSERT_EQ(file.size(), 3u * W * H * 4);
    // Straight alpha: 64 premultiplied by 128 is 128.
    EXPECT_EQ(static_cast<unsigned char>(file[0]), 128);
    EXPECT_EQ(static_cast<unsigned char>(file[3]), 128);
    std::size_t const frame = std::size_t{W} * H * 4;
    EXPECT_EQ(file.substr(0, frame), file.substr(frame, frame));
    EXPECT_EQ(static_cast<unsigned char>(file[2 * W * H * 4 + 3]), 0);
    EXPECT_TRUE(log.has("[KeyFrames] 3 quadros (1 sem mudanca, 0 sem pintura)")) << log.text();
    // The page drew a box of 20 x 3 in an 8 x 4 strip.
    EXPECT_TRUE(log.has("[KeyFrames] faixa 20x3 nao coube em 8x4")) << log.text();
}

TEST_F(KeyOverlayExport, WithoutAnyPaintTheExportEndsEmptyWithoutError) {
    req_.keyDefs = nlohmann::json::array();  // not an object: the page gets null
    start();
    tick(450ms);
    EXPECT_NE(scripts()[0].find(";window.__yonuKeyDefs = null;"), std::string::npos);
    tick(120ms);
    // The page answers every step; no paint ever comes, so each step ends on
    // the watchdog after 250 ms.
    std::size_t answered = 1;
    for (int i = 0; i < 100 && worker_.wait_for(0ms) != std::future_status::ready; ++i) {
        auto const s = scripts();
        for (; answered < s.size(); ++answered) {
            auto const open = s[answered].rfind('(');
            title("kex:t:" + s[answered].substr(open + 1, s[answered].size() - open - 2) + ":sig");
        }
        tick(60ms);
    }
    KeyFramesResult const r = result();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.frames, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(scripts().size(), 4u);  // the data and three steps
    EXPECT_TRUE(std::filesystem::exists(req_.outPath));
    EXPECT_EQ(std::filesystem::file_size(req_.outPath), 0u);
}

TEST_F(KeyOverlayExport, FailuresEndWithTheirTexts) {
    start();
    EXPECT_TRUE(client_->on_before_popup(browser_, browser_->main, "https://evil.example/"));
    EXPECT_FALSE(client_->on_before_browse(browser_, browser_->main, url_, false, false));
    EXPECT_TRUE(client_->on_before_browse(browser_, browser_->main, "https://evil.example/overlay/keys", false, false));
    EXPECT_TRUE(
        client_->on_before_browse(browser_, browser_->main, "https://127.0.0.1:4443/overlay/keysx", false, true));
    auto cert = std::make_shared<testing::FakeCertificateCallback>();
    EXPECT_TRUE(client_->on_certificate_error(browser_, -207, "https://127.0.0.1:4443/overlay/keys", cert));
    EXPECT_EQ(cert->continued, 1);
    EXPECT_FALSE(client_->on_certificate_error(browser_, -207, "https://app.yonu.gg/overlay/keys", cert));
    EXPECT_EQ(cert->continued, 1);

    client_->on_load_error(browser_, browser_->main, web::kErrConnectionRefused, "Connection refused", url_);
    KeyFramesResult const r = result();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "carregou nada: Connection refused");

    struct Case {
        void (*change)(KeyFramesRequest&);
        std::string error;
    } const cases[] = {
        {[](KeyFramesRequest& q) { q.stripWidth = 0; }, "parametros invalidos"},
        {[](KeyFramesRequest& q) { q.endMs = q.startMs; }, "parametros invalidos"},
        {[](KeyFramesRequest& q) { q.webUrl.clear(); }, "parametros invalidos"},
        {[](KeyFramesRequest& q) { q.keys = nlohmann::json::array(); }, "sem trilha"},
        {[](KeyFramesRequest& q) {
             q.keys = nlohmann::json::object({{"a", 1}});
         },
         "sem trilha"},
        {[](KeyFramesRequest& q) { q.outPath = "/nonexistent-yonu/dir/x.keys.bgra"; },
         "nao abriu /nonexistent-yonu/dir/x.keys.bgra"},
    };
    for (auto const& c : cases) {
        KeyFramesRequest q = req_;
        c.change(q);
        auto w = std::async(std::launch::async, [q] { return render_key_overlay_frames(q); });
        for (int i = 0; i < 1000 && w.wait_for(1ms) != std::future_status::ready; ++i) platform::ui_timers().run_due();
        auto const rr = w.get();
        EXPECT_FALSE(rr.ok);
        EXPECT_EQ(rr.error, c.error);
        EXPECT_EQ(rr.frames, 0);
    }
}

TEST_F(KeyOverlayExport, AJobTheUiThreadTakesAfterTheCallerGaveUpDoesNothing) {
    detail::set_key_overlay_clock(std::make_shared<testing::FakeClock>());
    KeyFramesResult const r = render_key_overlay_frames(req_);  // nobody runs the UI tasks
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "UI nao respondeu");
    platform::ui_timers().run_due();
    EXPECT_FALSE(client_);
    EXPECT_FALSE(std::filesystem::exists(req_.outPath));
}

TEST(KeyStrip, BoxesAndFrameCounts) {
    struct Box {
        int v, w, h;
        double scale;
    } const boxes[] = {{960, 438, 60, 1.0},    {640, 438, 60, 1.0},    {1920, 868, 112, 2.0}, {1440, 654, 86, 1.5},
                       {2304, 1040, 134, 2.4}, {4000, 1040, 134, 2.4}, {0, 0, 0, 1.0}};
    for (auto const& b : boxes) {
        auto const box = key_strip_box(b.v);
        EXPECT_EQ(box.width, b.w) << b.v;
        EXPECT_EQ(box.height, b.h) << b.v;
        EXPECT_DOUBLE_EQ(box.scale, b.scale) << b.v;
    }
    EXPECT_EQ(detail::key_overlay_total_frames(0, 999, 30), 29);
    EXPECT_EQ(detail::key_overlay_total_frames(0, 10, 12), 1);
}

}  // namespace
}  // namespace yonu
