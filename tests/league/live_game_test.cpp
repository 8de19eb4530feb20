// The live game poller against the fake game's live-client-data API.
#include "desktop/league/live_game.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <httplib.h>

#include "desktop/util/debug_log.h"
#include "game/fake_game.h"
#include "peers/harness/listen_thread.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

template <typename Pred>
bool eventually(Pred pred, milliseconds timeout = milliseconds(15000)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return pred();
}

json fixture() {
    std::ifstream in(std::string(YONU_SOURCE_DIR) + "/tests/league/fixtures/live_game.json");
    return json::parse(in);
}

class LiveGameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(game.start());
        setenv("YONU_LIVE_CLIENT_ORIGIN", game.origin().c_str(), 1);
        log_path = ::testing::TempDir() + "live-game-" + std::to_string(::getpid()) + ".log";
        std::remove(log_path.c_str());
        set_debug_log_path_for_tests(log_path);
    }
    void TearDown() override {
        svc.stop();
        set_debug_log_path_for_tests("");
        std::remove(log_path.c_str());
    }

    void start() {
        svc.start(0, [this](GameEvent const& ev) {
            // The read operations are free to use from the callback.
            (void)svc.get_events().size();
            std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back(ev.eventName + "@" + std::to_string(ev.videoOffsetMs));
        });
    }

    std::string log_text() {
        std::ifstream in(log_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    peers::FakeGame game{fixture()};
    LiveGameService svc{LiveGameTiming{milliseconds(1)}};
    std::string log_path;
    std::mutex mutex;
    std::vector<std::string> delivered;
};

TEST_F(LiveGameTest, ClassifiesNewEventsOnceWithTheLocalPlayersPart) {
    start();
    ASSERT_TRUE(eventually([&] {
        return svc.get_events().size() == 1 && svc.get_active_player().is_object() &&
               svc.get_all_players().size() == 2u;
    }));
    EXPECT_TRUE(svc.connected.load());

    game.set_snapshot(1);
    ASSERT_TRUE(eventually([&] { return svc.get_events().size() == 8; }));
    size_t polls = game.count("/liveclientdata/eventdata");
    ASSERT_TRUE(eventually([&] { return game.count("/liveclientdata/eventdata") > polls + 3; }));
    auto events = svc.get_events();
    ASSERT_EQ(events.size(), 8u);  // nothing handled twice

    struct Expect {
        char const* name;
        EventCategory category;
        int importance;
        bool killer, victim, assist;
        int streak;
    };
    Expect expect[] = {
        {"GameStart", EventCategory::misc, 1, false, false, false, 0},
        {"ChampionKill", EventCategory::kill, 3, true, false, false, 0},
        {"ChampionKill", EventCategory::kill, 4, true, false, false, 2},  // 9.5 s later
        {"ChampionKill", EventCategory::kill, 5, true, false, false, 3},  // 10.0 s later
        {"ChampionKill", EventCategory::kill, 3, true, false, false, 0},  // 10.5 s later: a new streak
        {"ChampionKill", EventCategory::kill, 3, false, true, false, 0},  // Riot ID as victim
        {"DragonKill", EventCategory::objective, 4, true, false, false, 0},
        {"TurretKilled", EventCategory::structure, 2, false, false, true, 0},
    };
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].eventName, expect[i].name);
        EXPECT_EQ(events[i].category, expect[i].category);
        EXPECT_EQ(events[i].importance, expect[i].importance);
        EXPECT_EQ(events[i].activePlayerKiller, expect[i].killer);
        EXPECT_EQ(events[i].activePlayerVictim, expect[i].victim);
        EXPECT_EQ(events[i].activePlayerAssist, expect[i].assist);
        EXPECT_EQ(events[i].multikillStreak, expect[i].streak);
    }
    EXPECT_EQ(events[7].videoOffsetMs, 754321);
    EXPECT_EQ(events[0].videoOffsetMs, 52);
    EXPECT_EQ(events[6].data.value("DragonType", ""), "Fire");
    EXPECT_EQ(svc.get_active_player().value("level", 0), 11);

    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(delivered.size(), 8u);
        EXPECT_EQ(delivered.front(), "GameStart@52");
        EXPECT_EQ(delivered.back(), "TurretKilled@754321");
    }

    json list = svc.get_events_json();
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[7].dump(),
              json::parse(R"({"activePlayerAssist":true,"activePlayerKiller":false,"activePlayerVictim":false,)"
                          R"("category":"structure","data":)" +
                          events[7].data.dump() +
                          R"(,"eventName":"TurretKilled","eventTime":754.3219,"importance":2,)"
                          R"("multikillStreak":0,"videoOffsetMs":754321})")
                  .dump());
    EXPECT_EQ(list[3]["multikillStreak"], 3);

    std::string text = log_text();
    EXPECT_NE(text.find("[Yonu] Evento: ChampionKill @ 119.500000s [kill imp=5 x3]"), std::string::npos) << text;
    EXPECT_NE(text.find("[Yonu] Evento: TurretKilled @ 754.321900s [structure imp=2]"), std::string::npos);

    // Stopped, the match's events stay readable; a new run starts afresh.
    svc.stop();
    EXPECT_EQ(svc.get_events().size(), 8u);
    game.set_snapshot(0);
    start();
    ASSERT_TRUE(eventually([&] { return svc.get_events().size() == 1; }));
}

