#include "desktop/util/dpi.h"

#include <gtest/gtest.h>

namespace yonu {
namespace {

using platform::DisplayModel;
using platform::ShowState;

// Every test runs on its own in-memory desktop: one 1920 x 1080 monitor at
// the origin whose work area leaves a 40-pixel panel at the bottom.
class DpiTest : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = std::make_shared<DisplayModel>();
        previous_ = platform::set_current_display(model_);
        monitor_ = model_->add_monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96);
        detail::fullscreen_saved().clear();
    }
    void TearDown() override {
        detail::fullscreen_saved().clear();
        platform::set_current_display(previous_);
    }
    NativeWindow window(Rect r, ShowState state = ShowState::Normal) {
        auto id = model_->add_window(r);
        if (state != ShowState::Normal) model_->set_window_state(id, state);
        return id;
    }
    Rect rect_of(NativeWindow w) { return *model_->window_rect(w); }

    std::shared_ptr<DisplayModel> model_;
    std::shared_ptr<platform::Display> previous_;
    platform::MonitorId monitor_ = 0;
};

TEST_F(DpiTest, FitMovesBackInsideTheWorkArea) {
    auto w = window({1500, 100, 2500, 800});
    EXPECT_TRUE(fit_window_to_work_area(w));
    EXPECT_EQ(rect_of(w), (Rect{920, 100, 1920, 800}));

    auto fits = window({100, 100, 1100, 800});
    int calls = model_->set_pos_calls();
    EXPECT_FALSE(fit_window_to_work_area(fits));
    EXPECT_EQ(model_->set_pos_calls(), calls);
    EXPECT_EQ(rect_of(fits), (Rect{100, 100, 1100, 800}));

    auto huge = window({100, 50, 2600, 1250});
    EXPECT_TRUE(fit_window_to_work_area(huge));
    EXPECT_EQ(rect_of(huge), (Rect{0, 0, 1920, 1040}));

    auto left_out = window({-300, -20, 500, 500});
    EXPECT_TRUE(fit_window_to_work_area(left_out));
    EXPECT_EQ(rect_of(left_out), (Rect{0, 0, 800, 520}));
}

TEST_F(DpiTest, FitLeavesMinimisedMaximisedAndMissingWindowsAlone) {
    auto minimised = window({1500, 100, 2500, 800}, ShowState::Minimized);
    auto maximised = window({1500, 100, 2500, 800}, ShowState::Maximized);
    int calls = model_->set_pos_calls();
    EXPECT_FALSE(fit_window_to_work_area(minimised));
    EXPECT_FALSE(fit_window_to_work_area(maximised));
    EXPECT_FALSE(fit_window_to_work_area(0));
    EXPECT_FALSE(fit_window_to_work_area(9999));
    auto unreadable = window({1500, 100, 2500, 800});
    model_->set_window_rect_unreadable(unreadable, true);
    EXPECT_FALSE(fit_window_to_work_area(unreadable));
    EXPECT_EQ(model_->set_pos_calls(), calls);
}

TEST_F(DpiTest, ScalesFallBackStepByStep) {
    model_->set_monitor_dpi(monitor_, 144);
    model_->set_screen_dpi(120);
    auto w = window({0, 0, 800, 600});
    DisplayModel::Window high;
    high.rect = {0, 0, 800, 600};
    high.dpi = 192;
    auto own_dpi = model_->add_window(high);

    EXPECT_FLOAT_EQ(dpi_scale_for_monitor(monitor_), 1.5f);
    EXPECT_FLOAT_EQ(dpi_scale_for_window(own_dpi), 2.0f);
    EXPECT_FLOAT_EQ(dpi_scale_for_window(0), 1.25f);   // null window: the screen's
    EXPECT_FLOAT_EQ(dpi_scale_for_monitor(0), 1.25f);  // null monitor: the screen's

    model_->set_has_dpi_for_window(false);  // falls back to its monitor
    EXPECT_FLOAT_EQ(dpi_scale_for_window(own_dpi), 1.5f);
    EXPECT_FLOAT_EQ(dpi_scale_for_window(w), 1.5f);

    model_->set_has_dpi_for_monitor(false);  // and then to the screen
    EXPECT_FLOAT_EQ(dpi_scale_for_window(w), 1.25f);
    EXPECT_FLOAT_EQ(dpi_scale_for_monitor(monitor_), 1.25f);

    model_->set_screen_dpi(0);  // and finally to 1.0
    EXPECT_FLOAT_EQ(dpi_scale_for_window(w), 1.0f);
    EXPECT_FLOAT_EQ(dpi_scale_for_window(0), 1.0f);
    EXPECT_FLOAT_EQ(dpi_scale_for_monitor(monitor_), 1.0f);
}

