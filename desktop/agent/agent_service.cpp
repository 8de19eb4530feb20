#include "desktop/agent/agent_service.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string_view>

#include "desktop/agent/replay_api.h"
#include "desktop/core/http_client.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/strings.h"
#include "platform/json_text.h"

namespace yonu {

namespace {

constexpr char kHeaderAgente[] = "X-Yonu-Agente";
constexpr std::int64_t kValidadeDoCodigoMs = 600000;
// A command fetch that brought no command the agent runs is followed by the
// next one only this long after it began: a service answering at once (a
// maintenance page, an empty list, a list of junk) is asked at most once a
// second, a held long poll at once.
constexpr std::int64_t kPisoSemComandoMs = 1000;

void log(std::string const& line) { dbg_log(line.c_str()); }

// A reply body as an object; anything else reads as an object without keys.
nlohmann::json objeto_de(std::string const& body) {
    auto doc = yonu::platform::parse_json_or_discarded(body, yonu::platform::kAgentReplyLimits);
    return doc.is_object() ? doc : nlohmann::json::object();
}

std::string texto(nlohmann::json const& obj, char const* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON number as a 64-bit integer (fractions truncated); nullopt when absent,
// not a number, or out of range.
std::optional<std::int64_t> inteiro(nlohmann::json const& obj, char const* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    double const d = it->get<double>();
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// An instant of the service's clock (ms since 1970): nullopt when absent or
// out of the range the arithmetic on it is safe for.
std::optional<std::int64_t> tempo_do_servico(nlohmann::json const& obj, char const* key) {
    auto const t = inteiro(obj, key);
    if (!t || *t < 0 || *t > AgentService::kMaxTempoDoServicoMs) return std::nullopt;
    return t;
}

}  // namespace

AgentService::AgentService() : AgentService(platform::real_clock()) {}

AgentService::AgentService(std::shared_ptr<platform::Clock> clock)
    : clock_(clock ? std::move(clock) : platform::real_clock()) {}

AgentService::~AgentService() { stop(); }

void AgentService::set_api_base(std::string const& base) {
    std::lock_guard<std::mutex> lock(mu_);
    api_base_ = base;
}
void AgentService::set_version(std::string const& versao) {
    std::lock_guard<std::mutex> lock(mu_);
    versao_ = versao;
}
void AgentService::set_nome(std::string const& nome) {
    std::lock_guard<std::mutex> lock(mu_);
    nome_ = nome;
}
void AgentService::set_device_id(std::string const& id) {
    std::lock_guard<std::mutex> lock(mu_);
    device_id_ = id;
}
void AgentService::set_credencial(std::string const& credencial) {
    std::lock_guard<std::mutex> lock(mu_);
    credencial_ = credencial;
}
void AgentService::set_on_estado(std::function<void(nlohmann::json const&)> cb) {
    std::function<void(nlohmann::json const&)> old;
    std::lock_guard<std::mutex> lock(mu_);
    old.swap(on_estado_);
    on_estado_ = std::move(cb);
}
void AgentService::set_on_credencial(std::function<void(std::string const&)> cb) {
    std::function<void(std::string const&)> old;
    std::lock_guard<std::mutex> lock(mu_);
    old.swap(on_credencial_);
    on_credencial_ = std::move(cb);
}
void AgentService::set_on_comando(std::function<void(nlohmann::json const&)> cb) {
    std::function<void(nlohmann::json const&)> old;
    std::lock_guard<std::mutex> lock(mu_);
    old.swap(on_comando_);
    on_comando_ = std::move(cb);
}
void AgentService::set_jogo_aberto(std::function<bool()> probe) {
    std::function<bool()> old;
    std::lock_guard<std::mutex> lock(mu_);
    old.swap(jogo_aberto_);
    jogo_aberto_ = std::move(probe);
}

// ------------------------------------------------------------- lifecycle

void AgentService::start() {
    if (rodando_.exchange(true)) return;
    parando_ = false;
    thread_sinal_ = std::thread([this] { run(); });
    thread_comandos_ = std::thread([this] { run_comandos(); });
}

void AgentService::stop() {
    if (!rodando_.exchange(false)) return;
    parando_ = true;
    {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
    }
    if (thread_sinal_.joinable()) thread_sinal_.join();
    if (thread_comandos_.joinable()) thread_comandos_.join();
}

bool AgentService::dormir_ms(std::int64_t ms) {
    std::unique_lock<std::mutex> lock(mu_);
    clock_->wait_for(cv_, lock, std::chrono::milliseconds(ms), [this] { return !rodando_.load(); });
    return rodando_.load();
}

std::int64_t AgentService::agora_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->system_now().time_since_epoch()).count();
}

void AgentService::run() {
    log("[Agente] modo agente ligado");
    publicar();
    while (rodando_) {
        bool pareado = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            pareado = !credencial_.empty();
        }
        std::int64_t pausa = 3000;
        if (pareado) {
            tick_sinal();
            std::lock_guard<std::mutex> lock(mu_);
            pausa = conectado_ ? 10000 : 5000;
        } else {
            tick_pareamento();
        }
        if (!dormir_ms(pausa)) break;
    }
    log("[Agente] parado");
}

