#pragma once
// Windows paths of a program running under Wine, as Unix paths. No logging,
// no exceptions.
#include <string>

namespace yonu::platform {

// Maps `windows_path` ("C:\Riot Games\x.exe", "c:/x", "\\?\C:\x") to the
// Unix path it names for process `pid`: through that process's Wine prefix
// (WINEPREFIX from /proc/PID/environ, else that process's HOME + "/.wine")
// and the prefix's dosdevices drive links. "\" and "/" both separate; "."
// and ".." are resolved on the Windows side (never above the drive); each
// component matches an existing entry case-insensitively, as Wine does. The
// target need not exist. Empty when the path cannot be mapped: not an
// absolute drive path, the environment unreadable, no prefix or no link for
// the drive.
std::string wine_unix_path(int pid, std::string const& windows_path);

}  // namespace yonu::platform
