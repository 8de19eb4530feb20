#pragma once
// The shell's side of the remote control: creating and wiring the service
// at start-up, and the receiver of the share's viewer counts.
#include <nlohmann/json.hpp>

namespace yonu {

// The share-viewers receiver: on any thread, serialises the counts and
// hands them to the UI thread, where they become the last counts
// (`g_last_share_viewers`) and the "shareViewers" event of the overlay and
// the compact champ-select window.
void on_share_viewers(nlohmann::json const& counts);

// UI thread, start-up: creates `g_app.remote_control` with the API base,
// the League client link and the share-viewers receiver. Not started: the
// login token starts it.
void create_remote_control();

}  // namespace yonu
