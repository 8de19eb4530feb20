#include "desktop/agent/agent_spec.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>
#include <thread>

#include "desktop/agent/agent_commands.h"
#include "desktop/agent/agent_service.h"
#include "desktop/agent/coletor_do_agente.h"
#include "desktop/agent/replay_api.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/league_folder.h"
#include "desktop/shell/spectate.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "desktop/util/strings.h"
#include "platform/files.h"
#include "platform/json_text.h"

namespace yonu {

namespace {

constexpr char kLigada[] = "EnableReplayApi=1";
constexpr int kTentativasDeInicio = 240;

// Counts the launches, so that a launch's late report can tell that another
// has begun since.
std::atomic<std::int32_t> g_lancamentos{0};

void log(std::string const& line) { dbg_log(line.c_str()); }

// The first line, from `pos`, that is exactly "EnableReplayApi=1" (the
// line's end being CR, LF or the end of the content).
bool tem_linha_ligada(std::string const& content) {
    std::size_t pos = 0;
    while ((pos = content.find(kLigada, pos)) != std::string::npos) {
        bool const inicio_de_linha = pos == 0 || content[pos - 1] == '\n' || content[pos - 1] == '\r';
        std::size_t const fim = pos + sizeof kLigada - 1;
        bool const fim_de_linha = fim == content.size() || content[fim] == '\n' || content[fim] == '\r';
        if (inicio_de_linha && fim_de_linha) return true;
        pos = fim;
    }
    return false;
}

std::string com_replay_ligado(std::string content) {
    if (auto const pos = content.find("EnableReplayApi="); pos != std::string::npos) {
        auto const fim = content.find_first_of("\r\n", pos);
        content.replace(pos, fim == std::string::npos ? std::string::npos : fim - pos, kLigada);
        return content;
    }
    if (auto const pos = content.find("[General]"); pos != std::string::npos) {
        auto fim = content.find('\n', pos);
        if (fim == std::string::npos) {
            // The section header ends the file: the line goes on a line of its own.
            content += "\r\n";
            fim = content.size() - 1;
        }
        content.insert(fim + 1, std::string(kLigada) + "\r\n");
        return content;
    }
    if (!content.empty() && content.back() != '\n') content += "\r\n";
    return content + "[General]\r\n" + kLigada + "\r\n";
}

void inicio_sincronizado(std::int32_t geracao, std::string const& grupo) {
    auto const clock = agent_clock();
    for (int tentativa = 0; tentativa < kTentativasDeInicio; ++tentativa) {
        if (g_spec_geracao.load() != geracao) return;
        clock->sleep_for(std::chrono::milliseconds(1000));
        auto const reply = replay_api("GET", "/replay/playback", "");
        if (!reply.ok) continue;
        auto const doc = yonu::platform::parse_json_or_discarded(reply.body, yonu::platform::kGameReplyLimits);
        if (!doc.is_object()) continue;
        double length = 0;
        if (auto it = doc.find("length"); it != doc.end() && it->is_number()) length = it->get<double>();
        if (!(length > 0)) continue;
        clock->sleep_for(std::chrono::milliseconds(1500));
        if (g_spec_geracao.load() != geracao) return;
        std::string const body = grupo.empty() ? R"({"time":0,"paused":false})" : R"({"time":0,"paused":true})";
        auto const volta = replay_api("POST", "/replay/playback", body);
        log("[Agente] spec carregado (" + format_fixed(length, 6) + " s disponíveis): volta pro 0:00 -> HTTP " +
            std::to_string(volta.status));
        if (auto agent = g_app.agent) {
            if (volta.ok)
                agent->set_inicio(grupo.empty() ? "rodando" : "pronto", grupo);
            else
                agent->set_inicio("", "");
        }
        return;
    }
    if (g_spec_geracao.load() != geracao) return;
    log("[Agente] spec não carregou em 4 min: sem volta pro início");
    if (auto agent = g_app.agent) agent->set_inicio("", "");
}

struct PedidoDeSpec {
    SpecArgs args;
    std::string rotulo;
    nlohmann::json coletor;  // null: none
    std::string grupo;
};

// The game's file holds all of the player's settings: the new content goes to
// a temporary beside it, which then replaces it in one rename (atomic on the
// same file system), so a failed write leaves the old file whole. The file
// keeps its permission bits.
bool gravar_por_cima(std::string const& path, std::string const& content) {
    int const modo_antigo = platform::file_mode(path);
    mode_t const modo = modo_antigo >= 0 ? static_cast<mode_t>(modo_antigo) : 0644;
    switch (platform::write_replace(path, content, modo)) {
        case platform::AtomicWriteResult::Ok:
            // The temporary was created under the umask; the file had its own bits.
            if (modo_antigo >= 0) platform::set_file_mode(path, modo);
            return true;
        case platform::AtomicWriteResult::OpenFailed:
        case platform::AtomicWriteResult::WriteFailed:
        case platform::AtomicWriteResult::RenameFailed:
            return false;
    }
    return false;
}

// The spec's slot: the folder picker and the launch of a "spec" command.
AgentSlot& vaga_do_spec() {
    static AgentSlot& vaga = *new AgentSlot("spec");
    return vaga;
}

void lancar_com_pasta(std::wstring const& pasta, PedidoDeSpec const& pedido) {
    lembrar_pasta_do_lol(pasta);
    coletor_do_agente(nullptr);
    // The launch closes the game running, then watches the new one through
    // its first seconds: in the spectate slot, one launch at a time (a flood of
    // "spec" runs the first and the newest, never two games at once), the
    // report back on the UI thread, where the commands run. A later launch or
    // a "fechar" meanwhile makes it stale.
    std::int32_t const lancamento = ++g_lancamentos;
    std::int32_t const geracao = g_spec_geracao.load();
    bool const aceito = vaga_do_spec().submit([pasta, pedido, lancamento, geracao] {
        if (g_lancamentos.load() != lancamento || g_spec_geracao.load() != geracao) return;
        garantir_replay_api(pasta);
        if (fechar_jogo_do_agente()) agent_clock()->sleep_for(std::chrono::milliseconds(1500));
        std::string erro = lancar_spec(pasta, pedido.args);
        post_to_ui_thread([pedido, erro = std::move(erro), lancamento, geracao] {
            if (g_lancamentos.load() != lancamento || g_spec_geracao.load() != geracao) {
                log("[Agente] spec de " + pedido.rotulo + " substituído antes de abrir: resultado descartado");
                return;
            }
            std::shared_ptr<AgentService> agent = g_app.agent;
            if (!erro.empty()) {
                if (agent) agent->set_atividade("parado", erro);
                return;
            }
            if (agent) agent->set_atividade("assistindo", "Assistindo " + pedido.rotulo);
            preparar_inicio(pedido.grupo);
            if (pedido.coletor.is_object()) coletor_do_agente(&pedido.coletor);
        });
    });
    if (!aceito) {
        if (auto agent = g_app.agent) agent->set_atividade("parado", "Agente ocupado, tente de novo");
    }
}

}  // namespace

void garantir_replay_api(std::wstring const& lol_folder) {
    std::string const folder = wide_to_utf8(lol_folder) + "/Config";
    std::string const path = folder + "/game.cfg";
    std::string content;
    // A game.cfg that is there but cannot be read (not a regular file, too
    // large) is left as it is: writing over it would lose the user's settings.
    if (platform::path_exists(path) && !read_file(path, content)) {
        log("[Agente] game.cfg ilegível; Replay API não ligada");
        return;
    }
    if (tem_linha_ligada(content)) return;
    content = com_replay_ligado(std::move(content));
    ::mkdir(folder.c_str(), 0755);
    if (gravar_por_cima(path, content))
        log("[Agente] Replay API ligada no game.cfg");
    else
        log("[Agente] não deu pra gravar o game.cfg");
}

void preparar_inicio(std::string const& grupo) {
    std::int32_t const geracao = ++g_spec_geracao;
    if (auto agent = g_app.agent) agent->set_inicio("carregando", grupo);
    std::thread([geracao, grupo] { inicio_sincronizado(geracao, grupo); }).detach();
}

void comando_spec(nlohmann::json const& comando) {
    std::shared_ptr<AgentService> agent = g_app.agent;
    if (!agent) return;
    PedidoDeSpec pedido;
    auto const spec = comando.find("spec");
    std::string const texto_spec = spec != comando.end() && spec->is_object() ? spec->dump() : std::string("null");
    if (!spec_args_de(texto_spec, pedido.args).empty()) {
        agent->set_atividade("parado", "Comando de spec inválido");
        return;
    }
    auto texto = [&](char const* key, std::string const& def) {
        auto it = comando.find(key);
        return it != comando.end() && it->is_string() ? it->get<std::string>() : def;
    };
    pedido.rotulo = texto("rotulo", "Partida " + pedido.args.matchGameId);
    pedido.grupo = texto("grupo", "");
    if (auto c = comando.find("coletor"); c != comando.end() && c->is_object()) pedido.coletor = *c;

    std::wstring const pasta = pasta_do_lol();
    if (!pasta.empty()) {
        lancar_com_pasta(pasta, pedido);
        return;
    }
    agent->set_atividade("parado", "Escolha a pasta do League of Legends neste PC");
    vaga_do_spec().submit([pedido] {
        std::wstring escolhida;
        std::string const erro = perguntar_pasta_do_lol(escolhida);
        post_to_ui_thread([pedido, escolhida, erro] {
            if (erro.empty()) {
                lancar_com_pasta(escolhida, pedido);
            } else if (auto agent = g_app.agent) {
                agent->set_atividade("parado", erro);
            }
        });
    });
}

}  // namespace yonu
