#include "desktop/agent/agent_commands.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop/agent/agent_keys.h"
#include "desktop/agent/agent_service.h"
#include "desktop/agent/agent_spec.h"
#include "desktop/agent/coletor_do_agente.h"
#include "desktop/agent/command_members.h"
#include "desktop/agent/replay_control.h"
#include "desktop/agent/replay_queue.h"
#include "desktop/browser/layered_cef.h"
#include "desktop/recording/recorder.h"
#include "desktop/shell/app_state.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/process.h"
#include "desktop/util/strings.h"
#include "platform/display.h"
#include "platform/game_window.h"
#include "platform/key_injection.h"
#include "platform/layered_window.h"

namespace yonu {

std::atomic<std::int32_t> g_spec_geracao{0};

namespace {

std::mutex g_clock_mutex;
std::shared_ptr<platform::Clock> g_clock;
std::wstring g_game_exe = L"League of Legends.exe";

void log(std::string const& line) { dbg_log(line.c_str()); }

// The workers of the service's commands in flight. One reply can carry
// thousands of commands and a camera sequence waits for minutes: each would
// hold a thread, and the thread the system then refuses would throw on the
// UI thread. So at most kMaxAgentWorkers run; a command that finds them all
// busy is refused (logged), like one whose thread cannot be started.
std::atomic<int> g_trabalhadores{0};
// Refusals since the last accepted command: a flood is logged once per
// thousand, not once per command.
std::atomic<long long> g_recusas{0};

void recusar(char const* tipo, std::string const& motivo) {
    long long const n = ++g_recusas;
    if (n == 1 || n % 1000 == 0)
        log(std::string("[Agente] comando ") + tipo + " recusado: " + motivo + " (" + std::to_string(n) +
            " recusado(s) seguidos)");
}

bool em_trabalhador(char const* tipo, std::function<void()> trabalho) {
    int ocupados = g_trabalhadores.load();
    do {
        if (ocupados >= kMaxAgentWorkers) {
            recusar(tipo, std::to_string(ocupados) + " trabalhos em andamento");
            return false;
        }
    } while (!g_trabalhadores.compare_exchange_weak(ocupados, ocupados + 1));
    try {
        std::thread([tipo, trabalho = std::move(trabalho)] {
            try {
                trabalho();
            } catch (std::exception const& e) {
                log(std::string("[Agente] comando ") + tipo + " falhou: " + e.what());
            } catch (...) {
                log(std::string("[Agente] comando ") + tipo + " falhou");
            }
            --g_trabalhadores;
        }).detach();
    } catch (std::system_error const& e) {
        --g_trabalhadores;
        recusar(tipo, e.what());
        return false;
    }
    g_recusas = 0;
    return true;
}

using membro::booleano;
using membro::inteiro;
using membro::texto;

double numero(nlohmann::json const& c, char const* key, double def) {
    auto it = c.find(key);
    return it != c.end() && it->is_number() ? it->get<double>() : def;
}

void transmitir(std::shared_ptr<AgentService> const& agent, nlohmann::json const& comando) {
    PedidoDeTransmissao const pedido = transmissao_de(comando);
    if (pedido.ligar) lembrar_chave_de_transmissao(pedido.stream_key);
    std::shared_ptr<Recorder> recorder = g_app.recorder;
    if (!recorder) {
        agent->set_transmissao("erro: sem o processo de vídeo");
        return;
    }
    if (pedido.ligar && (pedido.whip_url.empty() || pedido.stream_key.empty())) {
        agent->set_transmissao("erro: comando sem destino");
        return;
    }
    bool const aceito = em_trabalhador("transmitir", [recorder, pedido] {
        if (pedido.ligar)
            recorder->start_stream(pedido.whip_url, pedido.stream_key, pedido.captura, pedido.adaptador);
        else
            recorder->stop_stream();
    });
    if (!aceito) agent->set_transmissao("erro: agente ocupado, tente de novo");
}

void fechar(std::shared_ptr<AgentService> const& agent) {
    ++g_spec_geracao;
    agent->set_inicio("", "");
    coletor_do_agente(nullptr);
    fechar_jogo_do_agente();
    agent->set_atividade("parado", "");
}

}  // namespace

std::shared_ptr<platform::Clock> agent_clock() {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    return g_clock ? g_clock : platform::real_clock();
}

void set_agent_clock(std::shared_ptr<platform::Clock> clock) {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    g_clock = std::move(clock);
}

std::wstring agent_game_exe_name() {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    return g_game_exe;
}

void set_agent_game_exe_name(std::wstring name) {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    g_game_exe = name.empty() ? std::wstring(L"League of Legends.exe") : std::move(name);
}

bool fechar_jogo_do_agente() { return !terminate_processes_by_name(agent_game_exe_name()).empty(); }

std::string pressionar_tecla(std::string const& texto_da_tecla) {
    std::string erro;
    NativeWindow const janela = find_lol_hwnd();
    auto const tecla = tecla_do_agente(texto_da_tecla);
    if (!janela) {
        erro = "O jogo não está aberto";
    } else if (!tecla) {
        erro = "Tecla desconhecida: " + texto_da_tecla;
    } else {
        auto const clock = agent_clock();
        if (auto const estado = platform::describe_game_window(janela); estado && estado->minimized)
            platform::current_display()->show_window(janela, platform::ShowCommand::Restore);
        platform::layered_windows()->activate(janela);
        std::vector<platform::KeyInput> press, release;
        if (tecla->modificador) press.push_back({tecla->modificador, false, false});
        press.push_back({tecla->tecla, false, tecla->estendida});
        release.push_back({tecla->tecla, true, tecla->estendida});
        if (tecla->modificador) release.push_back({tecla->modificador, true, false});
        // The window manager may refuse or delay the activation: the press
        // goes out only while the game has the keyboard focus, never to the
        // player's browser or chat.
        auto sent = platform::KeySendResult::NotFocused;
        for (int tentativa = 0; tentativa < 10 && sent == platform::KeySendResult::NotFocused; ++tentativa) {
            clock->sleep_for(std::chrono::milliseconds(40));
            sent = platform::send_key_batch_to(janela, press);
        }
        if (sent == platform::KeySendResult::Sent) {
            clock->sleep_for(std::chrono::milliseconds(30));
            // The release goes out whatever has the focus now: a key left
            // down would repeat into whichever window gets it.
            platform::send_key_batch(release);
        } else if (sent == platform::KeySendResult::NotFocused) {
            erro = "O jogo não está em primeiro plano";
        } else {
            erro = "Falha ao enviar a tecla";
        }
    }
    if (!erro.empty()) log("[Agente] tecla " + texto_da_tecla + ": " + erro);
    return erro;
}

int agent_workers_running() { return g_trabalhadores.load(); }

bool AgentSlot::submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (running_) {
            if (pending_) log(std::string("[Agente] ") + tipo_ + " na fila substituído por um mais novo");
            pending_ = std::move(job);
            return true;
        }
        running_ = true;
    }
    // The slot outlives its workers (each slot is a process-long static).
    if (em_trabalhador(tipo_, [this, job = std::move(job)]() mutable { drain(std::move(job)); })) return true;
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    return false;
}

