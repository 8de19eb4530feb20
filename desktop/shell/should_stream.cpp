#include "desktop/shell/should_stream.h"

#include <nlohmann/json.hpp>

#include "desktop/core/http_client.h"
#include "desktop/league/lcu_service.h"
#include "desktop/reporting/esports_reporter.h"
#include "desktop/reporting/riot_id_path.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/process.h"
#include "desktop/util/strings.h"
#include "platform/json_text.h"
#include "platform/service_addresses.h"
#include "platform/system_info.h"

namespace yonu {

namespace {

// The boolean under `key` of a 200 reply's object, or -1.
int flag_of_reply(HttpResponse const& reply, char const* object_key, char const* key) {
    if (!reply.ok || reply.status != 200) return -1;
    nlohmann::json const doc = yonu::platform::parse_json(reply.body);
    if (!doc.is_object() || !doc.contains(object_key)) return -1;
    auto const& obj = doc[object_key];
    if (!obj.is_object() || !obj.contains(key)) return -1;
    return obj[key].get<bool>() ? 1 : 0;
}

}  // namespace

int partida_personalizada(LcuService* lcu) {
    if (!lcu || !lcu->connected.load()) return -1;
    try {
        switch (lcu->phase.load()) {
            case GameflowPhase::None:
                return 0;
            case GameflowPhase::Lobby:
                return flag_of_reply(lcu->lcu_get("/lol-lobby/v2/lobby"), "gameConfig", "isCustom");
            default:
                return flag_of_reply(lcu->lcu_get("/lol-gameflow/v1/session"), "gameData", "isCustomGame");
        }
    } catch (nlohmann::json::exception const&) {
        return -1;
    }
}

bool game_runs_as_spectator() {
    for (auto const& p : find_own_processes_by_name(L"League of Legends.exe"))
        if (get_process_command_line(p.pid).find(L"spectator ") != std::wstring::npos) return true;
    return false;
}

std::optional<ShouldStreamResult> run_should_stream_check(std::string const& token, std::string const& riot_id,
                                                          std::shared_ptr<LcuService> const& lcu,
                                                          std::function<bool()> const& spectating_noticed) {
    HttpClient http;
    http.set_auth_token(token);
    HttpResponse const reply = http.get(platform::api_base() + "/esports/should-stream/" + encode_riot_id(riot_id));
    if (!reply.ok) {
        platform::output_debug_string("[Yonu] /esports/should-stream HTTP " + std::to_string(reply.status) + "\n");
        return std::nullopt;
    }
    ShouldStreamResult result;
    result.riot_id = riot_id;
    bool reporter = false;
    std::string source;
    auto parse_error = [](std::string const& text) {
        platform::output_debug_string("[Yonu] /esports/should-stream parse error: " + text + "\n");
    };
    try {
        nlohmann::json const doc = yonu::platform::parse_json(reply.body);
        if (!doc.is_object()) {
            parse_error("reply is not a JSON object");
            return std::nullopt;
        }
        result.stream = doc.value("stream", false);
        auto const id = doc.find("matchId");
        if (id != doc.end() && id->is_string()) result.match_id = id->get<std::string>();
        reporter = doc.value("reporter", false);
        if (result.stream) source = doc.value("source", std::string());
    } catch (nlohmann::json::exception const& e) {
        parse_error(e.what());
        return std::nullopt;
    }
    bool const spectating = reporter && (game_runs_as_spectator() || (spectating_noticed && spectating_noticed()));
    if (result.stream && source == "orq" && !spectating && partida_personalizada(lcu.get()) != 1) {
        result.stream = false;
        result.match_id.clear();
    }
    return result;
}

void apply_should_stream_result(EsportsReporter& reporter, ShouldStreamResult const& result) {
    if (result.stream && !result.match_id.empty()) {
        reporter.set_match_id(result.match_id);
        RiotIdParts const parts = split_riot_id(result.riot_id);
        if (!parts.game_name.empty() && !parts.tag_line.empty())
            reporter.set_reporter_riot_id(parts.game_name, parts.tag_line);
        dbg_log(("[Yonu] should-stream=true, matchId=" + result.match_id).c_str());
    } else {
        reporter.set_match_id("");
    }
}

}  // namespace yonu
