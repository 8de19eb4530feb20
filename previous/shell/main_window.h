#pragma once
// The earlier build's main window: one frameless host window of class
// "Yonu" holding one browser. The engine makes the browser on a
// later turn of the loop, so a page asked for in between (the client's
// ChampSelect right after start-up) is kept and opened once the browser
// exists: there is never a second host window.
//
// UI thread only.
#include <functional>
#include <string>

#include "previous/shell/app_state.h"

namespace yonu::previous {

// Where the page's messages go.
using MainWindowIpc = std::function<void(std::string const& name, std::string const& payload)>;

// The main window on `url`: made with its browser the first time; while it
// exists (its browser made or still being made) it is navigated and
// brought forward instead.
void open_main_window(PreviousApp& app, std::string const& url, MainWindowIpc ipc);

bool main_window_exists(PreviousApp const& app);
bool main_window_maximized(PreviousApp const& app);
// Restores it when minimised, shows it and raises it.
void show_main_window_front(PreviousApp const& app);

}  // namespace yonu::previous
