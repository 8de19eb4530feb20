#pragma once
// What each item of the running patch costs in the shop, components
// included, as the League client's own game data lists it. Item prices and
// recipes change with every patch: the built-in table (`item_full_cost`) is
// only the last resort.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace yonu {

struct ItemCatalogue {
    // "14.23": the patch the list belongs to; empty when the client did not say.
    std::string patch;
    std::unordered_map<int32_t, int32_t> full_cost;
    // Consumables (potions, control wards, elixirs) and trinkets: never part of a build.
    std::set<int32_t> not_components;

    // The full cost, -1 when the list does not know the item.
    int32_t cost_of(int32_t item_id) const {
        auto it = full_cost.find(item_id);
        return it == full_cost.end() ? -1 : it->second;
    }
};

// The client's game-data path of its item list and of the game's version.
inline constexpr char kClientItemListPath[] = "/lol-game-data/assets/v1/items.json";
inline constexpr char kClientGameVersionPath[] = "/lol-patch/v1/game-version";

// A catalogue from the client's item list (a JSON array of objects with
// "id", "priceTotal" and "categories"), or from the cache form below (an
// object with "patch" and "items"). Null when the document is not such a
// list or names too few priced items to stand for a patch.
std::shared_ptr<ItemCatalogue> parse_item_catalogue(nlohmann::json const& doc, std::string const& patch);
// The cache form: the fields the catalogue needs, in the client's own shape.
nlohmann::json item_catalogue_cache_form(ItemCatalogue const& catalogue);
// "14.23" from the game's version ("14.23.626.2193", with or without the
// JSON quotes); empty for anything that is not a dotted version.
std::string patch_of_game_version(std::string const& version);
// Whether an item is a consumable or a trinket: by the catalogue's
// categories, or by the built-in list of the well-known ones.
bool is_consumable_or_trinket(int32_t item_id, ItemCatalogue const* catalogue);

}  // namespace yonu
