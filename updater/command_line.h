#pragma once
// The updater's command line. It is read as one text, the way the desktop
// program writes it: each key may appear anywhere, a value starting with a
// double quote runs to the closing quote, any other value to the next blank.
#include <cstdint>
#include <string>
#include <vector>

namespace yonu {

struct Args {
    bool silent = false;
    std::wstring installPath;             // empty: the updater's own folder
    std::vector<std::uint32_t> waitPids;  // 0 entries are ignored by the engine
};

// The value behind the first occurrence of `key` (see above); empty when the
// key is absent.
std::wstring GetArgValue(std::wstring const& cmdline, std::wstring const& key);

Args ParseArgs(std::wstring const& cmdline);

// The same keys read from the argument vector as the system hands it over
// (without the program name): each argument is one key with its whole value,
// blanks and quotes included; the first of a key wins.
Args ParseArgVector(std::vector<std::string> const& args);

// The first argument that is none of the updater's ("--apply", "--silent",
// "--install-path=...", "--wait-pids=..."), or empty when every one is.
std::string UnknownArgument(std::vector<std::string> const& args);

// The usage line printed when an argument is not the updater's.
extern char const kUpdaterUsage[];

// The command line as one text from the argument vector (without the
// program name). Arguments are joined by one space; a "--key=value"
// argument whose value holds a blank gets its value quoted and any other
// argument holding a blank is quoted whole, so that an argument vector
// given by a caller reads back the same through GetArgValue.
std::string JoinArguments(std::vector<std::string> const& args);

// The running executable's path up to its last "/" or "\" (the whole path
// when it has neither).
std::wstring DefaultInstallPath();

// The text before the last "/" or "\", or the whole text when it has neither.
std::wstring GetDirectoryFromPath(std::wstring const& path);

}  // namespace yonu
