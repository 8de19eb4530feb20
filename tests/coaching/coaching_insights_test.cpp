// Insight replies (modes, dedup, meta, voice pieces) and the coach audio
// cache (index, safe names, downloads that must leave nothing behind).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "coaching/coaching_test_support.h"
#include "coaching/service_fixture.h"
#include "desktop/coaching/coaching_service.h"
#include "platform/http.h"
#include "service/fake_service.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using peers::Reply;

using testing::voice_reply;
namespace fs = std::filesystem;

class CoachingInsightsTest : public testing::CoachingServiceFixture {
protected:
    CoachingInsightsTest() {
        svc->set_insight_callback([this](std::vector<CoachingInsight> const& b) { batches.push_back(b); });
        svc->set_native_audio_callback([this](CoachingInsight const& in) { voiced.push_back(in.id); });
    }

    // Files under the cache folder whose names end with the suffix.
    std::vector<std::string> cache_files(std::string const& suffix) {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(sandbox.cache_dir(), ec); !ec && it != fs::end(it);
             it.increment(ec)) {
            std::string const p = it->path().string();
            if (it->is_regular_file() && p.size() >= suffix.size() &&
                p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(p);
        }
        return out;
    }

    std::vector<std::vector<CoachingInsight>> batches;  // callbacks run on the caller here
    std::vector<std::string> voiced;
};

TEST_F(CoachingInsightsTest, StoppedCoachingKeepsOnlyPostGameAndGreetingReplies) {
    struct Case {
        json keys;
        bool handled;
    } const cases[] = {
        {{"x", "post_game:BR1_1"}, true}, {{"post_game"}, false}, {{"Post_game:BR1_1"}, false},
        {{"home_greet:"}, true},          {json::array(), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        json reply = {{"insights", json::array()}};
        for (auto const& k : c.keys) reply["insights"].push_back({{"id", k}, {"dedupKey", k}});
        batches.clear();
        svc->on_insight_batch(reply, "POST_GAME_SUMMARY");
        ASSERT_EQ(batches.size(), c.handled ? 1u : 0u);
        if (c.handled) {
            EXPECT_EQ(batches[0].size(), c.keys.size());  // the whole reply, first insight included
        }
    }
    svc->mode = 2;
    batches.clear();
    svc->on_insight_batch({{"insights", json::array()}}, "X");
    EXPECT_EQ(batches.size(), 1u);  // an empty batch still reaches the page
}

// "insights" of another type ends the handling: an object's members or a
// lone value are never taken for insights.
TEST_F(CoachingInsightsTest, InsightsThatAreNotAListAreNotRead) {
    json const one = {{"id", "i1"}, {"text", "t"}, {"dedupKey", "post_game:BR1_1"}};
    for (int mode : {0, 2}) {
        svc->mode = mode;
        for (json const& insights : {json{{"a", one}}, json(one), json("post_game:BR1_1"), json(7)}) {
            SCOPED_TRACE(insights.dump());
            batches.clear();
            EXPECT_NO_THROW(svc->on_insight_batch({{"insights", insights}}, "X"));
            EXPECT_TRUE(batches.empty());
        }
    }
    svc->on_insight_batch({{"insights", json::array({one})}}, "X");
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].at(0).id, "i1");
}

