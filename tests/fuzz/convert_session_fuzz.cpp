// The League client's champ-select session, converted for the page.
#include <nlohmann/json.hpp>

#include "desktop/league/champ_select_converter.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto doc = nlohmann::json::parse(yonu::fuzz::text(data, size), nullptr, false);
    if (doc.is_discarded()) return 0;
    (void)yonu::convert_session(doc);
    return 0;
}
