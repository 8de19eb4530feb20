#include "platform/json_text.h"

#include <mutex>
#include <utility>

namespace yonu::platform {
namespace {

std::mutex& reporter_mutex() {
    static std::mutex m;
    return m;
}

std::function<void(std::string const&)>& reporter() {
    static std::function<void(std::string const&)> r;
    return r;
}

void report_refusal(std::string const& why) {
    std::function<void(std::string const&)> r;
    {
        std::lock_guard<std::mutex> lock(reporter_mutex());
        r = reporter();
    }
    if (r) r("JSON refused: " + why);
}

// A parse_error carrying the reason, so that callers catching
// nlohmann::json::parse_error (or json::exception) handle a refusal as they
// handle malformed text.
[[noreturn]] void throw_refusal(std::string const& why) {
    throw nlohmann::json::parse_error::create(101, 0, "JSON refused: " + why, nullptr);
}

template <typename Json>
Json parse_checked(std::string_view text, JsonLimits limits) {
    std::string const why = json_limit_breach(text, limits);
    if (!why.empty()) {
        report_refusal(why);
        throw_refusal(why);
    }
    return Json::parse(text.begin(), text.end());
}

}  // namespace

std::string json_limit_breach(std::string_view text, JsonLimits limits) {
    if (text.size() > limits.max_bytes)
        return "text of " + std::to_string(text.size()) + " bytes, larger than " + std::to_string(limits.max_bytes);
    // Brackets are counted as the parser will meet them: a string starts at
    // a quote outside strings and ends at the next quote no backslash
    // escapes. Where the text is malformed the parser stops at the first
    // fault, before anything this scan has not seen.
    std::size_t depth = 0;
    std::size_t values = 0;
    auto const too_many = [&] { return "more than " + std::to_string(limits.max_values) + " values"; };
    bool in_string = false;
    bool escaped = false;
    for (char const c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limits.max_depth)
                    return "nesting deeper than " + std::to_string(limits.max_depth) + " levels";
                if (++values > limits.max_values) return too_many();
                break;
            case ',':
                if (++values > limits.max_values) return too_many();
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return {};
}

nlohmann::json parse_json(std::string_view text, JsonLimits limits) {
    return parse_checked<nlohmann::json>(text, limits);
}

nlohmann::ordered_json parse_ordered_json(std::string_view text, JsonLimits limits) {
    return parse_checked<nlohmann::ordered_json>(text, limits);
}

nlohmann::json parse_json_or_discarded(std::string_view text, JsonLimits limits) {
    std::string const why = json_limit_breach(text, limits);
    if (!why.empty()) {
        report_refusal(why);
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

void set_json_refusal_reporter(std::function<void(std::string const&)> r) {
    std::lock_guard<std::mutex> lock(reporter_mutex());
    reporter() = std::move(r);
}

}  // namespace yonu::platform
