#pragma once
// Recording ranges of the replay the agent watches: requests queue up and
// one worker records them one at a time (the game records the range into a
// folder of ours, the video goes up to the service, the folder goes), each
// reporting its states through the agent link.
#include <chrono>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace yonu {

class AgentService;

struct PedidoDeReplay {
    std::string replayId;
    double inicio = 0.0;
    double fim = 0.0;
    std::string foco;
    double fov = 55.0;
};

// A replay id names a folder under the replays folder: 1 to 128 of
// A-Z a-z 0-9 "_" "-".
bool replay_id_valido(std::string const& id);

// The folder a replay is recorded into: appdata_dir() + "/replays/" + id.
std::string pasta_do_replay(std::string const& replay_id);

// That folder as the game, a Windows program under Wine, names it (no
// trailing separator); the agent itself keeps reading it by its own path.
std::string pasta_para_o_jogo(std::string const& pasta);

// Queues the request and makes sure a worker runs; returns at once. A
// request whose id is not valid (see above) or whose range is empty is
// dropped with a log line. The worker holds `agent` while it records.
void enfileirar_replay(std::shared_ptr<AgentService> agent, PedidoDeReplay pedido,
                       std::shared_ptr<platform::Clock> clock = platform::real_clock());

// Records one request from the seek to the upload (nothing without `agent`).
void gravar_replay(std::shared_ptr<AgentService> const& agent, std::string const& replay_id, double inicio, double fim,
                   std::string const& foco, double fov, platform::Clock& clock);

// Points the replay camera at the player named by `foco` (a champion, Riot
// game name or summoner name, ASCII letter case ignored); the selection the
// game then reports, empty when none.
std::string focar_em(std::string const& foco, platform::Clock& clock);

// Waits up to `timeout` (real time) until no queue worker runs; for tests
// and the shutdown.
bool esperar_fila_de_replays(std::chrono::milliseconds timeout);

}  // namespace yonu
