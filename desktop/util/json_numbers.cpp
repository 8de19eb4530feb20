#include "desktop/util/json_numbers.h"

#include <cmath>
#include <limits>

namespace yonu {

namespace {

std::optional<std::int64_t> whole(nlohmann::json const& value, std::int64_t lo, std::int64_t hi) {
    if (value.is_number_unsigned()) {
        auto const v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(hi)) return static_cast<std::int64_t>(v);
    } else if (value.is_number_integer()) {
        auto const v = value.get<std::int64_t>();
        if (v >= lo && v <= hi) return v;
    } else if (value.is_number_float()) {
        double const v = value.get<double>();
        // 2^63 itself is the first double past int64_t: the comparison is strict.
        if (std::isfinite(v) && v == std::trunc(v) && v >= static_cast<double>(lo) && v < -static_cast<double>(lo) &&
            v <= static_cast<double>(hi))
            return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

std::optional<std::int64_t> whole(nlohmann::json const& doc, char const* key, std::int64_t lo, std::int64_t hi) {
    if (!doc.is_object()) return std::nullopt;
    auto const it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    return whole(*it, lo, hi);
}

constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::optional<std::int32_t> json_int32(nlohmann::json const& doc, char const* key) {
    auto const v = whole(doc, key, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

std::optional<std::int64_t> json_int64(nlohmann::json const& doc, char const* key) {
    return whole(doc, key, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

std::optional<std::int32_t> json_int32(nlohmann::json const& value) {
    auto const v = whole(value, kMin32, kMax32);
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

std::optional<std::int64_t> json_int64(nlohmann::json const& value) { return whole(value, kMin64, kMax64); }

std::int32_t json_int32_or(nlohmann::json const& doc, char const* key, std::int32_t fallback) {
    return json_int32(doc, key).value_or(fallback);
}

std::int64_t json_int64_or(nlohmann::json const& doc, char const* key, std::int64_t fallback) {
    return json_int64(doc, key).value_or(fallback);
}

}  // namespace yonu