TEST_F(LiveGameTest, NotConnectedUntilTheGameAnswers) {
    game.set_down(true);
    start();
    ASSERT_TRUE(eventually([&] { return game.count("/liveclientdata/eventdata") >= 3; }));
    EXPECT_FALSE(svc.connected.load());
    EXPECT_TRUE(svc.get_events().empty());
    EXPECT_EQ(game.count("/liveclientdata/activeplayer"), 0u);
    game.set_down(false);
    ASSERT_TRUE(eventually([&] { return svc.connected.load() && svc.get_events().size() == 1; }));

    bool called = false;
    svc.start(0, [&](GameEvent const&) { called = true; });  // already running: ignored
    game.set_snapshot(1);
    ASSERT_TRUE(eventually([&] { return svc.get_events().size() == 8; }));
    EXPECT_FALSE(called);
}

TEST_F(LiveGameTest, MalformedEventListIsLoggedAndPollingGoesOn) {
    game.set_raw_event_body(std::string("{truncated"));
    start();
    ASSERT_TRUE(eventually([&] {
        std::string t = log_text();
        return t.find("[Yonu] Erro ao parsear eventos: ") != std::string::npos &&
               t.find("parse_error") != std::string::npos;
    }));
    EXPECT_TRUE(svc.get_events().empty());
    game.set_raw_event_body(std::nullopt);
    ASSERT_TRUE(eventually([&] { return svc.get_events().size() == 1; }));
}

TEST_F(LiveGameTest, DeeplyNestedEventListIsRefusedAndPollingGoesOn) {
    game.set_raw_event_body(R"({"Events":[)" + std::string(200000, '[') + std::string(200000, ']') + "]}");
    start();
    ASSERT_TRUE(eventually([&] {
        return log_text().find("[Yonu] Erro ao parsear eventos: ") != std::string::npos &&
               log_text().find("JSON refused: nesting deeper than 16 levels") != std::string::npos;
    }));
    EXPECT_TRUE(svc.get_events().empty());
    game.set_raw_event_body(std::nullopt);
    ASSERT_TRUE(eventually([&] { return svc.get_events().size() == 1; }));
}

// 60 MiB of "[{},{},...]" in the game's event list is refused from the scan
// of its text, before any value is built, and polling goes on.
TEST_F(LiveGameTest, ASixtyMebibyteWideEventListIsRefusedBeforeAnyValueIsBuilt) {
    std::string wide = R"({"Events":[)";
    while (wide.size() < (std::size_t{60} << 20)) wide += "{},";
    wide += "{}]}";
    game.set_raw_event_body(wide);
    start();
    ASSERT_TRUE(eventually([&] { return log_text().find("JSON refused: text of ") != std::string::npos; },
                           milliseconds(60000)));
    EXPECT_TRUE(svc.get_events().empty());
    game.set_raw_event_body(std::nullopt);
    ASSERT_TRUE(eventually([&] { return svc.get_events().size() == 1; }));
}

TEST_F(LiveGameTest, OneBadEntryIsSkippedAndEveryOtherEventArrivesOnce) {
    json events = json::array({
        {{"EventName", "GameStart"}, {"EventTime", 0.05}},
        {{"EventName", "Ace"}, {"EventTime", "late"}},  // wrong type
        "not an event",
        {{"EventName", "DragonKill"}, {"EventTime", 1e300}},  // valid JSON, absurd time
        {{"EventName", "TurretKilled"}, {"EventTime", 300.5}},
    });
    game.set_raw_event_body(json{{"Events", events}}.dump());
    start();
    ASSERT_TRUE(eventually([&] { return svc.get_events().size() == 3; }));
    // The list grows: only the new entry is delivered, the earlier ones not again.
    events.push_back({{"EventName", "BaronKill"}, {"EventTime", 1200.25}});
    game.set_raw_event_body(json{{"Events", events}}.dump());
    ASSERT_TRUE(eventually([&] { return svc.get_events().size() == 4; }));
    svc.stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(delivered, (std::vector<std::string>{"GameStart@50", "DragonKill@10000000000", "TurretKilled@300500",
                                                       "BaronKill@1200250"}));
    }
    std::string const log = log_text();
    EXPECT_NE(log.find("[Yonu] Evento ignorado (#1): "), std::string::npos) << log;
    EXPECT_NE(log.find("[Yonu] Evento ignorado (#2): "), std::string::npos) << log;
    EXPECT_NE(log.find("[Yonu] Evento: TurretKilled @ 300.500000s"), std::string::npos) << log;
}

TEST_F(LiveGameTest, EndlessReplyIsCutAtTheCapAndStopIsNotHeldByASilentGame) {
    // A game that streams without end: the poller gives up at the body cap.
    std::atomic<bool> hang{false};
    std::atomic<int> hits{0};
    httplib::Server rogue;
    rogue.Get("/liveclientdata/eventdata", [&](httplib::Request const&, httplib::Response& res) {
        ++hits;
        res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
            if (hang.load()) {
                // A game that stops answering altogether.
                for (int i = 0; i < 3000 && hang.load(); ++i) std::this_thread::sleep_for(milliseconds(10));
                return false;
            }
            static std::string const chunk(std::size_t{64} * 1024, ' ');
            return sink.write(chunk.data(), chunk.size());
        });
    });
    int port = rogue.bind_to_any_port("127.0.0.1");
    std::thread serve = yonu::peers::listen_in_thread(rogue);
    setenv("YONU_LIVE_CLIENT_ORIGIN", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);

    HttpClient http;
    http.set_max_body_bytes(1 << 20);
    HttpResponse r = http.get("http://127.0.0.1:" + std::to_string(port) + "/liveclientdata/eventdata");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.error, "response body larger than 1048576 bytes");

    hang = true;
    int const before_poll = hits.load();
    start();
    ASSERT_TRUE(eventually([&] { return hits.load() > before_poll; }));  // the poller is inside its request
    auto before = std::chrono::steady_clock::now();
    svc.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    hang = false;
    rogue.stop();
    serve.join();
}

}  // namespace
}  // namespace yonu