TEST_F(CoachingInsightsTest, RepeatedKeyIsSkippedButItsMetaApplies) {
    svc->mode = 2;
    json const reply = {{"insights",
                         {{{"id", "a"}, {"dedupKey", "k"}, {"cooldownSec", 30}, {"text", "um"}, {"priority", 70.9}},
                          {{"id", "b"},
                           {"dedupKey", "k"},
                           {"cooldownSec", 30},
                           {"text", "dois"},
                           {"meta",
                            {{"gankWindowSec", {{"fromSec", 180}, {"toSec", 240}}},
                             {"firstItemBenchSec", 600.5},
                             {"laneKillWindowSec", "wrong type: ignored"}}}},
                          {{"id", "c"}, {"dedupKey", "z"}, {"cooldownSec", 0}},
                          {{"id", "d"}, {"dedupKey", "z"}, {"cooldownSec", 0}}}}};
    svc->on_insight_batch(reply, "GANK_WARNING");
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 3u);
    EXPECT_EQ(batches[0][0].priority, 70);
    EXPECT_EQ(batches[0][0].kind, "GANK_WARNING");
    EXPECT_EQ(batches[0][0].ui, json::object());
    EXPECT_TRUE(sandbox.has("[Coaching] dedup-skip key=k text='dois'"));
    EXPECT_TRUE(sandbox.has("[Coaching] gank window from server: 180-240s"));
    {
        std::lock_guard<std::mutex> lock(svc->identity_mutex);
        EXPECT_EQ(svc->gank_window_from, 180);
        EXPECT_EQ(svc->gank_window_to, 240);
        EXPECT_EQ(svc->first_item_bench_sec, 600.5);
        EXPECT_EQ(svc->lane_kill_window_to, 0);
    }
    clock->advance(std::chrono::seconds(30));
    svc->on_insight_batch({{"insights", {{{"id", "e"}, {"dedupKey", "k"}, {"cooldownSec", 30}}}}}, "X");
    EXPECT_EQ(batches.back().size(), 1u);  // the cool-down is over

    // A key of the wrong type stops the reply (the worker logs the exception).
    EXPECT_ANY_THROW(svc->on_insight_batch({{"insights", {{{"id", 5}}}}}, "X"));
}

TEST_F(CoachingInsightsTest, VoicePiecesFromTheCacheAndDownloads) {
    svc->mode = 2;
    fake.set_voice_file("s1", voice_reply("ID3-one"));
    fake.set_voice_file("one", voice_reply("ID3-single"));
    json const reply = {
        {"insights",
         {{{"id", "pieces"},
           {"text", "partes"},
           {"audio",
            {{"ref", "ignored"},
             {"segments",
              {{{"ref", "s1"}, {"url", fake.voice_url("s1")}, {"durationMs", 900}},
               {{"ref", ""}, {"url", fake.voice_url("s1")}},
               {{"ref", "s3"}, {"url", fake.voice_url("missing")}}}}}}},
          {{"id", "none"}, {"audio", {{"ref", "x"}, {"segments", json::array()}}}},
          {{"id", "single"}, {"audio", {{"ref", "one"}, {"voiceId", "ana"}, {"url", fake.voice_url("one")}}}}}}};
    svc->on_insight_batch(reply, "SELF_KILL");
    ASSERT_EQ(batches.size(), 1u);
    auto const& b = batches[0];
    ASSERT_EQ(b[0].segments.size(), 2u);
    EXPECT_EQ(b[0].audioPath, sandbox.cache_dir() + "/default/s1.mp3");
    EXPECT_EQ(b[0].segments[1].path, "");
    EXPECT_TRUE(b[1].segments.empty());
    EXPECT_EQ(b[2].audioPath, sandbox.cache_dir() + "/ana/one.mp3");
    EXPECT_EQ(voiced, (std::vector<std::string>{"single"}));
    EXPECT_TRUE(sandbox.has("[Coaching] insight id=pieces prio=0 segs=2 (no audio): partes"));
    EXPECT_TRUE(sandbox.has("[Coaching] insight id=none prio=0 segs=0 (no audio): "));
    EXPECT_TRUE(sandbox.has("[Coaching] insight id=single prio=0 segs=1: "));
    EXPECT_TRUE(svc->audio_cache_has("", "s1"));
    EXPECT_TRUE(svc->audio_cache_has("ana", "one"));
    std::string bytes;
    ASSERT_TRUE(read_file(sandbox.cache_dir() + "/ana/one.mp3", bytes));
    EXPECT_EQ(bytes, "ID3-single");

    // Cached pieces are not fetched again.
    auto const gets = fake.server().count("GET", "/voice/one");
    svc->on_insight_batch(
        {{"insights",
          {{{"id", "again"}, {"audio", {{"ref", "one"}, {"voiceId", "ana"}, {"url", fake.voice_url("one")}}}}}}},
        "X");
    EXPECT_EQ(fake.server().count("GET", "/voice/one"), gets);
    EXPECT_EQ(voiced.back(), "again");
}

