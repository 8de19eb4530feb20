// The League client's champ-select session, converted for the page. A
// malformed action list is refused with the type error the converter
// promises (its poller catches it and skips the tick); anything else it
// throws, or a crash, is a finding.
#include <nlohmann/json.hpp>

#include "desktop/league/champ_select_converter.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto doc = nlohmann::json::parse(yonu::fuzz::text(data, size), nullptr, false);
    if (doc.is_discarded()) return 0;
    try {
        (void)yonu::convert_session(doc);
    } catch (nlohmann::json::type_error const&) {}
    return 0;
}
