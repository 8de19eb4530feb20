#pragma once
// Champ select, followed once a second on a thread of the shell: the
// session becomes the champ-select model (kept in `last_champ_select`), new
// locks are told to the coaching service, the compact window is shown and
// fed the raw session, champ-select coaching starts, spectating is noticed
// and the player's own ban is reported to the service once.
//
// start/stop: UI thread. The tick runs on the poller's thread and hands
// window, Riot ID and coaching-mode work to the UI thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/league/champ_select_converter.h"
#include "platform/clock.h"

namespace yonu {

class CoachingService;

void start_champ_select_polling();
void stop_champ_select_polling();

// The clock of the poller's waits (10 steps of 100 ms; 1 s after a
// spectating tick). Tests give a fake one; returns the previous one.
std::shared_ptr<platform::Clock> set_champ_select_poller_clock(std::shared_ptr<platform::Clock> clock);

// One tick (poller thread); true when the player only spectates. `counter`
// counts the ticks that found the League client connected.
bool champ_select_tick(int& counter);

// The own-ban scan (poller thread): the last completed ban of the local
// player's cell with a game id above 0 is posted once for the report.
void registrar_meu_ban(nlohmann::json const& session, int queue_id);
// The report's worker body: POST to the API base's "/champ-select/meu-ban".
void send_own_ban(std::string const& token, int champion_id, std::int64_t game_id, int queue_id);

// "CHAMP_SELECT_PICK" (and "CHAMP_SELECT_ALLY_PROFILE") for each champion
// of one side locked since the previous snapshot.
std::vector<nlohmann::json> pick_triggers(std::vector<ChampSelectPick> const& previous,
                                          std::vector<ChampSelectPick> const& current, bool own_side,
                                          ChampSelectDto const& snapshot);

}  // namespace yonu