TEST_F(CoachingInsightsTest, IndexHoldsOnlyLowerCaseMp3FilesByFolder) {
    std::string const dir = sandbox.dir() + "/cache";
    fs::create_directories(dir + "/v");
    std::ofstream(dir + "/A.MP3") << "x";
    std::ofstream(dir + "/.mp3") << "x";
    std::ofstream(dir + "/v/x.mp3") << "x";
    std::ofstream(dir + "/v/y.mp3.part") << "x";
    svc->set_audio_cache_dir(dir);
    std::lock_guard<std::mutex> lock(svc->audio_index_mutex);
    EXPECT_EQ(svc->audio_index, (std::set<std::string>{"v/x"}));
}

// The data folder's cache of earlier versions: what they wrote goes once
// the cache folder is in use, nothing else does, and no link is followed.
TEST_F(CoachingInsightsTest, TheOldCacheInTheDataFolderLosesOnlyWhatTheProgramWrote) {
    std::string const old_dir = sandbox.dir() + "/data/yonu/coaching-audio";
    std::string const outside = sandbox.dir() + "/outside";
    fs::create_directories(outside);
    std::ofstream(outside + "/y.mp3") << "theirs";
    auto const plant = [](std::string const& path) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "x";
    };
    std::vector<std::string> const written = {
        "default/a.mp3",        "ana/b.mp3",       "ana/c.mp3.part",  "ana/d.mp3.tmp-AbC123xyz789",
        "ana/e.mp3.tmp-4242-7", "ana/ref.mp3.mp3", "only-ours/f.mp3",
    };
    std::vector<std::string> const not_written = {
        "notes.txt",  // beside the voices' folders the program wrote nothing
        "ana/readme.txt", "ana/G.MP3", "ana/.h.mp3", "ana/i.mp3.bak", "ana/j.mp3.tmp-", "ana/k.mp3.tmp-a.b",
        "my voice/l.mp3",  // no voice the program would name so
    };
    for (auto const& f : written) plant(old_dir + "/" + f);
    for (auto const& f : not_written) plant(old_dir + "/" + f);
    fs::create_directory_symlink(outside, old_dir + "/linked");
    fs::create_symlink(outside + "/y.mp3", old_dir + "/ana/link.mp3");

    // A start of the program: the service makes its cache folder, then
    // clears the old one.
    CoachingService started{CoachingOptions{}};
    for (auto const& f : written) EXPECT_FALSE(fs::exists(fs::symlink_status(old_dir + "/" + f))) << f;
    for (auto const& f : not_written) EXPECT_TRUE(fs::exists(old_dir + "/" + f)) << f;
    EXPECT_TRUE(fs::is_symlink(old_dir + "/linked"));
    EXPECT_TRUE(fs::is_symlink(old_dir + "/ana/link.mp3"));
    EXPECT_TRUE(fs::exists(outside + "/y.mp3"));
    EXPECT_FALSE(fs::exists(old_dir + "/default"));
    EXPECT_FALSE(fs::exists(old_dir + "/only-ours"));
    EXPECT_TRUE(fs::is_directory(sandbox.cache_dir()));
    EXPECT_TRUE(sandbox.has("[Coaching] audio: cache antigo da pasta de dados mantido em parte (7 arquivos removidos"));

    // Once only the program's files are left, the folder itself goes.
    fs::remove_all(old_dir);
    plant(old_dir + "/default/a.mp3");
    EXPECT_EQ(remove_old_audio_cache(old_dir, sandbox.cache_dir()), 1);
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_TRUE(fs::exists(sandbox.dir() + "/data/yonu"));

    // The cache in use is never taken for the old one: the same folder,
    // through a link, or one inside the other.
    plant(old_dir + "/default/a.mp3");
    fs::create_directory_symlink(old_dir, sandbox.dir() + "/cache-link");
    for (std::string const& in_use :
         {old_dir, sandbox.dir() + "/cache-link", old_dir + "/default", sandbox.dir() + "/data/yonu"}) {
        EXPECT_EQ(remove_old_audio_cache(old_dir, in_use), 0) << in_use;
        EXPECT_TRUE(fs::exists(old_dir + "/default/a.mp3")) << in_use;
    }
}