TEST_F(DpiTest, AwarenessModes) {
    EXPECT_STREQ(enable_per_monitor_dpi(), "per-monitor-v2 (runtime)");
    model_->set_awareness_context_v2_result(platform::AwarenessResult::AccessDenied);
    EXPECT_STREQ(enable_per_monitor_dpi(), "per-monitor-v2 (manifest)");
    model_->set_awareness_context_v2_result(platform::AwarenessResult::Failed);
    EXPECT_STREQ(enable_per_monitor_dpi(), "per-monitor (shcore)");
    model_->set_has_awareness_context_v2(false);
    model_->set_awareness_per_monitor_result(false);
    EXPECT_STREQ(enable_per_monitor_dpi(), "system-dpi (legado)");
    model_->set_has_awareness_per_monitor(false);
    EXPECT_STREQ(enable_per_monitor_dpi(), "system-dpi (legado)");
    EXPECT_EQ(model_->awareness(), "system");
}

TEST_F(DpiTest, WorkAreaFallbacks) {
    auto second = model_->add_monitor({1920, 0, 3840, 1080}, {1920, 30, 3840, 1080});
    EXPECT_EQ(work_area_for_monitor(second), (Rect{1920, 30, 3840, 1080}));
    EXPECT_EQ(work_area_for_monitor(0), (Rect{0, 0, 1920, 1040}));
    model_->set_monitor_unreadable(second, true);
    EXPECT_EQ(work_area_for_monitor(second), (Rect{0, 0, 1920, 1040}));
    model_->set_system_work_area_unreadable(true);
    EXPECT_EQ(work_area_for_monitor(second), (Rect{0, 0, 1920, 1080}));
}

TEST_F(DpiTest, HitTestOfAFramelessWindow) {
    model_->set_monitor_dpi(monitor_, 144);  // scale 1.5
    auto w = window({100, 100, 900, 700});   // client 800 x 600
    auto at = [&](int x, int y, int caption) {
        return frameless_hit_test(w, make_point_param(100 + x, 100 + y), 6, 4, 12, caption);
    };
    // edge 6 -> 9, top 4 -> 6, corner 12 -> 18, caption 40 -> 60
    EXPECT_EQ(at(5, 3, 40), HitTest::TopLeft);
    EXPECT_EQ(at(3, 17, 40), HitTest::TopLeft);
    EXPECT_EQ(at(790, 5, 40), HitTest::TopRight);
    EXPECT_EQ(at(3, 590, 40), HitTest::BottomLeft);
    EXPECT_EQ(at(799, 599, 40), HitTest::BottomRight);
    EXPECT_EQ(at(400, 5, 40), HitTest::Top);
    EXPECT_EQ(at(400, 6, 40), HitTest::Caption);
    EXPECT_EQ(at(400, 595, 40), HitTest::Bottom);
    EXPECT_EQ(at(8, 300, 40), HitTest::Left);
    EXPECT_EQ(at(9, 300, 40), HitTest::Client);
    EXPECT_EQ(at(791, 300, 40), HitTest::Right);
    EXPECT_EQ(at(400, 59, 40), HitTest::Caption);
    EXPECT_EQ(at(400, 60, 40), HitTest::Client);
    EXPECT_EQ(at(400, 30, 0), HitTest::Client);  // no caption band
    EXPECT_EQ(frameless_hit_test(12345, make_point_param(1, 1), 6, 4, 12, 40), HitTest::Nowhere);
}

TEST_F(DpiTest, HitTestPointIsSigned) {
    model_->add_monitor({-1920, 0, 0, 1080}, {-1920, 0, 0, 1080});
    auto w = window({-1000, 200, -200, 800});
    EXPECT_EQ(frameless_hit_test(w, make_point_param(-600, 500), 6, 4, 12, 40), HitTest::Client);
    EXPECT_EQ(frameless_hit_test(w, make_point_param(-1000, 200), 6, 4, 12, 40), HitTest::TopLeft);
}

TEST_F(DpiTest, ChildRectIsInsetByTheScaledBorder) {
    model_->set_monitor_dpi(monitor_, 144);
    auto w = window({100, 100, 900, 700});
    EXPECT_EQ(frameless_child_rect(w, 4), (Rect{6, 6, 794, 594}));
    EXPECT_EQ(frameless_child_rect(w, 5), (Rect{8, 8, 792, 592}));  // 7.5 rounds away from zero
    EXPECT_EQ(frameless_child_rect(w, 0), (Rect{0, 0, 800, 600}));
    EXPECT_EQ(frameless_child_rect(w, 200), (Rect{0, 0, 800, 600}));  // 300 would leave nothing
    EXPECT_EQ(frameless_child_rect(0, 4), Rect{});
    model_->set_window_state(w, ShowState::Maximized);
    EXPECT_EQ(frameless_child_rect(w, 4), (Rect{0, 0, 1920, 1040}));
}

