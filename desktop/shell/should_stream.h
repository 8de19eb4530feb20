#pragma once
// The should-stream check itself: asks the service, for a Riot ID, whether
// this champ select is reported and under which match id; "orq" matches
// count only from a custom game (`partida_personalizada`), unless a
// reporter account is spectating. Free of the shell's state, so that the
// earlier build runs the same check.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace yonu {

class EsportsReporter;
class LcuService;

struct ShouldStreamResult {
    bool stream = false;
    std::string match_id;
    std::string riot_id;  // the Riot ID the check was made for
};

// Whether the current lobby or game is a custom one: 1 yes, 0 no (or no
// lobby at all), -1 not known. At most one League client request, on the
// calling thread.
int partida_personalizada(LcuService* lcu);

// A running "League of Legends.exe" whose command line holds "spectator ".
bool game_runs_as_spectator();

// The check on the calling thread: nothing after a failure, which goes to
// the debugger output. `spectating_noticed` tells, once the reply is in,
// whether the champ-select poller saw the player spectate.
std::optional<ShouldStreamResult> run_should_stream_check(std::string const& token, std::string const& riot_id,
                                                          std::shared_ptr<LcuService> const& lcu,
                                                          std::function<bool()> const& spectating_noticed);

// Attaches the reporter to the result's match, with the Riot ID the check
// was made for, or detaches it.
void apply_should_stream_result(EsportsReporter& reporter, ShouldStreamResult const& result);

}  // namespace yonu
