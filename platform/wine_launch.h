#pragma once
// Starting a Windows program here: through Wine's loader, in a Wine prefix
// the caller chooses. No logging, no exceptions.
#include <string>

#include "platform/child_process.h"

namespace yonu::platform {

// Whether the file is a Windows program (its first bytes are the "MZ" of an
// executable image). Such a file needs no execute permission: Wine reads it.
bool is_windows_program(std::string const& path);

// Wine's loader as PATH finds it ("wine", else "wine64"), in PATH's absolute
// folders only; empty when Wine is not installed.
std::string find_wine();

// The Wine prefix that holds `unix_path` in its C: drive: the folder above
// the nearest "drive_c" among the path's folders (symbolic links followed)
// when that folder is laid out as a prefix ("dosdevices" or "system.reg"
// beside it); empty when the path lies in no prefix.
std::string wine_prefix_holding(std::string const& unix_path);

// Makes `options`, whose argv[0] is a Windows program, start that program
// through the loader `wine` in `prefix`: argv gains the loader in front,
// WINEPREFIX names the prefix (when one is given), and Wine's own diagnostics stay off unless
// our environment asks for them. A process that pkexec gave root's rights
// starts it as the user who ran pkexec (setpriv), in that user's prefix.
void run_through_wine(SpawnOptions& options, std::string const& wine, std::string const& prefix);

}  // namespace yonu::platform
