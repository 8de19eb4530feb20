#include "desktop/agent/replay_control.h"

#include <mutex>

#include "desktop/agent/agent_service.h"
#include "desktop/agent/replay_api.h"
#include "desktop/core/config_manager.h"
#include "desktop/league/lcu_service.h"
#include "desktop/shell/app_state.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/strings.h"
#include "platform/json_text.h"

namespace yonu {
namespace {

using nlohmann::json;
using Ms = std::chrono::milliseconds;

std::mutex g_chave_mutex;
std::string g_ultima_chave;

void log_line(std::string const& line) { dbg_log(line.c_str()); }

json parse_ok(HttpResponse const& r) {
    if (!r.ok) return json();
    json doc = yonu::platform::parse_json_or_discarded(r.body, yonu::platform::kGameReplyLimits);
    return doc.is_discarded() ? json() : doc;
}

}  // namespace

void replay_render(std::shared_ptr<AgentService> /*agent*/, std::string const& render) {
    HttpResponse r = replay_api("POST", "/replay/render", render);
    log_line("[Agente] replay/render -> HTTP " + std::to_string(r.status) + " " + r.body.substr(0, 200));
}

void replay_inicio_ou_pausa(std::shared_ptr<AgentService> agent, bool inicio) {
    HttpResponse r =
        replay_api("POST", "/replay/playback", inicio ? R"({"time":0,"paused":true})" : R"({"paused":true})");
    log_line(std::string("[Agente] ") + (inicio ? "volta pro início" : "pausa") + " -> HTTP " +
             std::to_string(r.status));
    if (r.ok && agent) agent->set_inicio("pausado", "");
}

void replay_play(std::shared_ptr<AgentService> agent, std::int64_t em, std::shared_ptr<platform::Clock> clock) {
    if (!clock) clock = platform::real_clock();
    // An instant beyond the service's range is no instant: play at once.
    if (em > 0 && em <= AgentService::kMaxTempoDoServicoMs) {
        std::int64_t offset = agent ? agent->offset_servidor_ms() : 0;
        std::int64_t agora = std::chrono::duration_cast<Ms>(clock->system_now().time_since_epoch()).count();
        std::int64_t espera = em - offset - agora;
        if (espera >= 1 && espera <= 9999) clock->sleep_for(Ms(espera));
    }
    HttpResponse r = replay_api("POST", "/replay/playback", R"({"paused":false})");
    log_line("[Agente] play -> HTTP " + std::to_string(r.status));
    if (r.ok && agent) agent->set_inicio("rodando", agent->grupo_de_inicio());
}

void replay_ler_camera(std::shared_ptr<AgentService> agent) {
    json camera = parse_ok(replay_api("GET", "/replay/render", ""));
    if (agent) agent->enviar_camera(camera);
}

void replay_sequencia(std::shared_ptr<AgentService> /*agent*/, json const& pontos_json,
                      std::shared_ptr<platform::Clock> clock) {
    if (!clock) clock = platform::real_clock();
    // Checked before the replay is touched: a refused path changes nothing.
    std::vector<PontoDeCamera> pontos;
    std::string erro;
    if (!pontos_de_camera(pontos_json, pontos, erro)) {
        log_line("[Agente] sequência descartada: " + erro);
        return;
    }
    HttpResponse playback = replay_api("GET", "/replay/playback", "");
    HttpResponse render = replay_api("GET", "/replay/render", "");
    double r = 0.0;
    json estado = yonu::platform::parse_json_or_discarded(playback.body, yonu::platform::kGameReplyLimits);
    if (estado.is_object() && estado.contains("time") && estado["time"].is_number()) r = estado["time"].get<double>();
    json salvo = yonu::platform::parse_json_or_discarded(render.body, yonu::platform::kGameReplyLimits);

    replay_api("POST", "/replay/render", R"({"cameraAttached":false,"cameraMode":"fps"})");
    double e = 0.0;
    json trilhas = trilhas_de_camera(pontos, r, e);
    HttpResponse seq = replay_api("POST", "/replay/sequence", trilhas.dump());
    std::size_t n = pontos_json.is_array() || pontos_json.is_object() ? pontos_json.size() : 0;
    log_line("[Agente] sequência de " + std::to_string(n) + " pontos a partir de " + format_fixed(r, 6) + " -> HTTP " +
             std::to_string(seq.status) + " " + seq.body.substr(0, 200));

    // The path's length plus 2 s; the path is bounded, so is the wait.
    clock->sleep_for(Ms(static_cast<std::int64_t>(((r + 0.5 + e) - r + 1.5) * 1000)));
    replay_api("POST", "/replay/sequence", "{}");
    if (salvo.is_object()) {
        json volta = json::object();
        for (char const* k : {"cameraMode", "cameraAttached", "fieldOfView"})
            if (salvo.contains(k)) volta[k] = salvo[k];
        if (!volta.empty()) replay_api("POST", "/replay/render", volta.dump());
    }
}

void replay_diagnostico(std::shared_ptr<AgentService> agent, std::vector<std::string> const& segredos) {
    json doc = json::object();
    auto secao = [&](char const* nome, char const* path, char const* membro) {
        HttpResponse r = replay_api("GET", path, "");
        json s = {{"status", r.status}};
        json parsed = parse_ok(r);
        if (!parsed.is_null() || (r.ok && r.body == "null")) s[membro] = parsed;
        doc[nome] = s;
    };
    secao("swagger", "/swagger/v3/openapi.json", "schema");
    secao("render", "/replay/render", "atual");
    secao("playback", "/replay/playback", "atual");
    doc["logs"] = {{"app", mascarar_segredos(fim_do_log(L"yonu-debug.log"), segredos)},
                   {"recorder", mascarar_segredos(fim_do_log(L"yonu-recorder-debug.log"), segredos)}};
    if (agent) agent->enviar_diagnostico(doc);
}

std::vector<std::string> segredos_do_diagnostico() {
    std::vector<std::string> s;
    s.push_back(identity_snapshot().auth_token);
    if (g_app.config) {
        s.push_back(g_app.config->authToken);
        s.push_back(g_app.config->agenteToken);
    }
    if (g_app.lcu) s.push_back(g_app.lcu->lcu_token());
    {
        std::lock_guard<std::mutex> lock(g_chave_mutex);
        s.push_back(g_ultima_chave);
    }
    // Longest first, so a secret holding another is masked whole.
    std::sort(s.begin(), s.end(), [](auto const& a, auto const& b) { return a.size() > b.size(); });
    return s;
}

void lembrar_chave_de_transmissao(std::string const& chave) {
    std::lock_guard<std::mutex> lock(g_chave_mutex);
    if (!chave.empty()) g_ultima_chave = chave;
}

}  // namespace yonu
