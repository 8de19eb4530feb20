#pragma once
// The program's reaction to the League client's gameflow: the League client
// link calls on_gameflow_change on its polling thread for every change of
// phase; the handler copies what it needs and walks the match on the UI
// thread: the Riot ID, remote control and the reporter operations, the
// match-found toast, champ select, the start of the in-game pipeline once
// per game, the end of the game once per game and the tray tooltip.
//
// UI thread, except on_gameflow_change (the link's polling thread) and the
// LP lookup (whichever thread the coaching service calls it on).
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/coaching/coaching_service.h"
#include "desktop/league/lcu_service.h"

namespace yonu {

// What crosses from the polling thread to the UI thread: copies.
struct GameflowNotification {
    GameflowPhase phase = GameflowPhase::None;
    nlohmann::json document;
    std::string summoner_name;
};

// Polling thread: nothing while logged out; else posts the notification.
void on_gameflow_change(GameflowPhase phase, nlohmann::json const& document);
// UI thread: the body, in its fixed order.
void handle_gameflow_notification(GameflowNotification const& n);
// Steps of the body (InProgress/Reconnect; WaitingForStats/EndOfGame).
void on_game_start(nlohmann::json const& document);
void on_end_of_game(nlohmann::json const& document, GameflowPhase old_phase);

// The ids of a "gameData" object; a value of another JSON type counts as
// absent (game id 0, platform id empty, queue id 0).
struct GameDataIds {
    std::int64_t game_id = 0;
    std::string platform_id;
    int queue_id = 0;
};
GameDataIds read_game_data(nlohmann::json const& game_data);
// "<platform>_<game id>", empty unless the game id is above 0 and the
// platform id is not empty.
std::string make_match_id(std::string const& platform_id, std::int64_t game_id);
// The coaching service's role words: "JNG" -> "JUNGLE", "SUP" -> "SUPPORT".
std::string coaching_role(std::string const& lane);

// The ranked standing for post-game coaching, read through `lcu` (kept
// alive by the lookup); false without a link or when not ranked.
CoachingService::RankedLookup make_lp_lookup(std::shared_ptr<LcuService> lcu);

// Start-up: fills the shell's hand-over entries of the match road that this
// side owns (phase callback, champ-select poller, F8) and routes hotkey id 1
// to the coach bookmark.
void wire_match_road();

}  // namespace yonu
