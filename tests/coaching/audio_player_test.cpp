// The coach voice player on a scripted backend and a step clock: the
// command strings, the gap, urgency, staleness, the queue limit, expiry and
// context, the playback deadline and stop.
#include "desktop/coaching/audio_player.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "coaching/coaching_test_support.h"
#include "coaching/fake_audio_backend.h"
#include "coaching/step_clock.h"

namespace yonu {
namespace {

using std::chrono::milliseconds;

class AudioPlayerTest : public ::testing::Test {
protected:
    AudioPlayerTest() {
        file = sandbox.dir() + "/line.mp3";
        std::ofstream(file) << "mp3";
        player = std::make_unique<AudioPlayer>(backend, clock);
        player->start();
    }
    ~AudioPlayerTest() override {
        clock->release();
        player.reset();
    }

    AudioJob job(std::string const& id, int priority) {
        AudioJob j;
        j.id = id;
        j.path = file;
        j.priority = priority;
        j.onPlayed = [this, id] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(id);
            played_at[id] = clock->elapsed().count();
        };
        return j;
    }
    bool played(std::string const& id) {
        std::lock_guard<std::mutex> lock(mutex);
        return played_at.count(id) != 0;
    }
    int64_t at(std::string const& id) {
        std::lock_guard<std::mutex> lock(mutex);
        return played_at.at(id);
    }
    // Enqueues and waits until the line has been played through (its close sent).
    void play_now(AudioJob const& j) {
        int const closes = backend->count("close");
        player->enqueue(j);
        ASSERT_TRUE(
            clock->run_until([&] { return played(j.id) && backend->count("close") > closes && player->idle(); }));
    }

    testing::CoachingSandbox sandbox;
    std::string file;
    std::shared_ptr<testing::FakeAudioBackend> backend = std::make_shared<testing::FakeAudioBackend>();
    std::shared_ptr<testing::StepClock> clock = std::make_shared<testing::StepClock>();
    std::unique_ptr<AudioPlayer> player;
    std::mutex mutex;
    std::vector<std::string> order;
    std::map<std::string, int64_t> played_at;
};

TEST_F(AudioPlayerTest, SendsTheFiveCommandsWithTheVolume) {
    play_now(job("a", 80));
    std::vector<std::string> const expected = {
        "open \"" + file + "\" type mpegvideo alias _yonuCoachAudio",
        "setaudio _yonuCoachAudio volume to 800",
        "play _yonuCoachAudio",
        "status _yonuCoachAudio mode",
        "close _yonuCoachAudio",
    };
    EXPECT_EQ(backend->commands(), expected);

    struct {
        int set;
        char const* sent;
    } const volumes[] = {{150, "volume to 1000"}, {-5, "volume to 0"}, {37, "volume to 370"}};
    int n = 0;
    for (auto const& v : volumes) {
        player->set_volume(v.set);
        play_now(job("v" + std::to_string(n++), 90));  // urgent: no gap to wait for
        EXPECT_EQ(backend->commands()[backend->commands().size() - 4],
                  std::string("setaudio _yonuCoachAudio ") + v.sent);
    }
}

TEST_F(AudioPlayerTest, OrdinaryLinesKeepASixSecondGap) {
    play_now(job("first", 10));  // the first line after start plays at once
    EXPECT_EQ(at("first"), 0);
    clock->advance(milliseconds(2000));
    play_now(job("second", 10));
    EXPECT_EQ(at("second"), 6000);  // queued 2 s after the last ended: 4 s later
    clock->advance(milliseconds(7000));
    play_now(job("third", 69));
    EXPECT_EQ(at("third"), 13000);  // queued 7 s after: at once
}

TEST_F(AudioPlayerTest, UrgentLinePreemptsALineWaitingForItsGap) {
    play_now(job("first", 10));
    clock->advance(milliseconds(1000));
    player->enqueue(job("ordinary", 69));
    ASSERT_TRUE(clock->wait_sleeping());  // the ordinary line waits for its gap
    play_now(job("urgent", 70));
    EXPECT_EQ(at("urgent"), 1050);
    ASSERT_TRUE(clock->run_until([&] { return played("ordinary"); }));
    EXPECT_EQ(at("ordinary"), 1050 + 6000);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "urgent", "ordinary"}));
}

TEST_F(AudioPlayerTest, StaleExpiredAndOutOfContextLinesAreDropped) {
    auto const now = std::chrono::duration_cast<milliseconds>(clock->system_now().time_since_epoch()).count();
    AudioJob stale = job("stale", 10);
    stale.enqueuedMs = now - 8001;
    AudioJob old_ok = job("old-ok", 10);
    old_ok.enqueuedMs = now - 8000;
    AudioJob expired = job("expired", 80);
    expired.expiresAtMs = now - 1;
    AudioJob expiring = job("expiring", 80);
    expiring.expiresAtMs = now;
    AudioJob context = job("context", 80);
    context.stillValid = [] { return false; };

    player->enqueue(stale);
    ASSERT_TRUE(sandbox.wait_for("[AudioPlayer] stale drop id=stale prio=10 age=8001ms"));
    play_now(old_ok);
    player->enqueue(expired);
    ASSERT_TRUE(sandbox.wait_for("[AudioPlayer] skip expired id=expired"));
    play_now(expiring);
    player->enqueue(context);
    ASSERT_TRUE(sandbox.wait_for("[AudioPlayer] context drop id=context"));
    EXPECT_EQ(order, (std::vector<std::string>{"old-ok", "expiring"}));
}

