// One voice line end to end as the program wires it: the coaching service's
// outputs connected by the shell, a live snapshot from the fake game, a
// trigger from the page, the insight reply and its voice file from the fake
// service, the shell's hand-over of the insight to the application's coach
// voice player, the playback, and the played report back to the service.
#include <stdlib.h>

#include <memory>
#include <string>

#include "coaching/coaching_test_support.h"
#include "coaching/fake_audio_backend.h"
#include "desktop/coaching/audio_player.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/shell/coaching_outputs.h"
#include "desktop/shell/ui_commands.h"
#include "desktop/util/paths.h"
#include "game/fake_game.h"
#include "platform/http.h"
#include "service/fake_service.h"
#include "shell_fixture.h"

namespace yonu::testing {
namespace {

using json = nlohmann::json;
using peers::FakeGame;
using peers::Reply;

class CoachingVoiceTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        char const* data = ::getenv("XDG_DATA_HOME");
        if (data) previous_data_home_ = data;
        had_data_home_ = data != nullptr;
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
        ASSERT_TRUE(game.start());
        ASSERT_TRUE(fake.start());
        platform::set_default_ca_file(fake.ca_file());
    }
    void TearDown() override {
        if (g_app.coaching) g_app.coaching->stop();
        if (g_app.audio_player) g_app.audio_player->stop();
        g_app.coaching.reset();
        g_app.audio_player.reset();
        if (had_data_home_)
            ::setenv("XDG_DATA_HOME", previous_data_home_.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        ShellTest::TearDown();
    }

    FakeGame game{json::object()};
    peers::FakeService fake;
    std::shared_ptr<FakeClock> coach_clock = std::make_shared<FakeClock>();
    std::string previous_data_home_;
    bool had_data_home_ = false;
};

TEST_F(CoachingVoiceTest, AnInsightIsSpokenThroughTheShellsHandOverAndReportedPlayed) {
    Reply voice = Reply::text("ID3-voice");
    voice.content_type = "audio/mpeg";
    fake.set_voice_file("v1", voice);
    fake.set_coaching_reply(
        "SELF_KILL",
        Reply::json(json{{"insights",
                          {{{"id", "ins-1"},
                            {"text", "Boa!"},
                            {"priority", 80},
                            {"audio", {{"ref", "v1"}, {"voiceId", "ana"}, {"url", fake.voice_url("v1")}}}}}}}
                        .dump()));
    game.set_allgamedata_steps({FakeGame::LiveStep::doc(
        {{"activePlayer", {{"riotIdGameName", "Eu"}, {"riotIdTagLine", "BR1"}, {"summonerName", "Eu#BR1"}}},
         {"allPlayers", json::array({{{"championName", "Lux"}, {"team", "ORDER"}}})},
         {"events", {{"Events", json::array()}}},
         {"gameData", {{"gameTime", 123.5}}}})});

    auto backend = std::make_shared<FakeAudioBackend>();
    g_app.audio_player = std::make_shared<AudioPlayer>(backend, coach_clock);
    g_app.audio_player->start();
    CoachingOptions options;
    options.clock = coach_clock;
    options.live_origin = game.origin();
    g_app.coaching = std::make_shared<CoachingService>(options);
    CoachingService& svc = *g_app.coaching;
    svc.set_api_base_url(fake.api_base());
    svc.set_auth_token("tok");
    svc.set_match_id("BR1_42");
    connect_coaching_outputs(g_app.coaching);

    // The page's trigger, through the dispatcher's view of the service, once the match is seen.
    svc.start_in_game();
    ASSERT_TRUE(eventually([&] { return svc.current_game_time.load() == 123.5; }));
    app_coaching_link().dispatch_trigger({{"kind", "SELF_KILL"}});

    ASSERT_TRUE(eventually([&] { return fake.server().count("POST", "/api/coaching/played") == 1; }));
    svc.stop();
    EXPECT_EQ(fake.coaching_envelopes().at(0)["trigger"]["kind"], "SELF_KILL");
    std::string const file = (dir_ / "cache" / "yonu" / "coaching-audio" / "ana" / "v1.mp3").string();
    ASSERT_FALSE(backend->commands().empty());
    EXPECT_EQ(backend->commands().at(0), "open \"" + file + "\" type mpegvideo alias _yonuCoachAudio");
    EXPECT_EQ(fake.server().requests("POST", "/api/coaching/played")[0].body,
              R"({"falas":[{"gameTimeSec":123.5,"id":"ins-1"}],"matchId":"BR1_42"})");
}

}  // namespace
}  // namespace yonu::testing
