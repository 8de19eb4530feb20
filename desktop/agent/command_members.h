#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// A command's members read as the expected type, else the default: a
// member of another type is as good as absent.
namespace yonu::membro {

inline std::string texto(nlohmann::json const& c, char const* key, std::string const& def = {}) {
    auto it = c.find(key);
    return it != c.end() && it->is_string() ? it->get<std::string>() : def;
}

inline bool booleano(nlohmann::json const& c, char const* key) {
    auto it = c.find(key);
    return it != c.end() && it->is_boolean() && it->get<bool>();
}

inline std::int64_t inteiro(nlohmann::json const& c, char const* key) {
    auto it = c.find(key);
    if (it == c.end() || !it->is_number_integer()) return 0;
    return it->is_number_unsigned()
               ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), std::uint64_t{INT64_MAX}))
               : it->get<std::int64_t>();
}

}  // namespace yonu::membro
