// The item catalogue from the League client's item list.
#include "desktop/coaching/coaching_item_catalogue.h"

#include <string>

namespace yonu {

using json = nlohmann::json;

namespace {

// A real patch lists a few hundred items; fewer than this is a broken or
// cut-off document, not a patch.
constexpr std::size_t kMinPricedItems = 30;

// Potions, biscuits, control wards, elixirs and the like, and the trinkets:
// what the catalogue's categories say when it is there.
std::set<int32_t> const& builtin_not_components() {
    static std::set<int32_t> const ids = {2003, 2010, 2031, 2033, 2052, 2055, 2056, 2138, 2139, 2140,
                                          2150, 2151, 2152, 2403, 3330, 3340, 3363, 3364, 3400, 3513};
    return ids;
}

bool in_range_id(json const& v) {
    return v.is_number_integer() && v.get<int64_t>() > 0 && v.get<int64_t>() <= 1'000'000'000;
}

}  // namespace

std::shared_ptr<ItemCatalogue> parse_item_catalogue(json const& doc, std::string const& patch) {
    json const* list = &doc;
    std::string list_patch = patch;
    if (doc.is_object()) {
        auto it = doc.find("items");
        if (it == doc.end()) return nullptr;
        list = &*it;
        if (auto p = doc.find("patch"); p != doc.end() && p->is_string()) list_patch = p->get<std::string>();
    }
    if (!list->is_array()) return nullptr;
    auto catalogue = std::make_shared<ItemCatalogue>();
    catalogue->patch = list_patch;
    for (json const& item : *list) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        auto total = item.find("priceTotal");
        if (id == item.end() || !in_range_id(*id) || total == item.end() || !total->is_number_integer()) continue;
        int64_t const cost = total->get<int64_t>();
        if (cost < 0 || cost > 1'000'000) continue;
        auto const item_id = static_cast<int32_t>(id->get<int64_t>());
        catalogue->full_cost[item_id] = static_cast<int32_t>(cost);
        if (auto cats = item.find("categories"); cats != item.end() && cats->is_array()) {
            for (json const& c : *cats) {
                if (c.is_string() &&
                    (c.get_ref<std::string const&>() == "Consumable" || c.get_ref<std::string const&>() == "Trinket")) {
                    catalogue->not_components.insert(item_id);
                    break;
                }
            }
        }
    }
    if (catalogue->full_cost.size() < kMinPricedItems) return nullptr;
    return catalogue;
}

json item_catalogue_cache_form(ItemCatalogue const& catalogue) {
    json items = json::array();
    for (auto const& [id, cost] : catalogue.full_cost) {
        json entry = {{"id", id}, {"priceTotal", cost}};
        if (catalogue.not_components.count(id)) entry["categories"] = json::array({"Consumable"});
        items.push_back(std::move(entry));
    }
    return {{"patch", catalogue.patch}, {"items", std::move(items)}};
}

std::string patch_of_game_version(std::string const& version) {
    std::string v = version;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.empty() || v.size() > 40) return {};
    std::string patch;
    int dots = 0;
    for (char c : v) {
        if (c == '.') {
            if (patch.empty() || patch.back() == '.') return {};
            if (++dots == 2) break;
        } else if (c < '0' || c > '9') {
            return {};
        }
        patch += c;
    }
    if (dots < 1 || patch.back() == '.') return {};
    return patch;
}

bool is_consumable_or_trinket(int32_t item_id, ItemCatalogue const* catalogue) {
    if (catalogue && catalogue->not_components.count(item_id)) return true;
    return builtin_not_components().count(item_id) != 0;
}

}  // namespace yonu