void AgentService::run_comandos() {
    while (rodando_) {
        bool pareado = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            pareado = !credencial_.empty();
        }
        if (!pareado) {
            if (!dormir_ms(1000)) break;
            continue;
        }
        auto const inicio = clock_->now();
        if (!buscar_comandos()) {
            if (!dormir_ms(3000)) break;
            continue;
        }
        if (trouxe_comandos_) continue;
        auto const passou = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - inicio).count();
        if (passou < kPisoSemComandoMs && !dormir_ms(kPisoSemComandoMs - passou)) break;
    }
}

// ----------------------------------------------------------------- state

void AgentService::set_atividade(std::string const& atividade, std::string const& detalhe) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (atividade == atividade_ && detalhe == detalhe_) return;
        atividade_ = atividade;
        detalhe_ = detalhe;
    }
    publicar();
}

void AgentService::trocar(std::string AgentService::*member, std::string const& value) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (this->*member == value) return;
        this->*member = value;
    }
    publicar();
}

void AgentService::set_coletor(std::string const& coletor) { trocar(&AgentService::coletor_, coletor); }
void AgentService::set_transmissao(std::string const& transmissao) { trocar(&AgentService::transmissao_, transmissao); }

void AgentService::set_inicio(std::string const& inicio, std::string const& grupo) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (inicio == inicio_ && grupo == grupo_) return;
        inicio_ = inicio;
        grupo_ = grupo;
    }
    publicar();
}

std::string AgentService::grupo_de_inicio() const {
    std::lock_guard<std::mutex> lock(mu_);
    return grupo_;
}

nlohmann::json AgentService::snapshot_locked() const {
    nlohmann::json s = {
        {"pareado", !credencial_.empty()}, {"nome", nome_},       {"versao", versao_}, {"conectado", conectado_},
        {"atividade", atividade_},         {"detalhe", detalhe_}, {"papel", papel_},   {"coletor", coletor_},
        {"transmissao", transmissao_},     {"inicio", inicio_},
    };
    if (credencial_.empty() && !codigo_.empty()) {
        s["codigo"] = codigo_;
        s["expiraEm"] = expira_em_;
    }
    if (!erro_.empty()) s["erro"] = erro_;
    return s;
}

nlohmann::json AgentService::snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return snapshot_locked();
}

void AgentService::publicar() {
    std::function<void(nlohmann::json const&)> cb;
    nlohmann::json s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!on_estado_) return;
        cb = on_estado_;
        s = snapshot_locked();
    }
    cb(s);
}

// --------------------------------------------------------------- pairing

void AgentService::tick_pareamento() {
    std::string base, device, nome, versao, codigo;
    std::int64_t expira = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        base = api_base_;
        device = device_id_;
        nome = nome_;
        versao = versao_;
        codigo = codigo_;
        expira = expira_em_;
    }
    HttpClient http;
    if (!codigo.empty() && agora_ms() < expira) {
        auto const reply = http.get(base + "/agentes/pareamento/" + percent_encode(device));
        if (!reply.ok) return;
        auto const doc = yonu::platform::parse_json_or_discarded(reply.body, yonu::platform::kAgentReplyLimits);
        if (!doc.is_object()) return;
        std::string const status = texto(doc, "status");
        if (status == "pareado") {
            auto token = doc.find("token");
            if (token == doc.end() || !token->is_string()) return;
            std::function<void(std::string const&)> cb;
            std::string credencial = token->get<std::string>();
            std::string nome_agora;
            {
                std::lock_guard<std::mutex> lock(mu_);
                credencial_ = credencial;
                if (auto n = doc.find("nome"); n != doc.end() && n->is_string()) nome_ = n->get<std::string>();
                codigo_.clear();
                erro_.clear();
                cb = on_credencial_;
                nome_agora = nome_;
            }
            log("[Agente] pareado como " + nome_agora);
            if (cb) cb(credencial);
            publicar();
        } else if (status == "expirado") {
            std::lock_guard<std::mutex> lock(mu_);
            codigo_.clear();
        }
        return;
    }
    nlohmann::json const body = {{"deviceId", device}, {"nome", nome}, {"versao", versao}};
    auto const reply = http.post(base + "/agentes/pareamento", body.dump());
    auto const now = agora_ms();
    auto const doc = reply.ok ? yonu::platform::parse_json_or_discarded(reply.body, yonu::platform::kAgentReplyLimits)
                              : nlohmann::json();
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (doc.is_object() && doc.contains("codigo") && doc["codigo"].is_string()) {
            codigo_ = doc["codigo"].get<std::string>();
            auto const expira_em = tempo_do_servico(doc, "expiraEm");
            expira_em_ = expira_em ? *expira_em : now + kValidadeDoCodigoMs;
            erro_.clear();
        } else {
            codigo_.clear();
            erro_ = reply.status != 0
                        ? "Servidor recusou o pedido de código (HTTP " + std::to_string(reply.status) + ")"
                        : "Sem conexão com o yonu";
        }
    }
    publicar();
}

