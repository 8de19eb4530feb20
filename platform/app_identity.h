#pragma once
// How the desktop knows the program: the class of its main window (the
// installed menu entry's StartupWMClass names it, so the window is grouped
// with the entry and shown with its icon) and the name of its icon. The
// icons lie beside the programs in a folder laid out as the hicolor theme,
// which the installed copy also puts in the user's hicolor theme.
#include <string>

namespace yonu::platform {

inline constexpr char kAppWindowClass[] = "Yonu";
inline constexpr char kAppIconName[] = "gg.yonu.Yonu";

// The theme folder beside the running executable ("<its folder>/icons");
// empty when the executable's path cannot be read.
std::string app_icon_theme_folder();
// The icon at one of the sizes shipped (48, 128, 256) in that folder.
std::string app_icon_file(int size);

// Gives every window of the process made from now on the program's icon
// (the shipped sizes that can be read). GTK's windows only: defined with
// the browser engine, whose host windows call it. UI thread.
void set_default_window_icon();

}  // namespace yonu::platform
