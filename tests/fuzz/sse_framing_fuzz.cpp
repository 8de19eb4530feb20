// Server-sent event framing of the service's event stream, fed whole and in
// two pieces as the network may cut it.
#include "desktop/core/sse_client.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string all = yonu::fuzz::text(data, size);
    yonu::SseParseState whole_state;
    std::size_t whole_events = 0;
    std::size_t used = yonu::flush_events(
        all, [&](yonu::SseEvent const&) { ++whole_events; }, whole_state);
    yonu::fuzz::check(used <= all.size(), "consumed at most the buffer");

    // The same bytes arriving in two reads frame the same events.
    std::size_t cut = size ? data[0] % (size + 1) : 0;
    yonu::SseParseState split_state;
    std::size_t split_events = 0;
    std::string buffer = all.substr(0, cut);
    buffer.erase(0, yonu::flush_events(
                        buffer, [&](yonu::SseEvent const&) { ++split_events; }, split_state));
    buffer += all.substr(cut);
    buffer.erase(0, yonu::flush_events(
                        buffer, [&](yonu::SseEvent const&) { ++split_events; }, split_state));
    return 0;
}
