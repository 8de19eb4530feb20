#include "desktop/agent/replay_queue.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/agent/agent_commands.h"
#include "desktop/agent/agent_service.h"
#include "desktop/agent/replay_api.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "desktop/util/process.h"
#include "desktop/util/strings.h"
#include "platform/json_text.h"
#include "platform/wine_path.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Ms = std::chrono::milliseconds;

// Polls of a finishing recording at most, past the 90 every range gets: a
// whole day of replay.
constexpr double kMaxRecordingPolls = 4.0 * 24 * 3600;

struct NaFila {
    std::shared_ptr<AgentService> agent;
    PedidoDeReplay pedido;
    std::shared_ptr<platform::Clock> clock;
};

std::mutex g_replays_mx;
std::condition_variable g_replays_cv;
std::deque<NaFila> g_replays;
bool g_replays_rodando = false;

void log_line(std::string const& line) { dbg_log(line.c_str()); }

// The game's replay interface answers with small flat documents.
json parse(std::string const& body) {
    json doc = yonu::platform::parse_json_or_discarded(body, yonu::platform::kGameReplyLimits);
    return doc.is_discarded() ? json() : doc;
}

template <typename T>
T member(json const& doc, char const* key, T fallback) {
    if (!doc.is_object()) return fallback;
    auto it = doc.find(key);
    if (it == doc.end()) return fallback;
    if constexpr (std::is_same_v<T, double>) {
        return it->is_number() ? it->get<double>() : fallback;
    } else if constexpr (std::is_same_v<T, bool>) {
        return it->is_boolean() ? it->get<bool>() : fallback;
    } else {
        return it->is_string() ? it->get<std::string>() : fallback;
    }
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void trabalhador() {
    for (;;) {
        NaFila item;
        {
            std::lock_guard<std::mutex> lock(g_replays_mx);
            if (g_replays.empty()) {
                g_replays_rodando = false;
                g_replays_cv.notify_all();
                return;
            }
            item = std::move(g_replays.front());
            g_replays.pop_front();
        }
        PedidoDeReplay const& p = item.pedido;
        gravar_replay(item.agent, p.replayId, p.inicio, p.fim, p.foco, p.fov, *item.clock);
    }
}

}  // namespace

