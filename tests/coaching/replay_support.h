#pragma once
// What the live-analysis tests share: a builder of live "allgamedata"
// documents, a trigger sink at the gate's entry (raw: every trigger, before
// the gate; gated: what the real gate lets through on a fake clock that
// follows the game time) and a driver that feeds JSONL replays to
// process_snapshot, applying the replay's script lines on the way.
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "coaching/coaching_test_support.h"
#include "desktop/coaching/coaching_service.h"
#include "util/fake_clock.h"

namespace yonu::testing {

using json = nlohmann::json;

// ---- Live documents ---------------------------------------------------------------

// Full prices of the items the unit tests use: each item at its whole value,
// whatever the game would list (see ShopItem for the replays' real shape).
inline int32_t fixture_item_price(int32_t id) {
    static std::map<int32_t, int32_t> const prices = {
        {1036, 350},  {1037, 875},  {1038, 1300}, {1052, 435},  {1055, 450},  {1056, 400},  {2003, 50},
        {3006, 1100}, {3031, 3400}, {3033, 3000}, {3036, 3000}, {3047, 1100}, {3071, 3100}, {3094, 2600},
        {3123, 800},  {3157, 3250}, {3340, 0},    {3364, 0},    {6609, 2800}, {6653, 3000}, {6672, 3100},
        {3089, 3600}, {3135, 2800}, {3153, 3200}, {3087, 2600}, {3078, 3333}, {3363, 0},    {3165, 2300}};
    auto it = prices.find(id);
    return it == prices.end() ? 300 : it->second;
}

// The items of the replays as a shop sells them: what each is worth
// (components included) and what it is built from. The game lists a held
// item's "price" as what buying that item itself costs: the whole cost of a
// basic item, only the combine cost of a built one, whose components leave
// the list when it is built.
struct ShopItem {
    int32_t worth = 0;
    std::vector<int32_t> from;
};

inline std::map<int32_t, ShopItem> const& shop_items() {
    static std::map<int32_t, ShopItem> const items = {
        // Trinkets, starters, consumables and basic items.
        {3340, {0, {}}},
        {3363, {0, {}}},
        {3364, {0, {}}},
        {2003, {50, {}}},
        {1055, {450, {}}},
        {1056, {400, {}}},
        {1001, {300, {}}},
        {3850, {400, {}}},
        {1028, {400, {}}},
        {1029, {300, {}}},
        {1026, {850, {}}},
        {1036, {350, {}}},
        {1037, {875, {}}},
        {1052, {435, {}}},
        {1058, {1250, {}}},
        {3123, {800, {1036}}},
        // Finished items.
        {3157, {3250, {1052, 1058, 1029, 1029}}},  // combine cost 965
        {3089, {3600, {1058, 1026, 1052}}},        // 1065
        {3071, {3100, {1036, 1028, 1028, 1037}}},  // 1075
        {3033, {3000, {1037, 1036, 3123}}},        // 975
        {6692, {2800, {1036, 1036, 1037}}},        // 1225
    };
    return items;
}

// The "price" the game sends for a held item: its worth less its components'.
inline int32_t price_as_sent(int32_t id) {
    auto const& items = shop_items();
    auto it = items.find(id);
    if (it == items.end()) throw std::out_of_range("no shop item " + std::to_string(id));
    int32_t price = it->second.worth;
    for (int32_t part : it->second.from) price -= items.at(part).worth;
    return price;
}

// An item list with each item's "price" given as the game sent it (a
// finished item's own combine cost), in the fields a real document carries.
inline nlohmann::json items_as_listed(std::vector<std::pair<int32_t, int32_t>> const& items) {
    nlohmann::json list = nlohmann::json::array();
    int slot = 0;
    for (auto const& [id, price] : items)
        list.push_back({{"itemID", id},
                        {"price", price},
                        {"slot", slot++},
                        {"count", 1},
                        {"canUse", false},
                        {"consumable", false},
                        {"rawDisplayName", "Item_" + std::to_string(id) + "_Name"}});
    return list;
}

class SnapshotBuilder {
public:
    // The ten champions of the fixtures: ORDER Garen, LeeSin, Ahri, Jinx,
    // Thresh; CHAOS Darius, Vi, Zed, Caitlyn, Lux. Player names are the
    // champion names with "#BR1" (Ahri plays as "Ana#BR1").
    static SnapshotBuilder lobby(std::string const& self_champ = "Ahri") {
        SnapshotBuilder b;
        b.add("Garen", "ORDER", "TOP");
        b.add("LeeSin", "ORDER", "JUNGLE");
        b.add("Ahri", "ORDER", "MIDDLE");
        b.add("Jinx", "ORDER", "BOTTOM");
        b.add("Thresh", "ORDER", "UTILITY");
        b.add("Darius", "CHAOS", "TOP");
        b.add("Vi", "CHAOS", "JUNGLE");
        b.add("Zed", "CHAOS", "MIDDLE");
        b.add("Caitlyn", "CHAOS", "BOTTOM");
        b.add("Lux", "CHAOS", "UTILITY");
        b.smite("LeeSin").smite("Vi");
        b.self(self_champ);
        return b;
    }

