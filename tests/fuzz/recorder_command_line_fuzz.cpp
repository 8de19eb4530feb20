// The recorder engine's command line, from the desktop program or anyone
// who starts the engine.
#include "fuzz_support.h"
#include "recorder/engine_rules.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto args = yonu::fuzz::split_nul(yonu::fuzz::text(data, size));
    auto cl = yonu::rec::parse_command_line(args);
    yonu::fuzz::check(cl.adapter >= 0 && cl.adapter <= 7, "adapter within 0..7");
    return 0;
}
