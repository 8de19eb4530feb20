#pragma once
// Registry reads, as the program asks Windows for them. Linux has no
// registry: the real reader always answers "not found". Tests install a
// reader of their own to drive the callers' registry paths.
//
// Any thread; set_registry_reader is for tests and must not race a read.
#include <functional>
#include <optional>
#include <string>

namespace yonu::platform {

enum class RegistryHive { current_user, local_machine };

// A string value (REG_SZ) of `key` (backslash-separated, below the hive)
// named `value`; nullopt when the key, the value or a string of that type
// is missing, or when the string does not fit in `max_bytes` bytes of UTF-16
// text including its terminator.
std::optional<std::wstring> read_registry_string(RegistryHive hive, std::wstring const& key, std::wstring const& value,
                                                 std::size_t max_bytes);

using RegistryReader =
    std::function<std::optional<std::wstring>(RegistryHive, std::wstring const& key, std::wstring const& value)>;
// Replaces the reader (an empty function restores the system's); returns the
// previous one.
RegistryReader set_registry_reader(RegistryReader reader);

}  // namespace yonu::platform