// ------------------------------------------------------------- heartbeat

void AgentService::tick_sinal() {
    std::function<bool()> probe;
    std::string atividade;
    {
        std::lock_guard<std::mutex> lock(mu_);
        probe = jogo_aberto_;
        atividade = atividade_;
    }
    if (atividade == "assistindo" && probe && !probe()) set_atividade("parado", "");

    std::string base, credencial;
    nlohmann::json estado;
    {
        std::lock_guard<std::mutex> lock(mu_);
        base = api_base_;
        credencial = credencial_;
        atividade = atividade_;
        estado = {{"versao", versao_},   {"atividade", atividade_},     {"detalhe", detalhe_},
                  {"coletor", coletor_}, {"transmissao", transmissao_}, {"inicio", inicio_},
                  {"grupo", grupo_}};
    }
    std::string const inicio = estado["inicio"].get<std::string>();
    if (credencial.empty()) return;

    double p = -1;
    if (atividade == "assistindo") {
        auto const reply = replay_api("GET", "/replay/playback", "");
        if (reply.ok) {
            auto const doc = yonu::platform::parse_json_or_discarded(reply.body, yonu::platform::kGameReplyLimits);
            if (doc.is_object() && doc.contains("time") && doc["time"].is_number()) p = doc["time"].get<double>();
        }
    }
    std::int64_t const r = agora_ms();
    if (p >= 0) {
        estado["tempo"] = p;
        estado["tempoEm"] = r;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (tem_diferenca_) estado["diferenca"] = diferenca_;
    }

    HttpClient http;
    http.set_stop_check([this] { return parando_.load(); });
    std::int64_t const s = agora_ms();
    auto const reply =
        http.post(base + "/agentes/sinal", nlohmann::json{{"estado", estado}}.dump(), {{kHeaderAgente, credencial}});
    std::int64_t const a = agora_ms();

    std::unique_lock<std::mutex> lock(mu_);
    if (reply.status == 401) {
        credencial_.clear();
        erro_.clear();
        conectado_ = false;
        auto cb = on_credencial_;
        lock.unlock();
        if (cb) {
            log("[Agente] removido no painel: voltando pro pareamento");
            cb(std::string());
        }
        publicar();
        return;
    }
    if (!reply.ok) {
        bool const era = conectado_;
        conectado_ = false;
        lock.unlock();
        if (era) publicar();
        return;
    }
    auto const doc = objeto_de(reply.body);
    bool mudou = false;
    if (auto n = doc.find("nome"); n != doc.end() && n->is_string() && n->get<std::string>() != nome_) {
        nome_ = n->get<std::string>();
        mudou = true;
    }
    if (auto pa = doc.find("papel"); pa != doc.end() && pa->is_string() && pa->get<std::string>() != papel_) {
        papel_ = pa->get<std::string>();
        mudou = true;
    }
    if (auto agora = tempo_do_servico(doc, "agora"); agora && a - s < 3000) offset_servidor_ms_ = *agora - (s + a) / 2;
    tem_diferenca_ = false;
    std::optional<std::pair<double, std::int64_t>> alvo;
    if (inicio != "carregando" && inicio != "pronto" && inicio != "pausado" && p >= 0) {
        auto si = doc.find("sincronia");
        if (si != doc.end() && si->is_object()) {
            auto tempo = si->find("tempo");
            auto em = tempo_do_servico(*si, "em");
            if (tempo != si->end() && tempo->is_number() && em) alvo.emplace(tempo->get<double>(), *em);
        }
    }
    bool const publicar_agora = !conectado_ || !erro_.empty() || mudou;
    conectado_ = true;
    erro_.clear();
    lock.unlock();
    if (alvo && alvo->second > 0) sincronizar(alvo->first, alvo->second, p, r);
    if (publicar_agora) publicar();
}

void AgentService::sincronizar(double tempo_alvo, std::int64_t em, double p, std::int64_t r) {
    std::int64_t const n = agora_ms();
    double const g = tempo_alvo + static_cast<double>(n + offset_servidor_ms_.load() - em) / 1000.0;
    double const c = p + static_cast<double>(n - r) / 1000.0;
    double const d = g - c;
    if (std::fabs(d) > 1.0) {
        auto const reply = replay_api("POST", "/replay/playback", nlohmann::json{{"time", g}}.dump());
        log("[Agente] sincronia: " + format_fixed(d, 6) + " s de diferença, pulando pra " + format_fixed(g, 6) +
            " (HTTP " + std::to_string(reply.status) + ")");
    }
    std::lock_guard<std::mutex> lock(mu_);
    diferenca_ = d;
    tem_diferenca_ = true;
}

