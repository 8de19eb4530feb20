#pragma once
// Top-level windows of the X display, found the way the engine finds the
// game: by title (and class, when given).

#include <optional>
#include <string>

#include "recorder/engine_host.h"

typedef struct _XDisplay Display;

namespace yonu::rec {

// One window, when it carries that title (and class); none when it does not
// or no longer exists.
std::optional<WindowInfo> describe_x11_window(Display* display, unsigned long window, const std::string& title,
                                              const std::string& window_class);
std::optional<WindowInfo> find_x11_window(Display* display, const std::string& title, const std::string& window_class);
Size x11_screen_size(Display* display);

}  // namespace yonu::rec