bool AgentSlot::busy() const {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
}

void AgentSlot::drain(std::function<void()> job) {
    for (;;) {
        try {
            job();
        } catch (std::exception const& e) {
            log(std::string("[Agente] comando ") + tipo_ + " falhou: " + e.what());
        } catch (...) {
            log(std::string("[Agente] comando ") + tipo_ + " falhou");
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (!pending_) {
            running_ = false;
            return;
        }
        job = std::move(pending_);
        pending_ = nullptr;
    }
}

namespace {

// Each kind here is one comando_executavel knows: a list of kinds the agent
// does not run must not make it poll faster.
void despachar(std::shared_ptr<AgentService> const& agent, nlohmann::json const& comando) {
    std::string const tipo = texto(comando, "tipo");
    if (tipo == "spec") {
        comando_spec(comando);
    } else if (tipo == "fechar") {
        fechar(agent);
    } else if (tipo == "coletor") {
        auto const c = comando.find("coletor");
        bool const ligar = booleano(comando, "ligar") && c != comando.end() && c->is_object();
        coletor_do_agente(ligar ? &*c : nullptr);
    } else if (tipo == "tecla") {
        em_trabalhador("tecla", [t = texto(comando, "tecla")] { pressionar_tecla(t); });
    } else if (tipo == "render") {
        auto const it = comando.find("render");
        std::string const render = it != comando.end() ? it->dump() : std::string("{}");
        em_trabalhador("render", [agent, render] { replay_render(agent, render); });
    } else if (tipo == "inicio" || tipo == "pausar") {
        ++g_spec_geracao;
        bool const inicio = tipo == "inicio";
        em_trabalhador(inicio ? "inicio" : "pausar", [agent, inicio] { replay_inicio_ou_pausa(agent, inicio); });
    } else if (tipo == "play") {
        std::int64_t const em = inteiro(comando, "em");
        em_trabalhador("play", [agent, em, clock = agent_clock()] { replay_play(agent, em, clock); });
    } else if (tipo == "transmitir") {
        transmitir(agent, comando);
    } else if (tipo == "lerCamera") {
        em_trabalhador("lerCamera", [agent] { replay_ler_camera(agent); });
    } else if (tipo == "sequencia") {
        auto const it = comando.find("pontos");
        nlohmann::json const pontos = it != comando.end() ? *it : nlohmann::json::array();
        em_trabalhador("sequencia", [agent, pontos, clock = agent_clock()] { replay_sequencia(agent, pontos, clock); });
    } else if (tipo == "replay") {
        PedidoDeReplay pedido;
        pedido.replayId = texto(comando, "replayId");
        pedido.inicio = numero(comando, "inicio", 0.0);
        pedido.fim = numero(comando, "fim", 0.0);
        pedido.foco = texto(comando, "foco");
        pedido.fov = numero(comando, "fov", 55.0);
        if (!is_path_segment(pedido.replayId) || !(pedido.inicio < pedido.fim)) return;
        enfileirar_replay(agent, std::move(pedido), agent_clock());
    } else if (tipo == "diagnostico") {
        em_trabalhador("diagnostico",
                       [agent, segredos = segredos_do_diagnostico()] { replay_diagnostico(agent, segredos); });
    }
}

}  // namespace

void executar_comando_do_agente(nlohmann::json const& comando) {
    std::shared_ptr<AgentService> agent = g_app.agent;
    if (!agent || !comando.is_object()) return;
    // The command is the service's: whatever it holds (a text the JSON
    // library cannot write back, say) ends this command, never the UI loop.
    try {
        despachar(agent, comando);
    } catch (std::exception const& e) {
        log("[Agente] comando recusado: " + std::string(e.what()));
    }
}

}  // namespace yonu
