#pragma once
// The earlier build's tray menu: "Abrir yonu" brings the main window
// forward, or opens it on the home page when its browser is gone; "Status"
// shows the "Yonu - Status" box; "Sair" asks the main loop to end, after
// which the program shuts down.
//
// UI thread.
#include <functional>
#include <string>

#include "desktop/browser/tray.h"
#include "previous/shell/app_state.h"

namespace yonu::previous {

// The main window's operations the menu uses; the shell binds them.
struct TrayWindowOps {
    std::function<void()> show_front;                  // restore, show and raise it
    std::function<void(std::string const& url)> open;  // a new main window on `url`
};

// The status box's text for the program's state now.
std::string previous_status_text(PreviousApp const& app);

void on_previous_tray_menu(PreviousApp& app, TrayWindowOps const& window, TrayMenuId id);

}  // namespace yonu::previous