TEST_F(CoachingInsightsTest, UnsafeNamesAndBadDownloadsLeaveNothing) {
    fake.set_voice_file("ok", voice_reply("ID3"));
    fake.set_voice_file("empty", voice_reply(""));
    Reply cut = voice_reply(std::string(std::size_t{64} * 1024, 'x'));
    cut.drop_after = 1000;
    fake.set_voice_file("cut", cut);
    fake.set_voice_file("huge", voice_reply(std::string(std::size_t{9} * 1024 * 1024, 'x')));
    Reply redirect = Reply::status_only(302);
    redirect.headers = {{"Location", "http://127.0.0.1:1/voice/ok"}};
    fake.set_voice_file("redirect", redirect);
    // Not MP3: a playlist, a WAV file and a page are never cached.
    fake.set_voice_file("playlist", voice_reply("#EXTM3U\n#EXTINF:10,\nhttp://127.0.0.1:1/seg.mp3\n"));
    fake.set_voice_file("wav", voice_reply(std::string("RIFF\x24\0\0\0WAVEfmt ", 16)));
    fake.set_voice_file("page", voice_reply("<html>manutencao</html>"));
    fake.set_voice_file("frames", voice_reply(std::string("\xFF\xFB\x90\x64", 4) + std::string(400, '\0')));
    std::string http_url = fake.voice_url("ok");
    http_url.replace(0, 5, "http");

    struct Case {
        std::string voice, ref, url;
    } const cases[] = {
        {"", "../x", fake.voice_url("ok")},
        {"", "a/b", fake.voice_url("ok")},
        {"../v", "x", fake.voice_url("ok")},
        {"", ".hidden", fake.voice_url("ok")},
        {"", std::string(129, 'a'), fake.voice_url("ok")},
        {"", "http", http_url},
        {"", "missing", fake.voice_url("missing")},
        {"", "empty", fake.voice_url("empty")},
        {"", "cut", fake.voice_url("cut")},
        {"", "huge", fake.voice_url("huge")},
        {"", "redirect", fake.voice_url("redirect")},
        {"", "playlist", fake.voice_url("playlist")},
        {"", "wav", fake.voice_url("wav")},
        {"", "page", fake.voice_url("page")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.ref);
        EXPECT_FALSE(svc->download_audio_to_cache(c.voice, c.ref, c.url));
        EXPECT_FALSE(svc->audio_cache_has(c.voice, c.ref));
    }
    EXPECT_TRUE(cache_files(".mp3").empty());
    EXPECT_TRUE(cache_files(".part").empty());
    EXPECT_FALSE(fs::exists(sandbox.dir() + "/data/yonu/x.mp3"));
    EXPECT_TRUE(sandbox.has("[Coaching] audio: sem pasta de cache ou nome recusado (voice='' ref='../x')"));
    {
        std::lock_guard<std::mutex> lock(svc->audio_index_mutex);
        EXPECT_TRUE(svc->audio_index.empty());
    }
    EXPECT_TRUE(svc->download_audio_to_cache("", "ok", fake.voice_url("ok")));
    EXPECT_TRUE(svc->download_audio_to_cache("", "frames", fake.voice_url("frames")));  // an MPEG frame header
    EXPECT_EQ(cache_files(".mp3").size(), 2u);
}

