// Server-sent event framing of the service's event stream, fed whole and in
// two pieces as the network may cut it: both framings give the same events,
// field for field, in the same order, and the same run state.
#include <tuple>
#include <vector>

#include "desktop/core/sse_client.h"
#include "fuzz_support.h"

namespace {

using Framed = std::vector<std::tuple<std::string, std::string, std::string>>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string all = yonu::fuzz::text(data, size);
    yonu::SseParseState whole_state;
    Framed whole_events;
    std::size_t used = yonu::flush_events(
        all, [&](yonu::SseEvent const& e) { whole_events.emplace_back(e.event, e.data, e.id); }, whole_state);
    yonu::fuzz::check(used <= all.size(), "consumed at most the buffer");

    // The same bytes arriving in two reads frame the same events.
    std::size_t cut = size ? data[0] % (size + 1) : 0;
    yonu::SseParseState split_state;
    Framed split_events;
    auto const keep = [&](yonu::SseEvent const& e) { split_events.emplace_back(e.event, e.data, e.id); };
    std::string buffer = all.substr(0, cut);
    std::size_t const first = yonu::flush_events(buffer, keep, split_state);
    yonu::fuzz::check(first <= buffer.size(), "consumed at most the first piece");
    buffer.erase(0, first);
    std::size_t const split_used = first + yonu::flush_events(buffer += all.substr(cut), keep, split_state);
    yonu::fuzz::check(split_events == whole_events, "the same events whole and in two pieces");
    yonu::fuzz::check(split_used == used, "the same bytes consumed whole and in two pieces");
    yonu::fuzz::check(split_state.last_event_id == whole_state.last_event_id && split_state.retry == whole_state.retry,
                      "the same run state whole and in two pieces");
    return 0;
}
