#pragma once
// The agent's "spec" command around the spectator launch of the shell
// (spectate.h): the game's replay interface switched on in its settings, the
// launch with a known or asked-for League folder, and the synchronized
// start, a thread that waits for the match to load, rewinds it to 0:00 and
// leaves it paused for a group start or running.
#include <string>

#include <nlohmann/json.hpp>

namespace yonu {

// Makes "<League>/Config/game.cfg" switch the replay interface on (the line
// "EnableReplayApi=1" under "[General]"); logs the outcome.
void garantir_replay_api(std::wstring const& lol_folder);

// Advances the launch generation, sets `inicio` "carregando" with the group
// and starts the synchronized-start thread for it.
void preparar_inicio(std::string const& grupo);

// The "spec" command, UI thread.
void comando_spec(nlohmann::json const& comando);

}  // namespace yonu
