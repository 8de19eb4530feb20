// The door JSON from outside comes through: whatever the bytes, a value it
// gives back is no deeper than the limit (copied and dumped without
// overflowing the stack), text it refuses is past a limit by its own scan,
// and what it accepts parses as the library parses it.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/json_text.h"

namespace {

std::size_t depth_of(nlohmann::json const& v, std::size_t limit) {
    if (!v.is_structured()) return 0;
    std::size_t deepest = 0;
    for (auto const& child : v) {
        deepest = std::max(deepest, depth_of(child, limit));
        yonu::fuzz::check(deepest < limit, "no value deeper than the limit");
    }
    return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string const text = yonu::fuzz::text(data, size);
    yonu::platform::JsonLimits limits;
    limits.max_depth = 16;  // small, so that the fuzzer reaches it
    limits.max_bytes = 4096;
    bool const within = yonu::platform::json_limit_breach(text, limits).empty();
    nlohmann::json const v = yonu::platform::parse_json_or_discarded(text, limits);
    if (!within) {
        yonu::fuzz::check(v.is_discarded(), "text past a limit is refused");
        return 0;
    }
    nlohmann::json const plain = nlohmann::json::parse(text, nullptr, false);
    yonu::fuzz::check(v.is_discarded() == plain.is_discarded(), "within the limits, the library's verdict");
    if (v.is_discarded()) return 0;
    yonu::fuzz::check(v == plain, "within the limits, the library's value");
    yonu::fuzz::check(depth_of(v, limits.max_depth + 1) <= limits.max_depth, "depth within the limit");
    nlohmann::json const copy = v;
    (void)copy.dump();
    return 0;
}