    SnapshotBuilder() {
        doc_ = {{"gameData", {{"gameTime", 0.0}, {"gameMode", "CLASSIC"}, {"mapNumber", 11}}},
                {"allPlayers", json::array()},
                {"events", {{"Events", json::array()}}},
                {"activePlayer",
                 {{"level", 1},
                  {"currentGold", 500.0},
                  {"championStats",
                   {{"currentHealth", 1000.0},
                    {"maxHealth", 1000.0},
                    {"resourceValue", 500.0},
                    {"resourceMax", 500.0},
                    {"resourceType", "MANA"}}}}}};
    }

    static std::string riot_id(std::string const& champ) { return champ == "Ahri" ? "Ana#BR1" : champ + "#BR1"; }

    SnapshotBuilder& add(std::string const& champ, std::string const& team, std::string const& position) {
        std::string const rid = riot_id(champ);
        std::string const game = rid.substr(0, rid.find('#'));
        doc_["allPlayers"].push_back(
            {{"championName", champ},
             {"team", team},
             {"position", position},
             {"riotId", rid},
             {"riotIdGameName", game},
             {"riotIdTagLine", "BR1"},
             {"summonerName", game},
             {"level", 1},
             {"isDead", false},
             {"respawnTimer", 0.0},
             {"items", json::array()},
             {"scores", {{"kills", 0}, {"deaths", 0}, {"assists", 0}, {"creepScore", 0}, {"wardScore", 0.0}}},
             {"summonerSpells",
              {{"summonerSpellOne",
                {{"displayName", "Flash"}, {"rawDisplayName", "GeneratedTip_SummonerSpell_SummonerFlash_DisplayName"}}},
               {"summonerSpellTwo",
                {{"displayName", "Ignite"},
                 {"rawDisplayName", "GeneratedTip_SummonerSpell_SummonerDot_DisplayName"}}}}}});
        return *this;
    }

    json& player(std::string const& champ) {
        for (json& p : doc_["allPlayers"])
            if (p["championName"] == champ) return p;
        throw std::out_of_range("no fixture player " + champ);
    }

    SnapshotBuilder& at(double t) {
        doc_["gameData"]["gameTime"] = t;
        return *this;
    }
    double time() const { return doc_["gameData"]["gameTime"].get<double>(); }

