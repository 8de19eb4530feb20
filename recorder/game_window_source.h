#pragma once
// Our libobs source for the game-window capture (see game_window_source.cpp).

namespace yonu::rec {

inline constexpr const char* kGameWindowSourceId = "yonu_game_window_capture";

// Registers the source type; after the plug-ins are loaded (it uses
// xshm_input).
void register_game_window_source();

}  // namespace yonu::rec
