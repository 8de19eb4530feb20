#pragma once
// The rights of an instance restarted with administrator rights. Through
// pkexec the program starts as root, in an environment pkexec cleared; it
// takes the identity of the user who asked (PKEXEC_UID) before it does
// anything else and keeps no capability: reading another process's entries
// in /proc, which needs some, is left to a reader process of its own that
// does nothing else. Files, loaded code, started programs and updates all
// run with the user's rights.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace yonu::platform {

// The user who ran pkexec: PKEXEC_UID when this process runs as root and the
// variable names a user other than root; empty otherwise.
std::optional<uid_t> pkexec_requesting_user();

// The environment of an instance that took the user's identity, as changes
// to make: a value to set, or none to remove. HOME, USER and LOGNAME come
// from the password entry; the data, config and cache folders follow HOME;
// the display, session bus, sound server, runtime folder and Wine prefix
// stay only when what they name belongs to the user; the program's own
// overrides (service origins, CA file, debug-log path) never stay.
// `owner_of` gives the owner of a path (nullopt when it cannot be read).
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
EnvChanges acting_user_environment(uid_t uid, std::string const& name, std::string const& home,
                                   std::function<char const*(char const*)> const& getenv,
                                   std::function<std::optional<uid_t>(std::string const&)> const& owner_of);

enum class DropResult {
    NotElevated,  // not started as root through pkexec: nothing changed
    Dropped,      // now the user, without any capability; the reader holds the process-reading ones
    Failed,       // the identity could not be taken: the caller must not go on
};

// Takes the identity of the user who ran pkexec (uid, gid and groups from
// the password database) and sets the environment as above. Must run before
// any thread starts. On Failed, `error` says why.
DropResult drop_to_requesting_user(std::string& error);

// Another process's entries that a process of another user (a client started
// with more rights) keeps from this one.
enum class ProcessReadable : std::uint8_t {
    ExeLink = 1,      // where /proc/PID/exe points
    Environment = 2,  // /proc/PID/environ, NUL-separated
};

// Reads `which` of process `pid` into `out`: here when this process may,
// else, in an elevated instance, through its reader, which reads an
// environment only of a program under Wine (its executable Wine's loader).
// 0, or the errno of the failed read (EACCES for a refused one).
int read_process_entry(std::uint32_t pid, ProcessReadable which, std::string& out);

}  // namespace yonu::platform