    SnapshotBuilder& self(std::string const& champ) {
        std::string const rid = riot_id(champ);
        json& a = doc_["activePlayer"];
        a["riotId"] = rid;
        a["riotIdGameName"] = rid.substr(0, rid.find('#'));
        a["riotIdTagLine"] = "BR1";
        a["summonerName"] = rid.substr(0, rid.find('#'));
        return *this;
    }
    SnapshotBuilder& level(std::string const& champ, int n) {
        player(champ)["level"] = n;
        if (champ == self_champ()) doc_["activePlayer"]["level"] = n;
        return *this;
    }
    SnapshotBuilder& items(std::string const& champ, std::vector<int32_t> const& ids) {
        json list = json::array();
        int slot = 0;
        for (int32_t id : ids)
            list.push_back({{"itemID", id}, {"price", fixture_item_price(id)}, {"slot", slot++}, {"count", 1}});
        player(champ)["items"] = list;
        return *this;
    }
    // The items a player holds, listed as the game lists them (see
    // ShopItem). `items` above gives each its full value instead, for the
    // tests that pin the arithmetic on chosen prices.
    SnapshotBuilder& holds(std::string const& champ, std::vector<int32_t> const& ids) {
        json list = json::array();
        int slot = 0;
        for (int32_t id : ids)
            list.push_back({{"itemID", id}, {"price", price_as_sent(id)}, {"slot", slot++}, {"count", 1}});
        player(champ)["items"] = list;
        return *this;
    }
    SnapshotBuilder& scores(std::string const& champ, int k, int d, int a, int cs, double ward = 0.0) {
        player(champ)["scores"] = {
            {"kills", k}, {"deaths", d}, {"assists", a}, {"creepScore", cs}, {"wardScore", ward}};
        return *this;
    }
    SnapshotBuilder& cs(std::string const& champ, int cs) {
        player(champ)["scores"]["creepScore"] = cs;
        return *this;
    }
    SnapshotBuilder& dead(std::string const& champ, bool is_dead, double respawn = 0.0) {
        player(champ)["isDead"] = is_dead;
        player(champ)["respawnTimer"] = respawn;
        return *this;
    }
    SnapshotBuilder& smite(std::string const& champ) {
        player(champ)["summonerSpells"]["summonerSpellTwo"] = {
            {"displayName", "Smite"}, {"rawDisplayName", "GeneratedTip_SummonerSpell_SummonerSmite_DisplayName"}};
        return *this;
    }
    SnapshotBuilder& health(double hp, double max_hp = 1000.0) {
        doc_["activePlayer"]["championStats"]["currentHealth"] = hp;
        doc_["activePlayer"]["championStats"]["maxHealth"] = max_hp;
        return *this;
    }
    SnapshotBuilder& mana(double value, double max) {
        doc_["activePlayer"]["championStats"]["resourceValue"] = value;
        doc_["activePlayer"]["championStats"]["resourceMax"] = max;
        return *this;
    }
    // One item worth exactly `price`, to set a player's effective gold.
    SnapshotBuilder& worth(std::string const& champ, int32_t price) {
        player(champ)["items"] = json::array({{{"itemID", 1001}, {"price", price}, {"slot", 0}, {"count", 1}}});
        return *this;
    }
    SnapshotBuilder& gold(double g) {
        doc_["activePlayer"]["currentGold"] = g;
        return *this;
    }
    // Appends an event with the next EventID; its time defaults to the current game time.
    SnapshotBuilder& event(json ev) {
        json& list = doc_["events"]["Events"];
        ev["EventID"] = static_cast<int>(list.size());
        if (!ev.contains("EventTime")) ev["EventTime"] = time();
        list.push_back(std::move(ev));
        return *this;
    }
    SnapshotBuilder& kill(std::string const& killer, std::string const& victim,
                          std::vector<std::string> const& assisters = {}, double at = -1) {
        json names = json::array();
        for (auto const& a : assisters) names.push_back(riot_id(a));
        json ev = {{"EventName", "ChampionKill"},
                   {"KillerName",
                    killer.rfind("Turret_", 0) == 0 || killer.rfind("Minion", 0) == 0 ? killer : riot_id(killer)},
                   {"VictimName", riot_id(victim)},
                   {"Assisters", names}};
        if (at >= 0) ev["EventTime"] = at;
        return event(std::move(ev));
    }

    json& doc() { return doc_; }
    json build() const { return doc_; }

private:
    std::string self_champ() const {
        std::string const rid = doc_["activePlayer"].value("riotId", "");
        for (json const& p : doc_["allPlayers"])
            if (p.value("riotId", "") == rid) return p.value("championName", "");
        return {};
    }
    json doc_;
};

// ---- The trigger sink and the driver ------------------------------------------------

struct CapturedTrigger {
    double game_time = 0.0;
    json trigger;
    json context;
};

enum class SinkMode { Raw, Gated };

// One document of a replay with the script lines due before it, in the
// order they apply: lines without "at" as they come, then held lines whose
// "at" the document's game time has reached.
struct ReplayDoc {
    std::vector<json> before;
    json doc;
};

inline bool is_script_line(json const& line) {
    return line.is_object() && (line.contains("identity") || line.contains("preGame") || line.contains("meta") ||
                                line.contains("completedItems"));
}

inline std::vector<ReplayDoc> read_replay(std::istream& in) {
    std::vector<ReplayDoc> out;
    std::vector<json> pending;
    std::vector<json> held;
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty()) continue;
        json line = json::parse(text);
        if (is_script_line(line)) {
            (line.contains("at") ? held : pending).push_back(std::move(line));
            continue;
        }
        json const gd = line.is_object() ? line.value("gameData", json::object()) : json::object();
        double const t =
            gd.is_object() && gd.contains("gameTime") && gd["gameTime"].is_number() ? gd["gameTime"].get<double>() : 0;
        for (auto it = held.begin(); it != held.end();) {
            if ((*it)["at"].get<double>() <= t) {
                pending.push_back(std::move(*it));
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        out.push_back({std::move(pending), std::move(line)});
        pending.clear();
    }
    return out;
}

// A coaching service whose triggers stop at the sink instead of the network.
class AnalysisHarness {
public:
    // Wall-clock epoch of game second 0 in gated mode.
    static constexpr int64_t kEpochMs = 1'750'000'000'000;