TEST_F(DpiTest, FullscreenRemembersThePlacement) {
    auto w = window({100, 100, 900, 700});
    EXPECT_FALSE(set_window_fullscreen(w, false));
    EXPECT_TRUE(set_window_fullscreen(w, true));
    EXPECT_TRUE(window_is_fullscreen(w));
    EXPECT_EQ(rect_of(w), (Rect{0, 0, 1920, 1080}));  // the whole monitor, panel included
    EXPECT_FALSE(set_window_fullscreen(w, true));
    EXPECT_EQ(detail::fullscreen_saved()[w].rect, (Rect{100, 100, 900, 700}));
    EXPECT_TRUE(set_window_fullscreen(w, false));
    EXPECT_FALSE(window_is_fullscreen(w));
    EXPECT_EQ(rect_of(w), (Rect{100, 100, 900, 700}));
    EXPECT_EQ(model_->show_state(w), ShowState::Normal);

    auto maximised = window({200, 200, 1000, 800}, ShowState::Maximized);
    EXPECT_TRUE(set_window_fullscreen(maximised, true));
    EXPECT_EQ(model_->show_state(maximised), ShowState::Normal);
    EXPECT_EQ(rect_of(maximised), (Rect{0, 0, 1920, 1080}));
    EXPECT_TRUE(set_window_fullscreen(maximised, false));
    EXPECT_EQ(model_->show_state(maximised), ShowState::Maximized);
    EXPECT_EQ(model_->normal_rect(maximised), (Rect{200, 200, 1000, 800}));

    auto minimised = window({300, 300, 700, 600}, ShowState::Minimized);
    EXPECT_TRUE(set_window_fullscreen(minimised, true));
    EXPECT_EQ(detail::fullscreen_saved()[minimised].rect, (Rect{300, 300, 700, 600}));

    auto unreadable = window({0, 0, 10, 10});
    model_->set_window_placement_unreadable(unreadable, true);
    model_->set_window_rect_unreadable(unreadable, true);
    EXPECT_FALSE(set_window_fullscreen(unreadable, true));
    EXPECT_FALSE(set_window_fullscreen(0, true));
    EXPECT_FALSE(set_window_fullscreen(4242, true));
    EXPECT_FALSE(window_is_fullscreen(0));
}

TEST_F(DpiTest, SavedPlacementOnScreen) {
    EXPECT_FALSE(window_state_on_screen(WindowState{1800, 100, 150, 100, false, 1.0f}));  // 120 of 150 wide
    EXPECT_TRUE(window_state_on_screen(WindowState{100, 100, 150, 100, false, 1.0f}));
    EXPECT_TRUE(window_state_on_screen(WindowState{1750, 950, 2000, 1000, false, 1.0f}));   // 170 x 90
    EXPECT_FALSE(window_state_on_screen(WindowState{1761, 950, 2000, 1000, false, 1.0f}));  // 159 x 90
    EXPECT_FALSE(window_state_on_screen(WindowState{5000, 5000, 800, 600, false, 1.0f}));
    // Values an edited config.json can hold: no overflow, no empty rectangle counted.
    EXPECT_FALSE(window_state_on_screen(WindowState{2147483000, 100, 100000, 500, false, 1.0f}));
    EXPECT_TRUE(window_state_on_screen(WindowState{-2147483000, 100, 2147483647, 500, false, 1.0f}));
    EXPECT_FALSE(window_state_on_screen(WindowState{100, 100, 0, 0, false, 1.0f}));
    EXPECT_FALSE(window_state_on_screen(WindowState{5000, 5000, -10, -10, false, 1.0f}));
    model_->set_monitor_unreadable(monitor_, true);
    EXPECT_FALSE(window_state_on_screen(WindowState{100, 100, 150, 100, false, 1.0f}));
}

TEST_F(DpiTest, TrackNormalRect) {
    auto w = window({10, 20, 410, 320});
    Rect r{1, 2, 3, 4};
    track_normal_rect(w, r);
    EXPECT_EQ(r, (Rect{10, 20, 410, 320}));
    auto maximised = window({10, 20, 410, 320}, ShowState::Maximized);
    Rect kept{1, 2, 3, 4};
    track_normal_rect(maximised, kept);
    track_normal_rect(0, kept);
    auto empty = window({50, 50, 50, 50});
    track_normal_rect(empty, kept);
    EXPECT_EQ(kept, (Rect{1, 2, 3, 4}));
}

}  // namespace
}  // namespace yonu
