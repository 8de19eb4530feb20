#pragma once
// The agent link: the program's line to the service in agent mode
// ("--agente"). It pairs this computer by a short code, keeps the credential
// pairing yields, sends a heartbeat with the agent's state, fetches the
// service's commands by long poll and hands each to a receiver, and offers
// the reports the command handlers send (replay video and state, camera,
// diagnostics). It holds the agent's state record and publishes every change.
//
// Threads: the heartbeat/pairing thread and the command thread of this
// object; the setters and reports are called from the UI thread, the
// command workers and the recording control's stream thread. `mu_` guards
// every member but the threads and `rodando_`; no request, callback or probe
// runs while it is held. Every wait goes through the injected clock.
//
// The credential is a secret: it is kept here and in the configuration
// (through the credential receiver), never logged.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/clock.h"

namespace yonu {

class AgentService {
public:
    AgentService();
    explicit AgentService(std::shared_ptr<platform::Clock> clock);
    ~AgentService();
    AgentService(AgentService const&) = delete;
    AgentService& operator=(AgentService const&) = delete;

    // Set-up; each stores its value and publishes nothing.
    void set_api_base(std::string const& base);
    void set_version(std::string const& versao);
    void set_nome(std::string const& nome);
    void set_device_id(std::string const& id);
    void set_credencial(std::string const& credencial);
    void set_on_estado(std::function<void(nlohmann::json const&)> cb);
    void set_on_credencial(std::function<void(std::string const&)> cb);
    void set_on_comando(std::function<void(nlohmann::json const&)> cb);
    void set_jogo_aberto(std::function<bool()> probe);

    void start();
    // Returns once both threads ended; a thread inside a request finishes it.
    void stop();

    // State setters, any thread: a change is stored and published.
    void set_atividade(std::string const& atividade, std::string const& detalhe);
    void set_coletor(std::string const& coletor);
    void set_transmissao(std::string const& transmissao);
    void set_inicio(std::string const& inicio, std::string const& grupo);
    std::string grupo_de_inicio() const;
    nlohmann::json snapshot() const;
    void publicar();

    // The service's clock minus ours, in milliseconds.
    std::int64_t offset_servidor_ms() const { return offset_servidor_ms_.load(); }
    // The largest instant (ms since 1970) taken from the service; a later
    // one, or one before 1970, is no time at all. Sums and differences of a
    // few such values then stay far inside 64 bits.
    static constexpr std::int64_t kMaxTempoDoServicoMs = std::int64_t{1} << 53;

    // Reports; each does nothing without a credential.
    bool enviar_replay(std::string const& replay_id, std::string const& file_path, std::string const& content_type);
    void estado_do_replay(std::string const& replay_id, std::string const& estado, std::string const& motivo);
    void enviar_diagnostico(nlohmann::json const& dados);
    void enviar_camera(nlohmann::json const& render);

    // One step of each loop; the threads call them, tests drive them.
    void tick_pareamento();
    void tick_sinal();
    // One command fetch; false when the next one should wait 3 s.
    bool buscar_comandos();

private:
    void run();
    void run_comandos();
    bool dormir_ms(std::int64_t ms);
    void trocar(std::string AgentService::*member, std::string const& value);
    nlohmann::json snapshot_locked() const;
    std::int64_t agora_ms() const;
    void sincronizar(double tempo_alvo, std::int64_t em, double p, std::int64_t r);
    std::string replay_url(std::string const& replay_id, char const* tail) const;

    std::shared_ptr<platform::Clock> clock_;
    // Whether the last command fetch brought a command (the fetching thread's own).
    bool trouxe_comandos_ = false;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_sinal_;
    std::thread thread_comandos_;
    std::atomic<bool> rodando_{false};
    // Set by stop: a request in flight ends at once rather than at its time-out.
    std::atomic<bool> parando_{false};
    std::string api_base_;
    std::string versao_;
    std::string nome_;
    std::string device_id_;
    std::string credencial_;
    std::string codigo_;
    std::int64_t expira_em_ = 0;
    bool conectado_ = false;
    std::string erro_;
    std::string atividade_ = "parado";
    std::string detalhe_;
    std::string papel_ = "livre";
    std::string coletor_ = "parado";
    std::string transmissao_ = "parada";
    std::string inicio_;
    std::string grupo_;
    std::atomic<std::int64_t> offset_servidor_ms_{0};
    double diferenca_ = 0.0;
    bool tem_diferenca_ = false;
    std::function<void(nlohmann::json const&)> on_estado_;
    std::function<void(std::string const&)> on_credencial_;
    std::function<void(nlohmann::json const&)> on_comando_;
    std::function<bool()> jogo_aberto_;
};

// A new device id: 32 lower-case hexadecimal digits from the system's
// random source (the id alone claims a pending pairing).
std::string novo_device_id();

// Whether the agent runs `comando`: an object whose "tipo" is one of the
// kinds it knows ("spec", "fechar", "tecla", "replay", ...). Anything else
// is logged and dropped.
bool comando_executavel(nlohmann::json const& comando);

}  // namespace yonu
