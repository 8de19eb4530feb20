// The area of a host window (host_window_gtk.cpp) that the engine's view
// goes into when it is made inside a window of this same process: the view
// becomes an ordinary child widget of the area (a GtkBin), so it paints,
// resizes and takes the focus with the window. A plug in a socket of the same
// process never paints; a foreign X window still takes a plug.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>

namespace yonu::platform {

// The area of the window of this process whose X window is `xid`, or null
// when `xid` is no host window of this process.
GtkWidget* embed_area_of(std::uint64_t xid);

}  // namespace yonu::platform
