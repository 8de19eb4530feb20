#pragma once
// Where the shell hands over to the match road (the gameflow phase handler,
// champ-select polling, the in-game pipeline and the recording finish): the
// shell calls these at the points its start-up, login, watcher, handlers
// and shutdown name; the match road fills them in when it is wired at
// start-up. An empty entry is skipped.
//
// UI thread only (workers post to it first).
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/league/lcu_service.h"
#include "desktop/league/live_game.h"

namespace yonu {

class CoachingService;

struct MatchRoad {
    // The League client link's phase callback (its polling thread).
    std::function<void(GameflowPhase, nlohmann::json const&)> on_gameflow_change;
    std::function<void(std::string const& reason)> stop_in_game_pipeline;
    std::function<void()> start_champ_select_polling;
    std::function<void()> stop_champ_select_polling;
    // Unregisters the coach-bookmark hotkey when it is registered.
    std::function<void()> unregister_bookmark_hotkey;
    // Finishes a recording in the background (game data, reason, after an error).
    std::function<void(nlohmann::json const& game_data, std::string const& reason, bool after_error)>
        finish_recording_async;
    // Attaches the esports reporter to the running champ select.
    std::function<void()> wire_esports_reporter_match;
    // The in-game pipeline's pieces that the start of a game hands work to:
    // the overlay (it checks the assistant's switch itself), the live-event
    // callback for the live game poller (`record`: the recording decision;
    // a fresh callback per game, its recording-start latch clear) and the
    // pre-game ranked-snapshot worker's body (it runs detached).
    std::function<void()> show_game_overlay;
    std::function<LiveGameService::EventCallback(bool record)> make_live_event_callback;
    std::function<void(std::shared_ptr<CoachingService> coaching, std::shared_ptr<LcuService> lcu)>
        pre_game_ranked_snapshot;
};

extern MatchRoad g_match_road;

}  // namespace yonu
