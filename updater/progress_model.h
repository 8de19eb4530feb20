#pragma once
// What the progress window shows and decides, kept apart from the toolkit:
// the view feeds it the engine's reports and the user's clicks (on the UI
// thread) and draws what it says; the decisions it returns (start the
// desktop program, close the window) are carried out by the view.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace yonu {

// "5 B", "1.5 KB", "1.0 MB", ... "3072.0 GB" (always "." as decimal point).
std::wstring FormatBytes(std::uint64_t bytes);

// Percent of the manifest bytes done (0 when the total is 0).
int ProgressPercent(std::uint64_t done, std::uint64_t total);

class ProgressModel {
public:
    enum State { Progress = 0, Working = 1, Succeeded = 2, Failed = 3 };
    static constexpr std::chrono::milliseconds kCloseDelay{1500};
    // A download that brought nothing for this long may be given up: the
    // window's close then ends the run instead of being ignored.
    static constexpr std::chrono::seconds kStallLimit{20};

    struct Action {
        bool relaunch = false;  // start the desktop program now
        bool destroy = false;   // destroy the window (the loop ends)
        bool cancel = false;    // end the run (the window closes once it has)
    };

    explicit ProgressModel(std::shared_ptr<platform::Clock> clock);

    // The run begins: busy, "Iniciando atualização...".
    void Start();
    // A report of the engine; index < 0 announces a phase.
    void OnProgress(std::int32_t index, std::int32_t count, std::uint64_t done, std::uint64_t total,
                    std::wstring const& text);
    Action OnFinished(bool success, std::wstring const& error);
    // Called often by the view; closes the window once the delay after a
    // success has passed.
    Action OnTick();
    // The "Fechar" button.
    Action OnButton();
    // The title bar's close box (or a close the model asked for itself).
    // While the update runs it is ignored, unless a download has stalled:
    // then the run is cancelled and the window closes when it has ended.
    Action OnCloseRequest();
    // Whether a download under way has brought nothing for kStallLimit.
    bool stalled() const;

    State state() const { return state_; }
    std::wstring const& status() const { return status_; }
    std::wstring const& detail() const { return detail_; }
    bool marquee() const { return state_ == Working; }
    int percent() const { return percent_; }
    bool buttonVisible() const { return state_ == Succeeded || state_ == Failed; }
    bool statusIsError() const { return state_ == Failed; }
    bool succeeded() const { return succeeded_; }
    int relaunchCount() const { return relaunches_; }

private:
    Action Relaunch(Action a);

    std::shared_ptr<platform::Clock> clock_;
    State state_ = Progress;
    std::wstring status_;
    std::wstring detail_;
    int percent_ = 0;
    bool succeeded_ = false;
    int relaunches_ = 0;
    std::optional<platform::Clock::SteadyTime> closeAt_;
    // When the bytes done last moved during a download (none outside one).
    std::optional<platform::Clock::SteadyTime> lastMove_;
    std::uint64_t lastDone_ = 0;
    bool cancelling_ = false;
};

}  // namespace yonu
