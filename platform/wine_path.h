#pragma once
// Windows paths of a program running under Wine, as Unix paths. No logging,
// no exceptions.
#include <string>
#include <utility>
#include <vector>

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

// The Wine prefix process `pid` runs in: WINEPREFIX of its environment, else
// its HOME + "/.wine"; empty when neither can be read or the prefix is
// relative (Wine refuses one).
std::string wine_prefix_of(int pid);
// The Wine loader process `pid` runs under, so that another program started
// in its prefix talks to the same wineserver: WINELOADER of its environment
// (Wine sets it in every process it runs), else its executable when that is
// Wine's loader ("-preloader" cut off); only an absolute path to an
// executable regular file, else empty.
std::string wine_loader_of(int pid);

// The Wine settings process `pid` was started with, for a program run in its
// prefix with its loader: a wineserver started with WINEESYNC or WINEFSYNC
// drops a client that comes without them. Every WINE* variable of its
// environment (WINE_* included) but the prefix, the loader and the debug
// channels, which the caller chooses; in the environment's order. Empty
// when the environment cannot be read.
std::vector<std::pair<std::string, std::string>> wine_settings_of(int pid);
// The same from a NUL-separated environment block.
std::vector<std::pair<std::string, std::string>> wine_settings_in(std::string const& environ_block);

// The prefix a Windows program started with this process's own environment
// would run in, by the same rule.
std::string wine_prefix_of_this_process();

// wine_unix_path once the prefix is known.
std::string wine_unix_path_in(std::string const& prefix, std::string const& windows_path);

// The Windows path a program in Wine prefix `prefix` sees for the absolute
// Unix path `unix_path`, as Wine names it: the drive of the prefix's
// dosdevices whose folder holds the path most closely ("C:\..." inside
// drive_c), else "Z:\" + the path (Wine's Z: is the Unix root); "\"
// separators, no trailing one but a drive root's. Symbolic links in the
// existing part of the path are followed first, as Wine does. Without the
// dosdevices links, drive_c still gives C: and the rest Z:. Empty for a
// relative path.
std::string wine_windows_path(std::string const& prefix, std::string const& unix_path);

}  // namespace yonu::platform
