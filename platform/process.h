#pragma once
// The processes of the machine as /proc shows them: which run, their
// executable, their command line. No logging, no exceptions.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yonu::platform {

struct ProcessEntry {
    std::uint32_t pid = 0;
    // File name of the executable (no folder): the target of /proc/PID/exe,
    // or argv[0]'s base name when that link cannot be read or names Wine's
    // loader (a Windows program under Wine). Never `comm`, which the kernel
    // cuts at 15 characters.
    std::string exe_name;
};

// Every process whose executable name could be determined, in ascending pid
// order; nullopt when /proc cannot be listed.
std::optional<std::vector<ProcessEntry>> list_processes();

// The same, less every process whose real user is not this process's: what
// a probe for the game or the client may look at (another account's program
// of that name is none of ours).
std::optional<std::vector<ProcessEntry>> list_own_processes();

// The executable name of one process, as list_processes() gives it; empty
// when the process is gone or unreadable.
std::string process_exe_name(std::uint32_t pid);

// Full path of the process's executable (the /proc/PID/exe target, without a
// " (deleted)" suffix); empty on failure.
std::string process_image_path(std::uint32_t pid);

enum class CommandLineStatus {
    Ok,
    NoSuchProcess,  // the process does not exist (or ended meanwhile)
    AccessDenied,   // the process exists but its command line may not be read
    ReadFailed,     // any other failure while reading
    Empty,          // read, but empty (kernel threads, zombies)
};

struct CommandLineResult {
    CommandLineStatus status = CommandLineStatus::ReadFailed;
    std::vector<std::string> args;  // argv as the process holds it
    std::string command_line;       // args joined by join_command_line
};

// Reads /proc/PID/cmdline.
CommandLineResult read_command_line(std::uint32_t pid);

// Joins arguments the way a Windows command line reads them: separated by
// one space; an argument that is empty or holds a blank, tab or double quote
// is wrapped in double quotes, its quotes written \" and the backslashes
// before a quote (or before the closing quote) doubled.
std::string join_command_line(std::vector<std::string> const& args);

// Splits a command line the way join_command_line writes one (the Windows
// splitter's rules, the program path included): blanks and tabs separate
// arguments outside double quotes; 2n backslashes before a quote give n and
// the quote opens or closes quoting, 2n+1 give n and a literal quote; ""
// inside quotes is a literal quote; other backslashes are literal.
std::vector<std::string> split_command_line(std::string const& command_line);
// Whether an executable file name is Wine's loader, which runs a Windows
// program whose own path is then its argv[0].
bool is_wine_loader(std::string const& file_name);

// This process's id.
std::uint32_t current_pid();

// The real user id this process runs as.
std::uint32_t current_user_id();

// The real user id process `pid` runs under; nullopt when it cannot be read.
std::optional<std::uint32_t> process_user_id(std::uint32_t pid);

// The id of the process's parent; nullopt when the process is gone (also
// when it ends while it is read) or its status cannot be read.
std::optional<std::uint32_t> process_parent_id(std::uint32_t pid);

// Reads a /proc file whole (its size says nothing there); false with the
// errno of the failed open or read in `err` (ESRCH when the process ended
// meanwhile).
bool read_proc_file(std::string const& path, std::string& out, int& err);

// Whether a process with that id exists and has not ended (zombies count as ended).
bool process_alive(std::uint32_t pid);

// How a process ended, as far as this process could learn it: a program
// that is not our child leaves its status to its own parent, so either field
// may stay empty.
struct ProcessEnd {
    std::optional<int> exit_code;  // the status it exited with
    std::optional<int> signal;     // the signal that ended it
};

// Watches process `pid` (any process, not only our children) for up to
// `limit`: nullopt when it still runs then, else how it ended. A process
// already gone (or a zombie) counts as ended. The process is held through a
// pidfd (else by its start time in /proc), so a pid reused meanwhile is never
// taken for it.
std::optional<ProcessEnd> wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds limit);

// Ends one process at once (SIGKILL, as Windows terminates a process it may
// open with the right to), but only when at the moment of the signal it still
// runs under this user's id with the executable name `exe_name` (as
// process_exe_name gives it, ASCII letter case ignored). The process is held
// through a pidfd from before the checks until the signal, so a process that
// ended meanwhile and left its pid to another is never hit. True when the
// signal was sent.
bool terminate_own_process(std::uint32_t pid, std::string const& exe_name);

}  // namespace yonu::platform