    // With a live origin the service polls that fake game itself (raw mode
    // only): triggers then carry the game time the polling thread analysed.
    explicit AnalysisHarness(SinkMode mode = SinkMode::Raw, std::string const& live_origin = {}) {
        CoachingOptions options;
        options.clock = clock;
        options.live_origin = live_origin;
        bool const polled = !live_origin.empty();
        if (mode == SinkMode::Raw) {
            options.trigger_tap = [this, polled](json const& trigger, json const& context) -> std::optional<bool> {
                triggers.push_back({polled ? svc->current_game_time.load() : current_time_, trigger, context});
                std::string const kind = trigger.value("kind", "");
                auto it = refusals.find(kind);
                if (it != refusals.end() && it->second > 0) {
                    --it->second;
                    return false;
                }
                return true;
            };
        } else {
            options.trigger_sent = [this](json const& trigger, json const& context) {
                triggers.push_back({current_time_, trigger, context});
            };
        }
        svc = std::make_unique<CoachingService>(options);
        svc->set_chart_callback([this](json chart) { charts.push_back({current_time_, std::move(chart), {}}); });
        svc->set_build_callback([this](json build) { builds.push_back({current_time_, std::move(build), {}}); });
        set_time(0);
    }

    // The shell's identity setters for the local player of the fixtures' lobby.
    void identity(std::string const& team = "ORDER", std::string const& role = "MID") {
        svc->set_self_team(team);
        svc->set_self_role(role);
    }

    // Feeds one document; a document whose analysis throws costs only itself,
    // as in the polling loop. Returns false when it threw.
    bool feed(json const& doc) {
        double t = 0;
        if (doc.is_object() && doc.contains("gameData") && doc["gameData"].is_object() &&
            doc["gameData"].contains("gameTime") && doc["gameData"]["gameTime"].is_number())
            t = doc["gameData"]["gameTime"].get<double>();
        set_time(t);
        try {
            svc->process_snapshot(doc);
            return true;
        } catch (std::exception const&) {
            return false;
        }
    }
    bool feed(SnapshotBuilder const& b) { return feed(b.build()); }

    std::vector<json> of_kind(std::string const& kind) const {
        std::vector<json> out;
        for (auto const& c : triggers)
            if (c.trigger.value("kind", "") == kind) out.push_back(c.trigger);
        return out;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (auto const& c : triggers) out.push_back(c.trigger.value("kind", ""));
        return out;
    }
    int count(std::string const& kind) const { return static_cast<int>(of_kind(kind).size()); }

    // Sends the "meta" of an insight reply through the real reply handler.
    void meta(json const& meta) {
        svc->mode = 2;
        svc->on_insight_batch({{"insights", json::array({{{"id", "meta"}, {"text", ""}, {"meta", meta}}})}}, "META");
    }

    void apply_script(json const& line) {
        if (auto it = line.find("identity"); it != line.end()) {
            json const& id = *it;
            if (id.contains("team")) svc->set_self_team(id["team"].get<std::string>());
            if (id.contains("role")) svc->set_self_role(id["role"].get<std::string>());
            if (id.contains("championId")) svc->set_self_champion_id(id["championId"].get<int>());
            if (id.contains("champ")) svc->set_self_champ(id["champ"].get<std::string>());
            if (id.contains("puuid")) svc->set_self_puuid(id["puuid"].get<std::string>());
            if (id.contains("riotId")) {
                std::string const rid = id["riotId"].get<std::string>();
                auto const hash = rid.find('#');
                svc->set_self_riot_id(rid.substr(0, hash), hash == std::string::npos ? "" : rid.substr(hash + 1));
            }
        }
        if (auto it = line.find("preGame"); it != line.end()) {
            for (json const& q : *it)
                svc->capture_pre_game_ranked_snapshot(q.value("queueType", ""), q.value("tier", ""),
                                                      q.value("division", ""), q.value("lp", 0));
        }
        if (auto it = line.find("meta"); it != line.end()) meta(*it);
        if (auto it = line.find("completedItems"); it != line.end()) {
            std::set<int32_t> ids;
            for (json const& v : *it) ids.insert(v.get<int32_t>());
            std::lock_guard<std::mutex> lock(svc->identity_mutex);
            svc->completed_item_ids = std::move(ids);
        }
    }

    // Plays a JSONL replay: documents go to process_snapshot, script lines are
    // applied at once or, with "at", before the first document at or after
    // that game time.
    void play(std::istream& in) {
        for (ReplayDoc const& d : read_replay(in)) {
            for (json const& line : d.before) apply_script(line);
            feed(d.doc);
        }
    }
    void play_file(std::string const& path) {
        std::ifstream in(path);
        if (!in) throw std::runtime_error("no replay " + path);
        play(in);
    }

    CoachingSandbox sandbox;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::unique_ptr<CoachingService> svc;
    std::vector<CapturedTrigger> triggers;
    std::vector<CapturedTrigger> charts;
    std::vector<CapturedTrigger> builds;
    // Raw mode: how many times the sink refuses each kind before queueing it.
    std::map<std::string, int> refusals;

private:
    void set_time(double t) {
        current_time_ = t;
        auto const ms = std::chrono::milliseconds(kEpochMs + static_cast<int64_t>(t * 1000));
        clock->set_system_time(std::chrono::system_clock::time_point(ms));
    }
    double current_time_ = 0.0;
};

}  // namespace yonu::testing
