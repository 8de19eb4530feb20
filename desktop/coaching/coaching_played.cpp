// Played reports (which voice line the player heard, in which match and at
// which game time), the completed-item list the item detector uses and the
// running patch's item costs.
#include <utility>

#include "desktop/coaching/coaching_service.h"
#include "desktop/league/lcu_service.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "platform/files.h"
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

void CoachingService::set_item_catalogue(std::shared_ptr<ItemCatalogue const> catalogue) {
    std::lock_guard<std::mutex> lock(identity_mutex);
    item_catalogue = std::move(catalogue);
}

void CoachingService::fetch_item_catalogue() {
    std::shared_ptr<LcuService> const link = lcu.lock();
    if (!link) return;
    std::string patch;
    if (HttpResponse const v = link->lcu_get(kClientGameVersionPath); v.ok && v.status == 200)
        patch = patch_of_game_version(v.body);
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        if (item_catalogue && !patch.empty() && item_catalogue->patch == patch) return;
    }
    // One file per patch: the patch is digits and one dot, never a path.
    std::string const dir = platform::yonu_cache_dir();
    std::string const cache_file =
        dir.empty() || patch.empty() ? std::string() : dir + "/item-costs/" + patch + ".json";
    std::shared_ptr<ItemCatalogue> catalogue;
    if (std::string text; !cache_file.empty() && read_file(cache_file, text)) {
        catalogue = parse_item_catalogue(yonu::platform::parse_json_or_discarded(text), patch);
        if (catalogue && catalogue->patch != patch) catalogue.reset();
        if (catalogue)
            dbg_log(("[Coaching] item-costs: " + std::to_string(catalogue->full_cost.size()) +
                     " itens do cache (patch " + patch + ")")
                        .c_str());
    }
    if (!catalogue) {
        HttpResponse const r = link->lcu_get(kClientItemListPath);
        if (r.ok && r.status == 200)
            catalogue = parse_item_catalogue(yonu::platform::parse_json_or_discarded(r.body), patch);
        if (!catalogue) {
            // A list loaded earlier in this run stays: a recent patch's costs
            // are nearer the game's than the built-in table.
            dbg_log("[Coaching] item-costs: cliente sem lista de itens, fica a tabela fixa");
            return;
        }
        dbg_log(("[Coaching] item-costs: " + std::to_string(catalogue->full_cost.size()) + " itens do cliente (patch " +
                 (patch.empty() ? std::string("?") : patch) + ")")
                    .c_str());
        if (!cache_file.empty() && ensure_dir(dir + "/item-costs"))
            write_file_atomic(cache_file, item_catalogue_cache_form(*catalogue).dump());
    }
    set_item_catalogue(std::move(catalogue));
}

}  // namespace yonu
