// Played reports (which voice line the player heard, in which match and at
// which game time) and the completed-item list the item detector uses.
#include <utility>

#include "desktop/coaching/coaching_service.h"
#include "desktop/util/debug_log.h"
#include "platform/json_text.h"

namespace yonu {
namespace {

using json = nlohmann::json;

constexpr char kVersion[] = "1.4.27";
constexpr std::size_t kMinCompletedItems = 50;

}  // namespace

void CoachingService::report_played(std::string const& insight_id) {
    if (insight_id.empty()) return;
    std::string match, base;
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        match = match_id;
        base = api_base;
    }
    if (match.empty()) return;
    std::string url = base + "/coaching/played";
    double const game_time = current_game_time.load();
    enqueue_job([this, url = std::move(url), match = std::move(match), id = insight_id, game_time] {
        if (api_headers().empty()) return;
        HttpClient::Headers headers;
        headers["Content-Type"] = "application/json";
        headers["X-Yonu-Version"] = kVersion;
        json fala = {{"id", id}};
        if (game_time >= 0) fala["gameTimeSec"] = game_time;
        json body = {{"falas", json::array({fala})}, {"matchId", match}};
        HttpResponse r = api_post(url, body.dump(), headers);
        if (!r.ok || r.status != 200) {
            std::string const line = "[Coaching] played: falhou id=" + id + " status=" + std::to_string(r.status);
            dbg_log(line.c_str());
        }
    });
}

void CoachingService::fetch_completed_items() {
    std::string const base = api_base_copy();
    if (base.empty()) return;
    HttpResponse r = api_get(base + "/coaching/completed-items");
    if (!r.ok || r.status != 200 || r.body.empty()) {
        dbg_log("[Coaching] completed-items: sem resposta, fica a lista fixa");
        return;
    }
    try {
        json const doc = yonu::platform::parse_json(r.body);
        if (!doc.is_object()) throw std::invalid_argument("not an object");
        json const ids_value = doc.value("ids", json::array());
        // Iterated, an object gives its members' values and a lone value itself.
        if (!ids_value.is_array()) throw std::invalid_argument("ids is not a list");
        std::set<int32_t> ids;
        for (auto const& v : ids_value) {
            if (v.is_number_integer()) {
                if (v.is_number_unsigned()) {
                    auto const u = v.get<uint64_t>();
                    if (u <= static_cast<uint64_t>(INT32_MAX)) ids.insert(static_cast<int32_t>(u));
                } else {
                    auto const s = v.get<int64_t>();
                    if (s >= INT32_MIN && s <= INT32_MAX) ids.insert(static_cast<int32_t>(s));
                }
            }
        }
        if (ids.size() < kMinCompletedItems) return;
        std::string line;
        {
            std::lock_guard<std::mutex> lock(identity_mutex);
            completed_item_ids = std::move(ids);
            line = "[Coaching] completed-items: " + std::to_string(completed_item_ids.size()) + " ids (ddragon " +
                   doc.value("version", std::string("?")) + ")";
        }
        dbg_log(line.c_str());
    } catch (std::exception const&) {
        dbg_log("[Coaching] completed-items: json invalido, fica a lista fixa");
    }
}

}  // namespace yonu
