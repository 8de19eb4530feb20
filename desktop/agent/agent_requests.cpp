// The agent's requests read from their commands: pure functions of the
// JSON, apart from everything the commands then drive.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/agent/agent_commands.h"
#include "desktop/agent/command_members.h"
#include "desktop/agent/replay_api.h"

namespace yonu {

PedidoDeTransmissao transmissao_de(nlohmann::json const& comando) {
    PedidoDeTransmissao p;
    p.ligar = membro::booleano(comando, "ligar");
    p.whip_url = membro::texto(comando, "whipUrl");
    p.stream_key = membro::texto(comando, "streamKey");
    std::string const captura = membro::texto(comando, "captura", "jogo");
    p.captura = captura == "janela" || captura == "tela" ? captura : "jogo";
    p.adaptador = static_cast<int>(std::clamp<std::int64_t>(membro::inteiro(comando, "adaptador"), 0, 7));
    return p;
}

bool pontos_de_camera(nlohmann::json const& pontos, std::vector<PontoDeCamera>& out, std::string& erro) {
    out.clear();
    if (!pontos.is_array() && !pontos.is_object()) {
        if (pontos.is_null()) return true;
        erro = "\"pontos\" não é uma lista";
        return false;
    }
    if (pontos.size() > kMaxPontosDeCamera) {
        erro = "mais de " + std::to_string(kMaxPontosDeCamera) + " pontos";
        return false;
    }
    static char const* const kMembros[6] = {"x", "y", "z", "giro", "inclinacao", "fov"};
    double t = 0.0;
    for (auto const& p : pontos) {
        if (!p.is_object()) {
            erro = "ponto " + std::to_string(out.size()) + " não é um objeto";
            return false;
        }
        PontoDeCamera ponto;
        for (int k = 0; k < 6; ++k) {
            ponto.v[static_cast<std::size_t>(k)] = k == 5 ? 45.0 : 0.0;
            auto it = p.find(kMembros[k]);
            if (it == p.end()) continue;
            if (!it->is_number()) {
                erro = "ponto " + std::to_string(out.size()) + ": \"" + kMembros[k] + "\" não é número";
                return false;
            }
            ponto.v[static_cast<std::size_t>(k)] = it->get<double>();
        }
        double dt = 0.0;
        if (auto it = p.find("dt"); it != p.end()) {
            if (!it->is_number()) {
                erro = "ponto " + std::to_string(out.size()) + ": \"dt\" não é número";
                return false;
            }
            dt = it->get<double>();
        }
        if (!std::isfinite(dt) || dt < 0.0) {
            erro = "ponto " + std::to_string(out.size()) + ": \"dt\" inválido";
            return false;
        }
        t += dt;
        if (t > kMaxDuracaoDeCamera) {
            erro = "caminho passa de " + std::to_string(static_cast<int>(kMaxDuracaoDeCamera)) + " s";
            return false;
        }
        ponto.t = t;
        out.push_back(ponto);
    }
    return true;
}

}  // namespace yonu
