#pragma once
// Loose-typed reads of the game's live document for the analysis: a missing
// key gives its default, a value of the wrong type throws the JSON library's
// type error (which costs the snapshot, never the polling loop), and numbers
// read as integers are clamped to the 32-bit range, so hostile values ("level":
// 1e300, a price of 2e9) never reach an unchecked conversion.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace yonu::analysis {

using json = nlohmann::json;

[[noreturn]] inline void wrong_type(json const& v, char const* wanted) {
    throw json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + v.type_name(), &v);
}

// The value under `key`, or null when absent. An entry that is not an object
// throws, like the library's own lookups do.
inline json const* field(json const& obj, char const* key) {
    if (!obj.is_object()) {
        if (obj.is_null()) return nullptr;
        throw json::type_error::create(306, std::string("cannot use value() with ") + obj.type_name(), &obj);
    }
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

inline int32_t clamp_i32(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(std::trunc(d));
}

inline int32_t clamp_i32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

inline int32_t as_i32(json const& v) {
    switch (v.type()) {
        case json::value_t::number_integer:
            return clamp_i32(v.get<int64_t>());
        case json::value_t::number_unsigned: {
            uint64_t const u = v.get<uint64_t>();
            return u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                                  : static_cast<int32_t>(u);
        }
        case json::value_t::number_float:
            return clamp_i32(v.get<double>());
        default:
            wrong_type(v, "number");
    }
}

inline double as_num(json const& v) {
    if (!v.is_number()) wrong_type(v, "number");
    return v.get<double>();
}

inline int32_t i32(json const& obj, char const* key, int32_t fallback = 0) {
    json const* v = field(obj, key);
    return v ? as_i32(*v) : fallback;
}

inline double num(json const& obj, char const* key, double fallback = 0.0) {
    json const* v = field(obj, key);
    return v ? as_num(*v) : fallback;
}

inline std::string str(json const& obj, char const* key) {
    json const* v = field(obj, key);
    if (!v) return {};
    if (!v->is_string()) wrong_type(*v, "string");
    return v->get<std::string>();
}

inline bool flag(json const& obj, char const* key) {
    json const* v = field(obj, key);
    if (!v) return false;
    if (!v->is_boolean()) wrong_type(*v, "boolean");
    return v->get<bool>();
}

// A sub-object, or a shared empty object when absent.
inline json const& sub(json const& obj, char const* key) {
    static json const empty = json::object();
    json const* v = field(obj, key);
    return v ? *v : empty;
}

// A list (an object's values count too, as the game sometimes serves them), or
// a shared empty array when absent. Anything else throws.
inline json const& list(json const& obj, char const* key) {
    static json const empty = json::array();
    json const* v = field(obj, key);
    if (!v || v->is_null()) return empty;
    if (!v->is_array() && !v->is_object()) wrong_type(*v, "array");
    return *v;
}

inline int32_t score(json const& player, char const* key) { return i32(sub(player, "scores"), key); }

}  // namespace yonu::analysis
