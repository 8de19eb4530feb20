#pragma once
// The game's window on the user's desktop, found the one way every part of
// the program finds it (recorder engine, FFmpeg fallback, overlay, key
// capture, agent).
//
// The window is named the way the Windows capture plug-ins name one:
// "title:class:exe", with ":" inside a part written "#3A" and "#" written
// "#22". Under Wine (or Proton) the Windows class never reaches X: Wine sets
// the X class to the lower-case executable name ("league of legends.exe"),
// Proton to "steam_app_N". So the match goes, in this order:
//   1. a window whose title is exactly the title;
//   2. else a window whose X class (class or instance part), ignoring case,
//      equals the executable name or the Windows class;
//   3. else a window whose _NET_WM_PID names a process whose executable name,
//      ignoring case, is the executable name.
// Within one rule a mapped window beats an unmapped one, then the topmost.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.h"

namespace yonu::platform {

// The game client's window as the program names it.
inline constexpr char kGameWindowSpec[] = "League of Legends (TM) Client:RiotWindowClass:League of Legends.exe";

struct GameWindowSpec {
    std::string title;
    std::string window_class;
    std::string exe;
};

// Splits "title:class:exe" and decodes its parts; missing parts are empty.
GameWindowSpec parse_game_window_spec(std::string const& spec);

struct GameWindow {
    WindowId window = 0;
    Rect rect;               // the client area, screen coordinates
    std::uint32_t pid = 0;   // from _NET_WM_PID; 0 when the window names none
    bool minimized = false;  // iconified or hidden by the window manager
    bool unmapped = false;   // not viewable (also true while minimised)
};

// What the match reads of one top-level window.
struct WindowFacts {
    WindowId window = 0;
    std::string title;
    std::string instance;      // first part of WM_CLASS
    std::string window_class;  // second part of WM_CLASS
    std::uint32_t pid = 0;
    bool mapped = false;
};

// The index in `windows` (topmost first) of the game's window under the
// rules above; nullopt when none matches. `process_name` gives a process's
// executable name.
std::optional<std::size_t> pick_game_window(std::vector<WindowFacts> const& windows, GameWindowSpec const& spec,
                                            std::function<std::string(std::uint32_t)> const& process_name);

// The game's window on the desktop ($DISPLAY through a connection of its
// own, so any thread may ask); nullopt when there is none or no display.
std::optional<GameWindow> find_game_window(GameWindowSpec const& spec);
std::optional<GameWindow> find_game_window(std::string const& spec = kGameWindowSpec);

// The state of a window found before, read again (a few requests, no search);
// nullopt once it is gone. Always the desktop's, never a test lookup's.
std::optional<GameWindow> describe_game_window(WindowId window);
// The same for the window `found` was: also nullopt once its id names a
// window of another process (X reuses the ids of closed windows, and a
// window of another program must never pass for the game's).
std::optional<GameWindow> describe_game_window(GameWindow const& found);

// Tests replace the desktop's answer; an empty function restores it. The
// previous one is returned.
using GameWindowLookup = std::function<std::optional<GameWindow>(GameWindowSpec const&)>;
GameWindowLookup set_game_window_lookup(GameWindowLookup lookup);

}  // namespace yonu::platform
