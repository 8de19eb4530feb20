#pragma once
// The in-game pipeline: the live-event callback that starts the match
// recording once the game has really loaded, the pre-game ranked snapshot
// for the coach, the in-game overlay with its voice-activity feed, and the
// one-shot stop of the whole pipeline when a game ends abnormally.
//
// Threads: the live-event callback runs on the live game poller's thread and
// starts the recording and key capture there; the voice-activity callback
// runs on the monitor's thread; both only post window work to the UI thread.
// `show_game_overlay` and `stop_in_game_pipeline` are UI thread only. The
// ranked snapshot runs on a counted shell task that holds its own
// references to both services.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "desktop/league/live_game.h"

namespace yonu {

class CoachingService;
class InputCapture;
class LcuService;

// Set when a recording start was attempted for the current game; the phase
// handler clears it at each game start, a failed attempt clears it again.
extern std::atomic<bool> recording_started;

// Whether a recording start (which can take the engine's whole launch) is
// still running on its worker. Any thread.
bool recording_start_in_flight();

// The live-event callback handed to LiveGameService::start(0, ...), made
// once per game start (it clears `recording_started`); `record_this_game`
// is the phase handler's decision for this game.
LiveGameService::EventCallback make_live_event_callback(bool record_this_game);

// The pre-game ranked standings handed to the coach: one read per ranked
// queue type. Any thread; the caller keeps both services alive.
void pre_game_ranked_snapshot(std::shared_ptr<CoachingService> const& coaching, std::shared_ptr<LcuService> const& lcu);

// Shows the overlay on the game (unless the assistant switched it off), sends
// it the last share-viewer counts and the assistant settings, and starts the
// voice-activity monitor. UI thread.
void show_game_overlay();
// As show_game_overlay, then `after_shown` on the UI thread once the overlay
// was shown (or at once when the overlay is off).
void show_game_overlay_then(std::function<void()> after_shown);

// The voice-activity callback with the switches fixed at the monitor's start.
std::function<void(bool me, bool allies)> make_voice_activity_callback(bool mic_on, bool voice_on);

// Ends the pipeline once (of several calls only the first acts): finishes
// the recording and stops the in-game services. UI thread.
void stop_in_game_pipeline(std::string const& reason);

// Fills the match road's entries for the pipeline (its stop, the overlay,
// the live-event callback, the ranked snapshot) and the recording finish.
// Start-up, before any service exists.
void wire_in_game_pipeline();

// Key capture as the program holds it (created on the first recording
// start, from the live game poller's thread): any thread.
std::shared_ptr<InputCapture> current_input_capture();

// The overlay URL's "&hud=" value: the scale with three decimals, whatever
// the locale.
std::string overlay_url(std::string const& position, bool hud_found, double hud_scale);

}  // namespace yonu
