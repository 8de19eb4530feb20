// What items are worth, from the League client's own item list of a recent
// patch (tests/coaching/items/client_items.json: every finished item with
// its components, each with the "price" the game lists for it when held and
// its "priceTotal"), through the effective gold, the real lane analysis and
// the fetch from the fake League client with its per-patch cache.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "coaching/coaching_test_support.h"
#include "coaching/replay_support.h"
#include "desktop/coaching/coaching_item_catalogue.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/league/lcu_service.h"
#include "desktop/util/paths.h"
#include "league/fake_client_process.h"
#include "platform/files.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using testing::AnalysisHarness;
using testing::SnapshotBuilder;

json client_item_list() {
    std::ifstream in(std::string(YONU_SOURCE_DIR) + "/tests/coaching/items/client_items.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

// A held item as the game lists it: "price" is what buying it itself costs.
json held(json const& list, int32_t id, int count = 1) {
    for (json const& e : list)
        if (e["id"] == id) return {{"itemID", id}, {"price", e["price"]}, {"count", count}, {"slot", 0}};
    throw std::out_of_range("no item " + std::to_string(id));
}

TEST(CoachingItemCosts, EveryFinishedItemCountsAtItsFullCostBuiltOrBoughtAtOnce) {
    json const list = client_item_list();
    auto const catalogue = parse_item_catalogue(list, "14.23");
    ASSERT_NE(catalogue, nullptr);
    EXPECT_EQ(catalogue->patch, "14.23");

    // Worked out by hand: Hubris is a Serrated Dirk (1000, listed at 300
    // when held) and a Caulfield's Warhammer (1100, listed at 400) with 900
    // on top; Morellonomicon costs 2950 on this patch, more than the
    // built-in table's 2300.
    json const parts = {{"items", json::array({held(list, 3134), held(list, 3133)})}};
    EXPECT_EQ(CoachingService::estimate_effective_gold(parts, 0, catalogue.get()), 2100);
    json const hubris = {{"items", json::array({held(list, 6697)})}};
    EXPECT_EQ(CoachingService::estimate_effective_gold(hubris, 0, catalogue.get()), 3000);
    json const morello = {{"items", json::array({held(list, 3165)})}};
    EXPECT_EQ(CoachingService::estimate_effective_gold(morello, 0, catalogue.get()), 2950);
    // Stacks count once per unit: 3 potions and 2 control wards are 300.
    json const stacks = {{"items", json::array({held(list, 2003, 3), held(list, 2055, 2)})}};
    EXPECT_EQ(CoachingService::estimate_effective_gold(stacks, 0, catalogue.get()), 3 * 50 + 2 * 75);
    EXPECT_EQ(CoachingService::estimate_effective_gold(stacks, 0), 3 * 50 + 2 * 75);

    // Every finished item, from its components and bought at once.
    int finished = 0;
    for (json const& item : list) {
        if (item["from"].empty() || item["priceTotal"].get<int>() < 2000) continue;
        ++finished;
        int32_t const id = item["id"];
        SCOPED_TRACE(item["name"].get<std::string>() + " " + std::to_string(id));
        json components = json::array();
        int64_t spent = 0;
        for (json const& part : item["from"]) {
            components.push_back(held(list, part));
            for (json const& e : list)
                if (e["id"] == part) spent += e["priceTotal"].get<int64_t>();
        }
        json const before = {{"items", components}};
        json const after = {{"items", json::array({held(list, id)})}};
        EXPECT_EQ(CoachingService::estimate_effective_gold(before, 0, catalogue.get()), spent);
        EXPECT_EQ(CoachingService::estimate_effective_gold(after, 0, catalogue.get()), item["priceTotal"]);
        EXPECT_GE(CoachingService::estimate_effective_gold(after, 0, catalogue.get()),
                  CoachingService::estimate_effective_gold(before, 0, catalogue.get()));
    }
    EXPECT_EQ(finished, 88);
}

TEST(CoachingItemCosts, OnlyAWholeItemListOrAVersionIsTaken) {
    EXPECT_EQ(parse_item_catalogue(json::array(), "14.23"), nullptr);
    EXPECT_EQ(parse_item_catalogue(json{{"items", 5}}, "14.23"), nullptr);
    EXPECT_EQ(parse_item_catalogue(json{{"id", 1001}, {"priceTotal", 300}}, "14.23"), nullptr);
    json few = json::array();
    for (int i = 0; i < 29; ++i) few.push_back({{"id", 1000 + i}, {"priceTotal", 300}});
    few.push_back({{"id", 2000}, {"priceTotal", "300"}});  // not a number: not counted
    few.push_back({{"id", -5}, {"priceTotal", 300}});
    EXPECT_EQ(parse_item_catalogue(few, ""), nullptr);
    few.push_back({{"id", 3000}, {"priceTotal", 0}, {"categories", {"Trinket"}}});
    auto const enough = parse_item_catalogue(few, "");
    ASSERT_NE(enough, nullptr);
    EXPECT_EQ(enough->cost_of(3000), 0);
    EXPECT_EQ(enough->cost_of(2000), -1);
    EXPECT_TRUE(is_consumable_or_trinket(3000, enough.get()));

    // The cache form reads back as the same catalogue.
    auto const full = parse_item_catalogue(client_item_list(), "14.23");
    ASSERT_NE(full, nullptr);
    auto const again = parse_item_catalogue(item_catalogue_cache_form(*full), "");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->patch, "14.23");
    EXPECT_EQ(again->full_cost, full->full_cost);
    EXPECT_EQ(again->not_components, full->not_components);

    struct Case {
        char const* version;
        char const* patch;
    } const cases[] = {
        {"\"14.23.626.2193\"", "14.23"},
        {"14.23.626.2193", "14.23"},
        {"15.1", "15.1"},
        {"14", ""},
        {"", ""},
        {"14..3", ""},
        {"../14.23", ""},
        {"14.23/..", ""},
        {"\"14.a.1\"", ""},
        {".14.23", ""},
        {"14.23.", "14.23"},
    };
    for (auto const& c : cases) EXPECT_EQ(patch_of_game_version(c.version), c.patch) << c.version;
}

// The lane opponent finishes an item the built-in table does not know.
// Ahri holds a Lost Chapter (1200), a Doran's Ring (400), an Amplifying
// Tome (400) and two potions (2 x 50): 2100. Zed holds a Serrated Dirk
// (1000), a Caulfield's Warhammer (1100), a Long Sword (350) and a Cloth
// Armor (300): 2750, 650 ahead. He finishes Hubris (3000, listed at 900):
// 3650, 1550 ahead. Both at level 3 with the same scores.
TEST(CoachingItemCosts, ALaneOpponentsNewItemKeepsHimAheadInTheRealAnalysis) {
    json const list = client_item_list();
    AnalysisHarness h;
    h.svc->set_item_catalogue(parse_item_catalogue(list, "14.23"));
    h.identity("ORDER", "MIDDLE");
    auto b = SnapshotBuilder::lobby();
    b.level("Ahri", 3).level("Zed", 3);
    b.player("Ahri")["items"] =
        json::array({held(list, 3802), held(list, 1056), held(list, 1052), held(list, 2003, 2), held(list, 3340)});
    b.player("Zed")["items"] =
        json::array({held(list, 3134), held(list, 3133), held(list, 1036), held(list, 1029), held(list, 3340)});
    ASSERT_TRUE(h.feed(b.at(100)));
    b.player("Zed")["items"] = json::array({held(list, 6697), held(list, 1036), held(list, 1029), held(list, 3340)});
    ASSERT_TRUE(h.feed(b.at(170)));
    ASSERT_TRUE(h.feed(b.at(175)));

    EXPECT_EQ(h.count("LANE_SWING"), 0) << "the lead never changed sides";
    auto const behind = h.of_kind("GOLD_BEHIND_BIG");
    ASSERT_EQ(behind.size(), 1u);
    EXPECT_EQ(behind[0]["goldDelta"], 1550);
    ASSERT_FALSE(h.charts.empty());
    json const& first = h.charts.front().trigger["samples"][0];
    EXPECT_EQ(first["selfGold"], 2100 + 160);
    EXPECT_EQ(first["oppGold"], 2750 + 160);
}

TEST(CoachingItemCosts, TheClientsListIsFetchedOncePerPatchAndCached) {
    testing::CoachingSandbox sandbox;
    testing::FakeClientProcess client;
    ASSERT_TRUE(client.start());
    LcuTiming timing;
    timing.detect_retry = milliseconds(20);
    timing.gameflow_period = milliseconds(20);
    auto link = std::make_shared<LcuService>(timing, testing::probe_for_client(client));
    link->start([](GameflowPhase, json const&) {});
    ASSERT_TRUE(testing::eventually([&] { return link->connected.load(); }));
    client.script("GET", kClientItemListPath, json::array({{{"status", 200}, {"body", client_item_list()}}}));
    std::string const cache_file = platform::yonu_cache_dir() + "/item-costs/14.23.json";

    auto costs_of = [](CoachingService& svc) {
        std::lock_guard<std::mutex> lock(svc.identity_mutex);
        return svc.item_catalogue;
    };
    {
        CoachingService svc;
        svc.lcu = link;
        svc.fetch_item_catalogue();
        auto const catalogue = costs_of(svc);
        ASSERT_NE(catalogue, nullptr);
        EXPECT_EQ(catalogue->patch, "14.23");
        EXPECT_EQ(catalogue->cost_of(6697), 3000);
        EXPECT_TRUE(file_exists(cache_file));
        EXPECT_TRUE(sandbox.has("[Coaching] item-costs: 152 itens do cliente (patch 14.23)"));
        // The same patch again: nothing is asked for.
        client.clear_requests();
        svc.fetch_item_catalogue();
        EXPECT_TRUE(client.requests("GET", kClientItemListPath).empty());
        EXPECT_EQ(costs_of(svc), catalogue);
    }
    // A later start on the same patch reads the cache, even with the list gone.
    client.script("GET", kClientItemListPath, json::array({{{"status", 404}, {"body", "{}"}}}));
    client.clear_requests();
    {
        CoachingService svc;
        svc.lcu = link;
        svc.fetch_item_catalogue();
        auto const catalogue = costs_of(svc);
        ASSERT_NE(catalogue, nullptr);
        EXPECT_EQ(catalogue->cost_of(3165), 2950);
        EXPECT_TRUE(client.requests("GET", kClientItemListPath).empty());
        EXPECT_TRUE(sandbox.has("[Coaching] item-costs: 152 itens do cache (patch 14.23)"));
    }
    // A new patch without a list: the built-in table.
    client.script("GET", kClientGameVersionPath, json::array({{{"status", 200}, {"body", "\"14.24.630.1234\""}}}));
    {
        CoachingService svc;
        svc.lcu = link;
        svc.fetch_item_catalogue();
        EXPECT_EQ(costs_of(svc), nullptr);
        EXPECT_TRUE(sandbox.has("[Coaching] item-costs: cliente sem lista de itens, fica a tabela fixa"));
    }
    link->stop();
}

}  // namespace
}  // namespace yonu