bool replay_id_valido(std::string const& id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::string pasta_do_replay(std::string const& replay_id) { return appdata_dir() + "/replays/" + replay_id; }

std::string pasta_para_o_jogo(std::string const& pasta) {
    // The game is a Windows program: it runs under Wine and reads Windows
    // paths, named through the Wine prefix it runs in (the running game's,
    // else the one it would get from our environment, which starts it).
    std::string prefixo;
    if (auto const jogos = find_own_processes_by_name(agent_game_exe_name()); !jogos.empty())
        prefixo = platform::wine_prefix_of(static_cast<int>(jogos.front().pid));
    if (prefixo.empty()) prefixo = platform::wine_prefix_of_this_process();
    return platform::wine_windows_path(prefixo, pasta);
}

void enfileirar_replay(std::shared_ptr<AgentService> agent, PedidoDeReplay pedido,
                       std::shared_ptr<platform::Clock> clock) {
    // The id becomes a folder that is deleted after the upload: only a plain
    // name may reach the file system.
    if (!replay_id_valido(pedido.replayId)) {
        log_line("[Replay] pedido descartado: id de replay inválido");
        return;
    }
    if (!(pedido.inicio < pedido.fim)) {
        log_line("[Replay] pedido descartado: trecho vazio (" + pedido.replayId + ")");
        return;
    }
    if (!clock) clock = platform::real_clock();
    bool iniciar = false;
    {
        std::lock_guard<std::mutex> lock(g_replays_mx);
        g_replays.push_back({std::move(agent), std::move(pedido), std::move(clock)});
        if (!g_replays_rodando) {
            g_replays_rodando = true;
            iniciar = true;
        }
    }
    if (iniciar) std::thread(trabalhador).detach();
}

bool esperar_fila_de_replays(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(g_replays_mx);
    return g_replays_cv.wait_for(lock, timeout, [] { return !g_replays_rodando; });
}

std::string focar_em(std::string const& foco, platform::Clock& clock) {
    std::vector<std::string> candidatos;
    json jogadores = parse(replay_api("GET", "/liveclientdata/playerlist", "").body);
    std::string const alvo = lower_ascii(foco);
    if (jogadores.is_array()) {
        for (json const& j : jogadores) {
            if (!j.is_object()) break;
            bool tipos_ok = true;
            for (char const* k : {"championName", "riotIdGameName", "summonerName", "riotId"})
                if (j.contains(k) && !j[k].is_string()) tipos_ok = false;
            if (!tipos_ok) break;
            std::string champ = member<std::string>(j, "championName", "");
            std::string game_name = member<std::string>(j, "riotIdGameName", "");
            std::string summoner = member<std::string>(j, "summonerName", "");
            if (alvo != lower_ascii(champ) && alvo != lower_ascii(game_name) && alvo != lower_ascii(summoner)) continue;
            for (std::string const& c : {game_name, summoner, champ, member<std::string>(j, "riotId", "")})
                if (!c.empty()) candidatos.push_back(c);
            break;
        }
    }
    candidatos.push_back(foco);
    for (std::string const& c : candidatos) {
        replay_api("POST", "/replay/render", json{{"cameraAttached", true}, {"selectionName", c}}.dump());
        clock.sleep_for(Ms(150));
        std::string sel = member<std::string>(parse(replay_api("GET", "/replay/render", "").body), "selectionName", "");
        log_line("[Replay] foco \"" + c + "\" -> seleção \"" + sel + "\"");
        if (!sel.empty()) return sel;
    }
    return {};
}

void gravar_replay(std::shared_ptr<AgentService> const& agent, std::string const& replay_id, double inicio, double fim,
                   std::string const& foco, double fov, platform::Clock& clock) {
    if (!agent) return;
    auto falhar = [&](std::string const& motivo) {
        log_line("[Replay] " + replay_id + " falhou: " + motivo);
        agent->estado_do_replay(replay_id, "falhou", motivo);
    };
    // Also checked here: the id names the folder deleted below.
    if (!replay_id_valido(replay_id)) {
        log_line("[Replay] pedido descartado: id de replay inválido");
        return;
    }
    // The replay holds nothing before its start: a range the service begins
    // there (or absurdly far before it) records from 0 and waits for what
    // the replay can really play.
    inicio = std::max(inicio, 0.0);
    if (!(inicio < fim)) {
        log_line("[Replay] pedido descartado: trecho vazio (" + replay_id + ")");
        return;
    }

    HttpResponse playback = replay_api("GET", "/replay/playback", "");
    HttpResponse render = replay_api("GET", "/replay/render", "");
    json estado = parse(playback.body);
    if (!playback.ok || !estado.is_object()) {
        falhar("a Replay API não respondeu (spec aberto? EnableReplayApi?) HTTP " + std::to_string(playback.status));
        return;
    }
    double const t0 = member(estado, "time", 0.0);
    bool const pausado0 = member(estado, "paused", false);
    double const length = member(estado, "length", 0.0);
    json const salvo = parse(render.body);
    if (fim > length) {
        falhar("o fim do trecho ainda não aconteceu no spec (" + format_fixed(length, 6) + " s disponíveis)");
        return;
    }

    auto const inicio_em = clock.now();
    agent->estado_do_replay(replay_id, "gravando", "");
    double const alvo = inicio - 1;
    replay_api("POST", "/replay/playback", json{{"paused", true}, {"time", std::max(alvo, 0.0)}}.dump());
    for (int i = 0; i < 40; ++i) {
        clock.sleep_for(Ms(250));
        json s = parse(replay_api("GET", "/replay/playback", "").body);
        if (s.is_object() && !member(s, "seeking", false) && std::abs(member(s, "time", 0.0) - alvo) < 3) break;
    }
    HttpResponse fov_r =
        replay_api("POST", "/replay/render", json{{"fieldOfView", fov}, {"interfaceAll", false}}.dump());
    log_line("[Replay] fov " + format_fixed(fov, 6) + " -> HTTP " + std::to_string(fov_r.status));
    if (!foco.empty() && focar_em(foco, clock).empty())
        agent->estado_do_replay(replay_id, "gravando",
                                "não achei \"" + foco + "\" na partida; gravando com a câmera livre");

    std::string const pasta = pasta_do_replay(replay_id);
    ensure_dir(pasta);
    json pedido = {{"recording", true},
                   {"startTime", inicio},
                   {"endTime", fim},
                   {"codec", "webm"},
                   {"framesPerSecond", 30},
                   {"enforceFrameRate", true},
                   {"lossless", false},
                   {"replaySpeed", 1.0},
                   {"width", 1920},
                   {"height", 1080},
                   {"path", pasta_para_o_jogo(pasta) + "\\"}};
    HttpResponse rec = replay_api("POST", "/replay/recording", pedido.dump());
    log_line("[Replay] /replay/recording -> HTTP " + std::to_string(rec.status) + " " + rec.body.substr(0, 300));
    if (!rec.ok) {
        falhar("a gravação nativa recusou: HTTP " + std::to_string(rec.status) + " " + rec.body.substr(0, 200));
        return;
    }
    replay_api("POST", "/replay/playback", R"({"paused":false})");

    // fim was checked against the replay's length; the cap keeps a length the
    // game got wrong from making the wait endless.
    double const polls = std::min(std::trunc((fim - inicio) * 4), kMaxRecordingPolls) + 90;
    long const limite = static_cast<long>(polls);
    bool terminou = false;
    std::string ultimo;
    for (long i = 0; i < limite; ++i) {
        clock.sleep_for(Ms(1000));
        HttpResponse r = replay_api("GET", "/replay/recording", "");
        ultimo = r.body.substr(0, 300);
        json s = parse(r.body);
        if (r.ok && s.is_object() && !member(s, "recording", true)) {
            terminou = true;
            break;
        }
    }

    json volta = {{"selectionName", member<std::string>(salvo, "selectionName", "")},
                  {"cameraAttached", member(salvo, "cameraAttached", false)},
                  {"interfaceAll", member(salvo, "interfaceAll", true)}};
    if (salvo.is_object() && salvo.contains("fieldOfView") && salvo["fieldOfView"].is_number())
        volta["fieldOfView"] = salvo["fieldOfView"];
    replay_api("POST", "/replay/render", volta.dump());
    double t = t0;
    if (!pausado0) t += std::chrono::duration<double>(clock.now() - inicio_em).count();
    replay_api("POST", "/replay/playback", json{{"paused", pausado0}, {"time", t}}.dump());

    if (!terminou) {
        falhar("a gravação não terminou a tempo; último estado: " + ultimo);
        return;
    }

    fs::path video;
    fs::file_time_type mais_novo{};
    std::error_code ec;
    for (fs::directory_iterator it(pasta, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2) || it->file_size(e2) == 0 || e2) continue;
        auto quando = it->last_write_time(e2);
        if (video.empty() || quando > mais_novo) {
            video = it->path();
            mais_novo = quando;
        }
    }
    if (video.empty()) {
        falhar("a gravação terminou mas nenhum arquivo apareceu em " + pasta + "; estado: " + ultimo);
        return;
    }
    agent->estado_do_replay(replay_id, "subindo", "");
    std::string const tipo = video.extension() == ".mp4" ? "video/mp4" : "video/webm";
    if (agent->enviar_replay(replay_id, video.string(), tipo)) {
        fs::remove_all(pasta, ec);
        log_line("[Replay] " + replay_id + " pronto");
    } else {
        falhar("o upload do vídeo falhou");
    }
}

}  // namespace yonu
