#include "platform/registry.h"

#include <utility>

namespace yonu::platform {

namespace {
RegistryReader& reader_slot() {
    static RegistryReader reader;
    return reader;
}
}  // namespace

std::optional<std::wstring> read_registry_string(RegistryHive hive, std::wstring const& key, std::wstring const& value,
                                                 std::size_t max_bytes) {
    auto const& reader = reader_slot();
    if (!reader) return std::nullopt;
    auto text = reader(hive, key, value);
    if (text && (text->size() + 1) * 2 > max_bytes) return std::nullopt;
    return text;
}

RegistryReader set_registry_reader(RegistryReader reader) { return std::exchange(reader_slot(), std::move(reader)); }

}  // namespace yonu::platform
