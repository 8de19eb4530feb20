#pragma once
// Whole numbers read from JSON that peers send (the phone's commands, the
// League client's session): a value is taken only when the asked type holds
// it exactly. A float such as 1e20 cast to an int is undefined behaviour and
// 2^40 would wrap to another id, so both are refused like a string or null.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace yonu {

// The number at `key` of the object `doc` when it is a whole number (an
// integer, or a float without fraction) within the range of int32_t or
// int64_t; nullopt when `doc` is no object, the key is missing, or the value
// is anything else.
std::optional<std::int32_t> json_int32(nlohmann::json const& doc, char const* key);
std::optional<std::int64_t> json_int64(nlohmann::json const& doc, char const* key);

// The same, with `fallback` for a missing key or a value that is no such number.
std::int32_t json_int32_or(nlohmann::json const& doc, char const* key, std::int32_t fallback);
std::int64_t json_int64_or(nlohmann::json const& doc, char const* key, std::int64_t fallback);

// The same test for a value already taken out of its object.
std::optional<std::int32_t> json_int32(nlohmann::json const& value);
std::optional<std::int64_t> json_int64(nlohmann::json const& value);

}  // namespace yonu
