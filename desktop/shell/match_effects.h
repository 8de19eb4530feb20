#pragma once
// What the road of a match does to the windows beyond the application
// state: the match-found toast, the compact champ-select window, the main
// browser's page, the tray tooltip, the overlay and the page events. The
// phase handler and the champ-select poller reach them only through here,
// so tests record them and the program plugs in the real ones.
//
// UI thread only.
#include <functional>
#include <string>

namespace yonu {

struct MatchEffects {
    std::function<void(std::string const& url)> show_match_found;
    std::function<void()> hide_match_found;
    std::function<void(std::string const& url)> show_compact_window;
    std::function<void()> hide_compact_window;
    // navigate_cef on the main browser.
    std::function<void(std::string const& url)> navigate;
    // The tray's tooltip (nothing without a tray).
    std::function<void(std::wstring const& text)> set_tooltip;
    std::function<void()> hide_overlay;
    // The main page (nothing without its client) and the compact window.
    std::function<void(std::string const& event, std::string const& payload)> send_main;
    std::function<void(std::string const& event, std::string const& payload)> send_compact;
};

// The browser host's windows, the tray and the main browser over `g_app`.
MatchEffects real_match_effects();
// The ones in use (the real ones until a test replaces them).
MatchEffects& match_effects();

}  // namespace yonu