// The cache holds at most 64 MiB of lines: a download that takes it past
// that removes the oldest lines (by their files' times) until it is back
// under, never the line just downloaded (even when its time is the oldest,
// as beside files dated ahead) and nothing but ".mp3" files, and the index
// (sent with every envelope) forgets what was removed. The large lines are
// sparse files: they cost no disk.
TEST_F(CoachingInsightsTest, ACacheOverItsLimitLosesItsOldestLinesButNeverTheNewOne) {
    fake.set_voice_file("new", voice_reply("ID3"));
    struct Line {
        std::string ref;
        std::uintmax_t mib;
        int hours_from_now;
        bool kept;
    };
    struct Case {
        char const* name;
        std::vector<Line> lines;
    } const cases[] = {
        {"older lines go first, until under the limit",
         {{"oldest", 40, -3, false}, {"older", 30, -2, true}, {"recent", 0, -1, true}}},
        {"the new line is kept though dated before the others", {{"ahead", 40, 2, false}, {"further", 30, 3, true}}},
        {"under the limit nothing goes", {{"a", 30, -3, true}, {"b", 30, -2, true}}},
    };
    std::string const folder = sandbox.cache_dir() + "/v";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sandbox.cache_dir());
        fs::create_directories(folder);
        auto const now = fs::file_time_type::clock::now();
        for (auto const& line : c.lines) {
            std::string const path = folder + "/" + line.ref + ".mp3";
            std::ofstream(path) << "ID3";
            fs::resize_file(path, line.mib << 20);
            fs::last_write_time(path, now + std::chrono::hours(line.hours_from_now));
        }
        // Not a line: never counted, never removed.
        std::string const other = folder + "/notes.txt";
        std::ofstream(other) << "x";
        fs::resize_file(other, std::uintmax_t{100} << 20);
        fs::last_write_time(other, now - std::chrono::hours(10));
        svc->set_audio_cache_dir(sandbox.cache_dir());

        ASSERT_TRUE(svc->download_audio_to_cache("v", "new", fake.voice_url("new")));
        EXPECT_TRUE(fs::exists(folder + "/new.mp3"));
        EXPECT_TRUE(svc->audio_cache_has("v", "new"));
        EXPECT_TRUE(fs::exists(other));
        std::uintmax_t total = 0;
        for (auto const& line : c.lines) {
            bool const there = fs::exists(folder + "/" + line.ref + ".mp3");
            EXPECT_EQ(there, line.kept) << line.ref;
            EXPECT_EQ(svc->audio_cache_has("v", line.ref), line.kept) << line.ref;
            if (there) total += fs::file_size(folder + "/" + line.ref + ".mp3");
        }
        std::error_code ec;
        total += fs::file_size(folder + "/new.mp3", ec);
        EXPECT_LE(total, std::uintmax_t{64} << 20);
    }
}

TEST_F(CoachingInsightsTest, ContextOfAVoiceLine) {
    int64_t const now = svc->now_ms();
    svc->self_death_count = 3;
    EXPECT_FALSE(svc->insight_context_valid("LEVEL_LEAD", 2));
    EXPECT_TRUE(svc->insight_context_valid("LEVEL_LEAD", 3));
    EXPECT_TRUE(svc->insight_context_valid("TRADE_FAVORABLE", 3));  // no loss of health recorded
    svc->self_last_damage_ms = now - 3000;
    EXPECT_FALSE(svc->insight_context_valid("TRADE_FAVORABLE", 3));
    svc->self_last_damage_ms = now - 4500;
    EXPECT_TRUE(svc->insight_context_valid("RECALL_SUGGESTION", 3));
    svc->self_dead = true;
    EXPECT_FALSE(svc->insight_context_valid("CS_CHECK", 3));
    EXPECT_TRUE(svc->insight_context_valid("SELF_KILL", 0));
}

}  // namespace
}  // namespace yonu
