#include "desktop/agent/coletor_do_agente.h"

#include <thread>

#include "desktop/agent/agent_commands.h"
#include "desktop/agent/agent_service.h"
#include "desktop/agent/coletor_pacote.h"
#include "desktop/core/config_manager.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/ui_task_queue.h"

namespace yonu {

CollectorProcess g_agent_coletor;
std::atomic<std::int32_t> g_coletor_geracao{0};

namespace {

std::string texto(nlohmann::json const& doc, char const* key) {
    if (!doc.is_object()) return {};
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void iniciar(std::shared_ptr<AgentService> const& agent, std::string const& modelo, std::string const& broadcast,
             std::string const& token) {
    g_agent_coletor.stop();
    g_agent_coletor.set_template(modelo);
    bool ok = g_agent_coletor.start(broadcast, token);
    agent->set_coletor(ok ? "rodando" : "erro: o coletor não abriu");
}

}  // namespace

void coletor_do_agente(nlohmann::json const* pedido) {
    std::shared_ptr<AgentService> agent = g_app.agent;
    if (!agent) return;
    std::int32_t const geracao = ++g_coletor_geracao;
    if (!pedido) {
        g_agent_coletor.stop();
        agent->set_coletor("parado");
        return;
    }
    std::string broadcast = texto(*pedido, "broadcastId");
    std::string token = texto(*pedido, "token");
    if (g_app.config && !g_app.config->collectorCommand.empty()) {
        iniciar(agent, g_app.config->collectorCommand, broadcast, token);
        return;
    }
    // The installation keeps its own reference to the agent link and never
    // touches the collector itself; only the task it posts does. It runs in
    // the collector's slot: a flood of requests installs once at a time, and
    // a request superseded while it waited is skipped.
    static AgentSlot& vaga = *new AgentSlot("coletor");
    vaga.submit([agent, geracao, broadcast, token] {
        if (g_coletor_geracao.load() != geracao) return;
        std::string erro;
        // Progress of a superseded request (a stop or a newer start came)
        // would overwrite the state that request set.
        std::string modelo = garantir_pacote_do_coletor(
            [&](std::string const& progresso) {
                if (g_coletor_geracao.load() == geracao) agent->set_coletor(progresso);
            },
            erro);
        post_to_ui_thread([geracao, broadcast, token, modelo, erro] {
            std::shared_ptr<AgentService> atual = g_app.agent;
            if (!atual || g_coletor_geracao.load() != geracao) return;
            if (modelo.empty())
                atual->set_coletor("erro: " + erro);
            else
                iniciar(atual, modelo, broadcast, token);
        });
    });
}

}  // namespace yonu
