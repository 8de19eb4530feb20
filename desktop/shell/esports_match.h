#pragma once
// Attaching the esports reporter to a broadcast match: the should-stream
// check asks the service, for the local player's Riot ID, whether this
// champ select is reported and under which match id; "orq" matches count
// only from a custom game (`partida_personalizada`), unless a reporter
// account is spectating.
//
// Threads: wire / clear / apply run on the UI thread. Each check runs on a
// counted shell task of its own (shutdown waits for it, with a bound) and
// holds its own reference to the League client link, so it never touches a
// freed service; it hands its result back through post_to_ui_thread. Checks
// may overlap; the last result applied wins.
#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/should_stream.h"

namespace yonu {

class LcuService;

// UI thread: starts a check for the shell's token and Riot ID (a skip line
// in the log when either is missing). Nothing without an esports reporter.
void wire_esports_reporter_match();
// UI thread: the esports reporter's match id becomes empty.
void clear_esports_reporter_match();

// Whether the current lobby or game is a custom one: 1 yes, 0 no (or no
// lobby at all), -1 not known. At most one League client request, on the
// calling thread. The first form reads the shell's link (UI thread).
int partida_personalizada();

// The check on the calling thread: nothing after a failure, which goes to
// the debugger output.
std::optional<ShouldStreamResult> run_should_stream_check(std::string const& token, std::string const& riot_id,
                                                          std::shared_ptr<LcuService> const& lcu);
// UI thread: applies a check's result to the esports reporter.
void apply_should_stream_result(ShouldStreamResult const& result);

}  // namespace yonu
