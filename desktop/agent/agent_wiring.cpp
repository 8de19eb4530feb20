// The shell's agent mode: the agent link configured from the configuration,
// its receivers pointed at the UI thread, the page and the configuration,
// and the recording control's stream states passed on to it.
#include <memory>
#include <thread>

#include "desktop/agent/agent_commands.h"
#include "desktop/agent/agent_service.h"
#include "desktop/agent/coletor_do_agente.h"
#include "desktop/agent/coletor_pacote.h"
#include "desktop/core/config_manager.h"
#include "desktop/recording/recorder.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/ui_events.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/process.h"
#include "platform/service_addresses.h"

namespace yonu {

void instalar_receptores_do_agente() {
    std::shared_ptr<AgentService> agent = g_app.agent;
    if (!agent) return;
    agent->set_on_estado([](nlohmann::json const& estado) {
        bool const assistindo = estado.value("atividade", std::string()) == "assistindo";
        post_to_ui_thread([estado, assistindo] {
            if (!assistindo && g_agent_coletor.running()) coletor_do_agente(nullptr);
            if (g_app.client) send_agente_estado(current_page_sink(), estado);
        });
    });
    agent->set_on_comando(
        [](nlohmann::json const& comando) { post_to_ui_thread([comando] { executar_comando_do_agente(comando); }); });
    agent->set_jogo_aberto([] { return is_own_process_running(agent_game_exe_name()); });
    agent->set_on_credencial([](std::string const& credencial) {
        post_to_ui_thread([credencial] {
            if (g_app.config) g_app.config->set_agent_token(credencial);
        });
    });
}

void iniciar_modo_agente() {
    if (g_app.config && g_app.config->agenteDeviceId.empty()) {
        std::string const id = novo_device_id();
        if (!id.empty()) g_app.config->set_agent_device_id(id);
    }
    auto agent = std::make_shared<AgentService>(agent_clock());
    agent->set_api_base(platform::api_base());
    agent->set_version(app_version_string());
    agent->set_nome(g_agent_nome);
    if (g_app.config) {
        agent->set_device_id(g_app.config->agenteDeviceId);
        agent->set_credencial(g_app.config->agenteToken);
    }
    g_app.agent = agent;
    instalar_receptores_do_agente();
    agent->set_coletor("parado");
    if (g_app.recorder) {
        // The receiver holds the service weakly: the recording control may
        // report a state after the agent has gone.
        std::weak_ptr<AgentService> weak = agent;
        g_app.recorder->set_stream_callback([weak](std::string const& estado) {
            if (auto a = weak.lock()) a->set_transmissao(estado);
        });
    }
    if (g_app.config && g_app.config->collectorCommand.empty()) {
        std::thread([agent] {
            std::string erro;
            std::string const comando =
                garantir_pacote_do_coletor([agent](std::string const& p) { agent->set_coletor(p); }, erro);
            bool const ok = !comando.empty();
            post_to_ui_thread([ok, erro] {
                auto a = g_app.agent;
                if (a && !g_agent_coletor.running()) a->set_coletor(ok ? std::string("parado") : "erro: " + erro);
            });
        }).detach();
    }
    agent->start();
}

void parar_modo_agente() {
    if (auto agent = g_app.agent) agent->stop();
}

}  // namespace yonu