// -------------------------------------------------------------- commands

bool AgentService::buscar_comandos() {
    std::string base, credencial;
    {
        std::lock_guard<std::mutex> lock(mu_);
        base = api_base_;
        credencial = credencial_;
    }
    HttpClient http;
    http.set_stop_check([this] { return parando_.load(); });
    trouxe_comandos_ = false;
    auto const reply = http.get(base + "/agentes/comandos?espera=8", {{kHeaderAgente, credencial}});
    if (parando_) return false;
    if (!reply.ok) return false;
    auto const doc = yonu::platform::parse_json_or_discarded(reply.body, yonu::platform::kAgentReplyLimits);
    if (!doc.is_object() || !doc.contains("comandos") || !doc["comandos"].is_array()) return true;
    std::function<void(nlohmann::json const&)> cb;
    {
        std::lock_guard<std::mutex> lock(mu_);
        cb = on_comando_;
    }
    trouxe_comandos_ = std::any_of(doc["comandos"].begin(), doc["comandos"].end(), comando_executavel);
    for (auto const& comando : doc["comandos"]) {
        std::string tipo = comando.is_object() ? texto(comando, "tipo") : std::string();
        if (!comando.is_object() || !comando.contains("tipo") || !comando["tipo"].is_string()) tipo = "?";
        log("[Agente] comando: " + tipo);
        if (cb) cb(comando);
    }
    return true;
}

// --------------------------------------------------------------- reports

std::string AgentService::replay_url(std::string const& replay_id, char const* tail) const {
    return api_base_ + "/agentes/replays/" + percent_encode(replay_id) + tail;
}

bool AgentService::enviar_replay(std::string const& replay_id, std::string const& file_path,
                                 std::string const& content_type) {
    std::string url, credencial;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (credencial_.empty() || !is_path_segment(replay_id)) return false;
        url = replay_url(replay_id, "/video");
        credencial = credencial_;
    }
    HttpClient http;
    auto const reply = http.put_file(url, file_path, content_type, {}, {}, {{kHeaderAgente, credencial}});
    log("[Agente] replay " + replay_id + " enviado: HTTP " + std::to_string(reply.status));
    return reply.ok;
}

void AgentService::estado_do_replay(std::string const& replay_id, std::string const& estado,
                                    std::string const& motivo) {
    std::string url, credencial;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (credencial_.empty() || !is_path_segment(replay_id)) return;
        url = replay_url(replay_id, "/estado");
        credencial = credencial_;
    }
    nlohmann::json body = {{"estado", estado}};
    if (!motivo.empty()) body["motivo"] = motivo;
    HttpClient http;
    (void)http.post(url, body.dump(), {{kHeaderAgente, credencial}});
}

void AgentService::enviar_diagnostico(nlohmann::json const& dados) {
    std::string base, credencial;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (credencial_.empty()) return;
        base = api_base_;
        credencial = credencial_;
    }
    HttpClient http;
    auto const reply = http.post(base + "/agentes/diagnostico", nlohmann::json{{"dados", dados}}.dump(),
                                 {{kHeaderAgente, credencial}});
    log("[Agente] diagnóstico enviado: HTTP " + std::to_string(reply.status));
}

void AgentService::enviar_camera(nlohmann::json const& render) {
    std::string base, credencial;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (credencial_.empty()) return;
        base = api_base_;
        credencial = credencial_;
    }
    HttpClient http;
    (void)http.post(base + "/agentes/camera", nlohmann::json{{"render", render}}.dump(), {{kHeaderAgente, credencial}});
}

// ------------------------------------------------------------- device id

std::string novo_device_id() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::array<unsigned char, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t const n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    std::string id(32, '0');
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = kHex[bytes[i] & 0x0F];
    return id;
}

bool comando_executavel(nlohmann::json const& comando) {
    // The kinds the shell's dispatcher acts on.
    static constexpr std::array<std::string_view, 13> kTipos = {
        "spec", "fechar",     "coletor",   "tecla",     "render", "inicio",      "pausar",
        "play", "transmitir", "lerCamera", "sequencia", "replay", "diagnostico",
    };
    if (!comando.is_object()) return false;
    auto const it = comando.find("tipo");
    if (it == comando.end() || !it->is_string()) return false;
    auto const& tipo = it->get_ref<std::string const&>();
    return std::find(kTipos.begin(), kTipos.end(), tipo) != kTipos.end();
}

}  // namespace yonu
