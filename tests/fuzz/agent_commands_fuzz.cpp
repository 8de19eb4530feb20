// The agent's commands as the service sends them, through the JSON door:
// the stream command's members come out normalised whatever they were, and a
// camera path that is accepted keeps the bounds its reader promises
// (at most the point limit, times from zero, never decreasing, within the
// duration limit, every value finite).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/agent/agent_commands.h"
#include "desktop/agent/replay_api.h"
#include "fuzz_support.h"
#include "platform/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    nlohmann::json const comando = yonu::platform::parse_json_or_discarded(yonu::fuzz::text(data, size));
    if (comando.is_discarded() || !comando.is_object()) return 0;
    yonu::PedidoDeTransmissao const p = yonu::transmissao_de(comando);
    yonu::fuzz::check(p.captura == "jogo" || p.captura == "janela" || p.captura == "tela", "a known capture");
    yonu::fuzz::check(p.adaptador >= 0 && p.adaptador <= 7, "an adapter within 0..7");

    auto const it = comando.find("pontos");
    if (it == comando.end()) return 0;
    std::vector<yonu::PontoDeCamera> pontos;
    std::string erro;
    if (!yonu::pontos_de_camera(*it, pontos, erro)) {
        yonu::fuzz::check(!erro.empty(), "a refusal says why");
        return 0;
    }
    yonu::fuzz::check(pontos.size() <= yonu::kMaxPontosDeCamera, "at most the point limit");
    double last = 0.0;
    for (auto const& ponto : pontos) {
        yonu::fuzz::check(std::isfinite(ponto.t) && ponto.t >= last, "times never decrease");
        yonu::fuzz::check(ponto.t <= yonu::kMaxDuracaoDeCamera, "within the duration limit");
        for (double const v : ponto.v) yonu::fuzz::check(std::isfinite(v), "finite values");
        last = ponto.t;
    }
    return 0;
}