TEST_F(AudioPlayerTest, KeepsTenQueuedJobsAndEachIdOnce) {
    backend->script_status({"playing"});  // the first line holds the device for one poll
    player->enqueue(job("blocker", 99));
    ASSERT_TRUE(clock->wait_sleeping());
    for (int i = 0; i < 11; ++i) player->enqueue(job("j" + std::to_string(i), 71 + i));
    player->enqueue(job("j10", 5));  // seen already: ignored
    AudioJob empty = job("empty", 90);
    empty.path.clear();
    player->enqueue(empty);
    ASSERT_TRUE(clock->run_until([&] { return played("j1"); }));
    EXPECT_FALSE(played("j0"));  // sorted last, squeezed out silently
    EXPECT_EQ(order.size(), 11u);
    EXPECT_EQ(order[1], "j10");

    player->clear_queue();
    play_now(job("j0", 99));  // after a clearing an id may come again
}

TEST_F(AudioPlayerTest, FailuresStillCountAsPlayed) {
    AudioJob missing = job("missing", 10);
    missing.path = sandbox.dir() + "/gone.mp3";
    player->enqueue(missing);
    ASSERT_TRUE(sandbox.wait_for("[AudioPlayer] file not on disk yet, skipping: " + missing.path));
    ASSERT_TRUE(clock->run_until([&] { return played("missing") && player->idle(); }));

    backend->fail("open", 296);
    clock->advance(milliseconds(1000));
    player->enqueue(job("bad", 10));
    ASSERT_TRUE(clock->run_until([&] { return played("bad"); }));
    EXPECT_TRUE(sandbox.wait_for("[AudioPlayer] open failed: fake error 296 path=" + file));
    EXPECT_EQ(at("bad"), 6000);  // the gap ran from the failed line's end
}

TEST_F(AudioPlayerTest, StuckPlaybackIsClosedAfterSixtySeconds) {
    backend->set_default_status("playing");
    player->enqueue(job("stuck", 80));
    ASSERT_TRUE(clock->run_until([&] { return sandbox.has("playback deadline"); }));
    EXPECT_TRUE(sandbox.has("[AudioPlayer] playback deadline 60s — forcing close"));
    ASSERT_TRUE(clock->run_until([&] { return backend->count("close") == 1; }));
    EXPECT_GE(clock->elapsed(), milliseconds(60000));
    EXPECT_LE(clock->elapsed(), milliseconds(60080));
}

TEST_F(AudioPlayerTest, StopCutsTheLineAndEmptiesTheQueue) {
    backend->set_default_status("playing");
    player->enqueue(job("long", 80));
    ASSERT_TRUE(clock->wait_sleeping());
    player->enqueue(job("next", 80));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        player->stop();
        stopped = true;
    });
    auto const before = clock->elapsed();
    ASSERT_TRUE(clock->run_until([&] { return stopped.load(); }));
    stopper.join();
    EXPECT_LT(clock->elapsed() - before, milliseconds(60000));  // cut, not run to the deadline
    EXPECT_EQ(backend->count("close"), 2);                      // the line's close and stop's own
    EXPECT_FALSE(played("next"));
    EXPECT_FALSE(sandbox.has("playback deadline"));
    player->stop();  // a second stop does nothing
    EXPECT_EQ(backend->count("close"), 2);
    backend->set_default_status("stopped");
    player->start();
    play_now(job("next", 80));  // the id set was emptied
}

// The match's end (or the coach turned off) clears the queue and cuts the
// line playing short; a line of endless segments plays at most the bound.
TEST_F(AudioPlayerTest, ClearingCutsTheLinePlayingAndSegmentsAreBounded) {
    backend->set_default_status("playing");
    AudioJob endless = job("endless", 80);
    endless.paths.assign(50, file);
    player->enqueue(endless);
    ASSERT_TRUE(clock->wait_sleeping());
    player->enqueue(job("next", 80));
    player->clear_queue();
    auto const before = clock->elapsed();
    ASSERT_TRUE(clock->run_until([&] { return backend->count("close") == 1 && player->idle(); }));
    EXPECT_LT(clock->elapsed() - before, milliseconds(60000));  // cut, not run to the deadline
    EXPECT_EQ(backend->count("open"), 1) << "no segment after the clearing";
    EXPECT_FALSE(played("next"));

    backend->set_default_status("stopped");
    AudioJob many = job("many", 90);
    many.paths.assign(50, file);
    play_now(many);
    ASSERT_TRUE(clock->run_until([&] { return backend->count("open") == 1 + AudioPlayer::kMaxSegments; }));
    EXPECT_EQ(backend->count("open"), 1 + static_cast<int>(AudioPlayer::kMaxSegments));
}

}  // namespace
}  // namespace yonu
