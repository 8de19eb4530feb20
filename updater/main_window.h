#pragma once
// The progress window "Yonu - Atualização" (GTK 3). It draws what its
// ProgressModel says; the engine's reports reach it through Post*(), which
// any thread may call: they queue the report and wake the UI thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "updater/progress_model.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo cairo_t;

namespace yonu {

class MainWindow {
public:
    static constexpr int kWidth = 460;
    static constexpr int kHeight = 220;
    static constexpr char kWindowClass[] = "YonuUpdaterWindow";
    static constexpr char kTitle[] = "Yonu - Atualização";

    // `closeAction` starts the desktop program (run for the model's relaunch decisions).
    MainWindow(std::shared_ptr<platform::Clock> clock, std::function<void()> closeAction);
    ~MainWindow();
    MainWindow(MainWindow const&) = delete;
    MainWindow& operator=(MainWindow const&) = delete;

    // Starts the toolkit (once per process) and builds the window; false
    // when there is no display or the window cannot be made.
    bool Create();
    void Show();
    // Runs the loop until the window is destroyed.
    void RunLoop();

    // Any thread.
    void PostProgress(std::int32_t index, std::int32_t count, std::uint64_t done, std::uint64_t total,
                      std::wstring const& text);
    void PostFinished(bool success, std::wstring const& error);

    // Ends the run (the engine's Cancel); set before the loop runs.
    void SetCancelAction(std::function<void()> cancel) { cancelAction_ = std::move(cancel); }

    // UI thread: what the user can do.
    void PressButton();
    void RequestClose();

    ProgressModel const& model() const { return model_; }
    GtkWidget* window() const { return window_; }
    bool destroyed() const { return destroyed_; }

private:
    struct Event {
        bool finished = false;
        bool success = false;
        std::int32_t index = 0, count = 0;
        std::uint64_t done = 0, total = 0;
        std::wstring text;
    };

    void Post(Event e);
    void Drain();
    void Apply(ProgressModel::Action a);
    void Layout();
    void Render();
    bool Tick();
    void Paint(cairo_t* cr);

    static int OnIdle(void* self);
    static int OnTimer(void* self);
    static int OnDraw(GtkWidget*, cairo_t* cr, void* self);
    static int OnDelete(GtkWidget*, void*, void* self);
    static void OnDestroy(GtkWidget*, void* self);
    static void OnClicked(GtkWidget*, void* self);

    ProgressModel model_;
    std::function<void()> closeAction_;
    std::function<void()> cancelAction_;
    GtkWidget* window_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* detail_ = nullptr;
    GtkWidget* bar_ = nullptr;
    GtkWidget* button_ = nullptr;
    unsigned timer_ = 0;
    bool destroyed_ = false;

    std::mutex mutex_;
    std::deque<Event> events_;
    unsigned idle_ = 0;
};

}  // namespace yonu
