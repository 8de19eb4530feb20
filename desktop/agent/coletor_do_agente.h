#pragma once
// What the agent does with the service's collector requests: start the
// collector for a broadcast (installing the package first when no command
// is configured) or stop it, reporting the outcome in the agent's collector
// state. UI thread only.
#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "desktop/agent/collector_process.h"

namespace yonu {

// The agent's collector; stopped when the program ends.
extern CollectorProcess g_agent_coletor;
// Raised by every request, so an installation that ends after a newer
// request has its result dropped.
extern std::atomic<std::int32_t> g_coletor_geracao;

// `pedido`: the request object ("broadcastId", "token"), or null to stop.
// Nothing without the agent link.
void coletor_do_agente(nlohmann::json const* pedido);

}  // namespace yonu
