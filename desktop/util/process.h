#pragma once
// Other processes and the desktop's windows: whether a program runs, which
// processes run an executable, a process's image path and command line, a
// value inside a command line, a visible window by its title.
// Names and command lines are UTF-16 (std::wstring of UTF-16 units).
// Stateless, safe from any thread, never log, never throw.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/display.h"

namespace yonu {

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::wstring exe_name;  // executable file name as the system spells it, no folder
};

// Why get_process_command_line_ex returned no command line.
enum class CommandLineError {
    None = 0,         // no error
    OpenFailed = 1,   // the process cannot be read (higher rights, or it has ended)
    QueryFailed = 2,  // the system gave no way to query it
    ReadFailed = 3,   // reading the command line failed
    Empty = 4,        // read, but empty
};

// A process whose executable name equals `exe_name`, letter case ignored.
// A name with a folder never matches.
bool is_process_running(std::wstring const& exe_name);

// Every such process, in the system's order; empty when none (or no listing).
std::vector<ProcessInfo> find_processes_by_name(std::wstring const& exe_name);

// The same, only the processes running as the user this program runs as:
// another account's program of that name chooses nothing for this one.
std::vector<ProcessInfo> find_own_processes_by_name(std::wstring const& exe_name);
// Whether one of those runs: what every probe for the game or the client asks.
bool is_own_process_running(std::wstring const& exe_name);

// Ends the process at once, as terminating it does on Windows, but only when
// it still runs as this user under the executable name `exe_name` (letter
// case ignored) at the moment of the signal, so a pid reused meanwhile is
// never hit; false when nothing was signalled.
bool terminate_process(std::uint32_t pid, std::wstring const& exe_name);

// The same for every process of this user with that executable name; the ids
// of those signalled, in the system's order.
std::vector<std::uint32_t> terminate_processes_by_name(std::wstring const& exe_name);

// Full path of the process's executable; empty on failure. For a Windows
// program under Wine that is the program's own file (its argv[0] mapped
// through the process's Wine prefix), not Wine's loader.
std::wstring get_process_image_path(std::uint32_t pid);

// The process's command line, its arguments joined the way a Windows command
// line reads (blank-holding arguments quoted); empty on failure, with the
// reason in *error when error is not null (None whenever the text is not empty).
std::wstring get_process_command_line_ex(std::uint32_t pid, CommandLineError* error);
std::wstring get_process_command_line(std::uint32_t pid);

// The value after the first occurrence of `key` (case-sensitive, anywhere),
// up to the first space, tab or double quote; empty when the key is absent.
std::wstring extract_command_arg(std::wstring const& command_line, std::wstring const& key);

// The first visible top-level window whose title contains `title`
// (case-sensitive; windows without a title are skipped); 0 when none.
platform::WindowId find_window_by_title(std::wstring const& title);

}  // namespace yonu
