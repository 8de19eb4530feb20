// The progress window under Xvfb, driven through a whole run against the
// fake update origin; the close delay runs on a fake clock.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "update_origin/fake_update_origin.h"
#include "updater/main_window.h"
#include "updater/updater_app.h"
#include "updater/updater_log.h"
#include "updater/wide_text.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
using peers::FakeUpdateOrigin;

// Runs `step` on the UI thread every 10 ms while the window's loop runs.
struct Driver {
    std::function<void()> step;
    unsigned id = 0;
    explicit Driver(std::function<void()> s) : step(std::move(s)) {
        id = g_timeout_add(
            10,
            [](void* self) -> int {
                static_cast<Driver*>(self)->step();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    ~Driver() { g_source_remove(id); }
};

// RGB of a pixel of an ARGB32 surface (opaque there).
// Runs `step` after each frame the window paints (layout and styles are
// settled then, so drawing it off screen shows what the screen shows).
struct AfterPaint {
    std::function<void()> step;
    GdkFrameClock* clock = nullptr;
    gulong id = 0;
    AfterPaint(GtkWidget* window, std::function<void()> s) : step(std::move(s)) {
        clock = GDK_FRAME_CLOCK(g_object_ref(gtk_widget_get_frame_clock(window)));
        id = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](AfterPaint* self) { self->step(); }), this);
    }
    ~AfterPaint() {
        if (g_signal_handler_is_connected(clock, id)) g_signal_handler_disconnect(clock, id);
        g_object_unref(clock);
    }
};

unsigned pixel(cairo_surface_t* s, int x, int y) {
    unsigned char const* row =
        cairo_image_surface_get_data(s) + static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(s);
    return reinterpret_cast<std::uint32_t const*>(row)[x] & 0xFFFFFF;
}

struct UpdaterWindow : ::testing::Test {
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    FakeUpdateOrigin origin;
    fs::path root;
    int relaunches = 0;
    std::unique_ptr<Driver> driver;
    std::unique_ptr<AfterPaint> painted;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is unset)";
        root = fs::temp_directory_path() / ("yonu-updater-window-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        std::ofstream(root / "manifest.json") << "{}";  // an install folder holds a release
        Logger::Instance().Open((root / "yonu_updater.log").string());
        origin.set_release("2.0.0", 2);
        origin.add_file("a.txt", "a v2");
        ASSERT_TRUE(origin.start());
    }
    void TearDown() override {
        driver.reset();
        painted.reset();
        Logger::Instance().Close();
        if (!root.empty()) fs::remove_all(root);
    }

    AppOptions Options() {
        AppOptions o;
        o.system = RealUpdaterSystem();
        o.system.clock = clock;
        o.system.origin = origin.origin();
        o.system.caFile = origin.ca_file();
        o.system.isElevated = [] { return false; };
        o.system.installedProgramRunning = [](std::string const&, std::string const&) { return false; };
        o.system.fileInUse = [](std::string const&) { return false; };
        o.relaunch = [this](std::wstring const& folder, bool windowVariant) {
            ++relaunches;
            EXPECT_TRUE(windowVariant);
            EXPECT_EQ(WideToUtf8(folder), root.string());
        };
        return o;
    }

    Args RunArgs() {
        Args a;
        a.installPath = Utf8ToWide(root.string());
        return a;
    }
};

// The window drawn off screen (other windows on the shared display cannot cover it).
cairo_surface_t* draw_window(MainWindow& w) {
    cairo_surface_t* shot = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, MainWindow::kWidth, MainWindow::kHeight);
    cairo_t* cr = cairo_create(shot);
    gtk_widget_draw(w.window(), cr);
    cairo_destroy(cr);
    cairo_surface_flush(shot);
    return shot;
}

TEST_F(UpdaterWindow, ASuccessfulRunStartsYonuOnceAndClosesItselfAfterTheDelay) {
    AppOptions o = Options();
    bool looked = false;
    int ticksAfterLook = 0;
    bool closedEarly = false;
    o.onWindowShown = [&](MainWindow& w) {
        // The title bar's close box does nothing while the update runs.
        w.RequestClose();
        EXPECT_FALSE(w.destroyed());
        painted = std::make_unique<AfterPaint>(w.window(), [&] {
            if (looked || w.destroyed() || w.model().state() != ProgressModel::Succeeded) return;
            looked = true;
            EXPECT_EQ(w.model().status(), L"Atualização concluída!");
            EXPECT_EQ(w.model().detail(), L"Iniciando o Yonu...");
            cairo_surface_t* shot = draw_window(w);
            cairo_surface_write_to_png(shot, "updater_window_success.png");
            EXPECT_EQ(pixel(shot, 5, 5), 0x1E1E2Au);      // header band
            EXPECT_EQ(pixel(shot, 5, 55), 0x7C5CFFu);     // accent line
            EXPECT_EQ(pixel(shot, 5, 200), 0x14141Cu);    // background
            EXPECT_EQ(pixel(shot, 230, 136), 0x7C5CFFu);  // the full bar
            cairo_surface_destroy(shot);
            clock->advance(std::chrono::milliseconds(1499));
        });
        driver = std::make_unique<Driver>([&] {
            if (!looked || w.destroyed()) return;
            if (++ticksAfterLook == 5) {
                closedEarly = w.destroyed();
                clock->advance(std::chrono::milliseconds(1));
            }
        });
    };
    EXPECT_EQ(RunInteractive(RunArgs(), o), 0);
    EXPECT_TRUE(looked);
    EXPECT_FALSE(closedEarly);
    EXPECT_GE(ticksAfterLook, 5);
    EXPECT_EQ(relaunches, 1);
    std::ifstream in(root / "a.txt");
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "a v2");
}

