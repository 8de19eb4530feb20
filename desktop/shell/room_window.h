#pragma once
// The tournament room window: while the player sits in a custom lobby, ask
// the service whether it is a tournament room and, when it is, open the
// compact champ-select window already in the lobby (its room mode), once
// per stay in the lobby.
//
// Threads: maybe_open_sala_window and the open task run on the UI thread.
// The check runs on a counted shell task (shutdown waits for it, with a
// bound), at most one at a time, on copies of the token and Riot ID and its
// own references to the League client link, so it never touches a freed
// service.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace yonu {

class LcuService;

// UI thread: starts a check unless logged out, the window was opened in this
// lobby or a check is in flight.
void maybe_open_sala_window();

// The check on the calling thread: the reason to open the window, or
// nothing (not a custom game, not a room, any failure). `lobby` is the
// roster sent to the service, asked only when the service is asked.
std::optional<std::string> run_room_check(std::string const& token, std::string const& riot_id,
                                          std::shared_ptr<LcuService> const& lcu,
                                          std::function<nlohmann::json()> const& lobby);

// UI thread, the open task: opens the window when the phase is still Lobby
// and it was not opened yet. `show` opens the compact window on the URL
// (empty: the browser host's compact champ-select window).
void open_sala_window(std::string const& reason, std::function<void(std::string const&)> const& show = {});

}  // namespace yonu
