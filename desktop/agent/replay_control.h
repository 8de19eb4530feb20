#pragma once
// The workers of the agent's replay commands: render options, back to the
// start or pause, play at an instant of the service's clock, camera read,
// camera path and diagnostics. Each runs on a detached thread of its own
// that the command dispatcher starts, holding its own reference to the
// agent link (null: the replay work is done, nothing is reported), so a
// worker that outlives the shutdown never reaches a destroyed link. Every
// wait is on the clock given.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"

namespace yonu {

class AgentService;

// "render": the command's "render" as compact JSON text ("{}" when absent).
void replay_render(std::shared_ptr<AgentService> agent, std::string const& render);
// "inicio" (true) and "pausar" (false).
void replay_inicio_ou_pausa(std::shared_ptr<AgentService> agent, bool inicio);
// "play": "em", milliseconds since the epoch on the service's clock (0: now).
void replay_play(std::shared_ptr<AgentService> agent, std::int64_t em,
                 std::shared_ptr<platform::Clock> clock = platform::real_clock());
// "lerCamera".
void replay_ler_camera(std::shared_ptr<AgentService> agent);
// "sequencia": the command's "pontos" (an empty array when absent). A path
// that is not a list of points of numbers, has a negative or non-finite
// "dt", more than 1000 points or more than 600 s is dropped with a log line.
void replay_sequencia(std::shared_ptr<AgentService> agent, nlohmann::json const& pontos,
                      std::shared_ptr<platform::Clock> clock = platform::real_clock());
// "diagnostico": the replay interface's state and the log tails, with the
// secrets given masked in the tails.
void replay_diagnostico(std::shared_ptr<AgentService> agent, std::vector<std::string> const& segredos);

// UI thread: the secrets the diagnostics' log tails must not carry (the
// auth token, the agent credential, the last stream key, the League
// client's password).
std::vector<std::string> segredos_do_diagnostico();
// The stream key of the last "transmitir", kept for the masking above.
void lembrar_chave_de_transmissao(std::string const& chave);

}  // namespace yonu
