#pragma once
// F8 during a match marks the moment for the coach: the press beeps and a
// worker reports it to the service. The hotkey is registered at the start
// of each game and given back at its end.
//
// UI thread, except the worker (its own thread, on the copies it was given).
#include <string>

#include "desktop/core/http_client.h"

namespace yonu {

inline constexpr int kBookmarkHotkeyId = 1;

// Registers F8 as hotkey id 1 when it is not registered yet and the UI-task
// dispatcher exists; a refusal is logged and the game goes on without it.
void register_bookmark_hotkey();
// Gives F8 back when it is registered.
void unregister_bookmark_hotkey();
bool bookmark_hotkey_registered();

// Hotkey id 1: nothing but a debugger line while logged out; else a beep and
// a detached worker with a copy of the token.
void fire_coach_bookmark();
// The worker's body: POST {"source":"desktop"} to the API base's
// "/coaching/bookmark" with the token as bearer, then a debugger line.
void send_coach_bookmark(std::string const& token);

// Whether a request with the account's bearer may go to the API base: only
// over https (certificate checks stay on), so the token never travels in
// the clear.
bool api_base_takes_bearer(std::string const& api_base);

}  // namespace yonu
