// The running game's event list, as any process holding the game's port may
// serve it: one document, then the same document grown by a second input.
#include "desktop/league/live_game.h"
#include "desktop/util/debug_log.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static bool const quiet = (yonu::set_debug_log_path_for_tests("/dev/null"), true);
    (void)quiet;
    auto parts = yonu::fuzz::split_nul(yonu::fuzz::text(data, size));
    yonu::LiveGameService svc;
    for (auto const& body : parts) svc.process_event_document(body);
    // The list as the page receives it: one copy of the events, not two.
    auto const list = svc.get_events_json();
    for (auto const& ev : list) {
        auto const offset = ev["videoOffsetMs"].get<std::int64_t>();
        yonu::fuzz::check(offset >= 0 && offset <= 10000000000LL, "offsets within the clamp");
    }
    (void)list.dump();
    return 0;
}
