#pragma once
// Registry reads, as the program asks Windows for them. On Linux the
// Windows programs' registry lives in their Wine prefix: the machine's keys
// (HKEY_LOCAL_MACHINE) in its "system.reg", the user's (HKEY_CURRENT_USER)
// in its "user.reg", both text files that Wine writes.
//
// Any thread. No logging, no exceptions.
#include <optional>
#include <string>

namespace yonu::platform {

enum class RegistryHive { current_user, local_machine };

// A string value (REG_SZ) of `key` (backslash-separated, below the hive,
// letter case ignored) named `value` (letter case ignored), in the registry
// of the Wine prefix `prefix`; nullopt when the prefix, the key, the value
// or a string of that type is missing, or when the string does not fit in
// `max_bytes` bytes of UTF-16 text including its terminator.
std::optional<std::wstring> read_registry_string(std::string const& prefix, RegistryHive hive, std::wstring const& key,
                                                 std::wstring const& value, std::size_t max_bytes);

// The same value out of the text of a Wine registry file.
std::optional<std::wstring> registry_string_in(std::string const& reg_text, std::wstring const& key,
                                               std::wstring const& value);

}  // namespace yonu::platform