TEST_F(UpdaterWindow, FecharJustAfterASuccessDoesNotStartYonuTwice) {
    AppOptions o = Options();
    o.onWindowShown = [&](MainWindow& w) {
        driver = std::make_unique<Driver>([&] {
            if (!w.destroyed() && w.model().state() == ProgressModel::Succeeded) w.PressButton();
        });
    };
    EXPECT_EQ(RunInteractive(RunArgs(), o), 0);
    EXPECT_EQ(relaunches, 1);
}

TEST_F(UpdaterWindow, AFailureStaysOnScreenInRedUntilTheUserCloses) {
    origin.set_manifest_status(404);
    for (bool const viaButton : {false, true}) {
        relaunches = 0;
        AppOptions o = Options();
        bool looked = false;
        int ticksAfterLook = 0;
        o.onWindowShown = [&](MainWindow& w) {
            painted = std::make_unique<AfterPaint>(w.window(), [&] {
                if (looked || w.destroyed() || w.model().state() != ProgressModel::Failed) return;
                looked = true;
                EXPECT_EQ(w.model().status(), L"Falha na atualização");
                EXPECT_EQ(w.model().detail(), L"Falha ao baixar manifest: ");
                cairo_surface_t* shot = draw_window(w);
                cairo_surface_write_to_png(shot, "updater_window_failure.png");
                int red = 0;  // the status line is drawn in red
                for (int y = 72; y < 94; ++y)
                    for (int x = 20; x < 440; ++x) red += pixel(shot, x, y) == 0xEF4444u;
                EXPECT_GT(red, 20);
                cairo_surface_destroy(shot);
                clock->advance(std::chrono::seconds(30));
            });
            driver = std::make_unique<Driver>([&, viaButton] {
                if (!looked || w.destroyed()) return;
                if (++ticksAfterLook == 5) {
                    EXPECT_FALSE(w.destroyed());  // a failed window does not close by itself
                    if (viaButton)
                        w.PressButton();
                    else
                        w.RequestClose();
                }
            });
        };
        EXPECT_EQ(RunInteractive(RunArgs(), o), 1);
        EXPECT_TRUE(looked);
        EXPECT_EQ(relaunches, viaButton ? 1 : 0);
        driver.reset();
        painted.reset();
    }
}

// A download that stalls does not hold the window open: closing it is
// refused while bytes move, and once nothing has come for the stall limit it
// ends the run, which leaves the install as it was and starts nothing.
TEST_F(UpdaterWindow, AStalledDownloadEndsWhenTheWindowIsClosed) {
    using namespace std::chrono_literals;
    origin.add_file("a.txt", std::string(50000, 'a'), peers::OriginFileOptions::faulty(peers::OriginFault::held));
    AppOptions o = Options();
    bool refusedWhileMoving = false;
    bool cancelled = false;
    bool gaveUp = false;
    std::optional<std::chrono::steady_clock::time_point> downloading;
    o.onWindowShown = [&](MainWindow& w) {
        driver = std::make_unique<Driver>([&] {
            if (w.destroyed() || cancelled) return;
            if (gaveUp) {
                // The run ends (the held body is cut): close what it left.
                clock->advance(2s);
                if (w.model().state() == ProgressModel::Failed) w.RequestClose();
                return;
            }
            if (w.model().state() != ProgressModel::Progress || w.model().percent() == 0) return;
            if (!downloading) {
                downloading = std::chrono::steady_clock::now();
                w.RequestClose();
                refusedWhileMoving = !w.destroyed() && w.model().status() != L"Cancelando...";
                return;
            }
            if (std::chrono::steady_clock::now() - *downloading > 20s) {
                gaveUp = true;  // the close never took: let the run end
                origin.release_held();
                return;
            }
            clock->advance(ProgressModel::kStallLimit);
            w.RequestClose();
            cancelled = w.model().status() == L"Cancelando...";
        });
    };
    EXPECT_EQ(RunInteractive(RunArgs(), o), 1);
    EXPECT_TRUE(refusedWhileMoving);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(gaveUp);
    EXPECT_EQ(relaunches, 0);
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    for (auto const& e : fs::directory_iterator(root)) EXPECT_NE(e.path().extension(), ".new") << e.path();
}

}  // namespace
}  // namespace yonu
