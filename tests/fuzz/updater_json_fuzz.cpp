// The updater's own JSON reader.
#include "fuzz_support.h"
#include "updater/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    yonu::JsonParser parser(yonu::fuzz::text(data, size));
    try {
        (void)parser.parseValue();
    } catch (std::exception const&) {
        // Refusing bad text by throwing is the reader's contract.
    }
    yonu::fuzz::check(parser.position() <= size, "position inside the text");
    return 0;
}
