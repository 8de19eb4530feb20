// The earlier build's clip maker on the real FFmpeg (a small 75 s test
// video), the highlight clusters and titles, and its FFmpeg runner's limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "clips/plain_fuse_mount.h"
#include "desktop/util/debug_log.h"
#include "platform/child_process.h"
#include "previous/clips/clip_generator.h"
#include "util/fake_clock.h"
#include "util/tool_output.h"

namespace yonu::previous {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string run_capture(std::vector<std::string> argv) { return yonu::test::tool_output(std::move(argv)); }

class ClipTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("yonu_prev_clip_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // 75 s of a small test picture with a tone, in a folder whose name
        // holds a blank, a quote and a colon.
        video_ = (dir_ / "match 'one': x.mp4").string();
        run_capture({"ffmpeg", "-nostdin", "-loglevel", "error",
                     "-f",     "lavfi",    "-i",        "testsrc=size=160x90:rate=15:duration=75",
                     "-f",     "lavfi",    "-i",        "sine=frequency=440:duration=75",
                     "-c:v",   "libx264",  "-preset",   "ultrafast",
                     "-c:a",   "aac",      "-shortest", "-y",
                     video_});
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        ASSERT_TRUE(fs::exists(video_)) << "ffmpeg could not make the test video";
        log_ = (dir_ / ("debug-" + std::to_string(counter_++) + ".log")).string();
        set_debug_log_path_for_tests(log_);
        out_ = dir_ / ("out " + std::to_string(counter_));
    }
    void TearDown() override { set_debug_log_path_for_tests(""); }

    MakeClipArgs args(std::int64_t start, std::int64_t end) const {
        MakeClipArgs a;
        a.videoPath = video_;
        a.outputDir = out_.string();
        a.ffmpegPath = std::string(YONU_BIN_DIR) + "/ffmpeg";
        a.startMs = start;
        a.endMs = end;
        a.title = "T";
        a.gameId = 123;
        a.matchId = "BR1_123";
        return a;
    }

    static inline fs::path dir_;
    static inline std::string video_;
    static inline int counter_ = 0;
    std::string log_;
    fs::path out_;
};

TEST_F(ClipTest, CutsWebmWithThumbnailAndSidecar) {
    MakeClipArgs a = args(60000, 72000);
    a.events = json::array({json{{"eventName", "Ace"}}});
    ClipGenerated const r = make_clip(a);
    ASSERT_FALSE(r.videoPath.empty()) << read_text(log_);
    EXPECT_EQ(fs::path(r.videoPath).filename(), "clip_123_66000.webm");
    EXPECT_EQ(fs::path(r.thumbPath).filename(), "clip_123_66000.jpg");
    EXPECT_EQ(fs::path(r.sidecarPath).filename(), "clip_123_66000.json");
    EXPECT_TRUE(fs::exists(r.thumbPath));
    EXPECT_FALSE(fs::exists(r.sidecarPath + ".tmp"));
    EXPECT_EQ(r.anchorMs, 66000);

    json const side = json::parse(read_text(r.sidecarPath));
    EXPECT_EQ(side["anchorOffsetMs"], 66000);
    EXPECT_EQ(side["durationMs"], 12000);
    EXPECT_EQ(side["kind"], "clip");
    EXPECT_EQ(side["videoFile"], "clip_123_66000.webm");
    EXPECT_EQ(side["thumbFile"], "clip_123_66000.jpg");
    EXPECT_EQ(side["events"].size(), 1u);

    std::string const probe =
        run_capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", r.videoPath});
    EXPECT_NE(probe.find("vp9"), std::string::npos) << probe;
    EXPECT_NE(probe.find("opus"), std::string::npos) << probe;
    EXPECT_NE(read_text(log_).find("[Clip] generated " + r.videoPath), std::string::npos);
}

// The name a clip's sidecar was once written through is taken while the cut
// runs (by a link to a file elsewhere, or a plain file): the sidecar is
// written without following it and the clip is still made.
TEST_F(ClipTest, AnythingAtTheOldSidecarTemporaryNameIsNeitherFollowedNorInTheWay) {
    struct Case {
        char const* name;
        char const* plant;
    } const cases[] = {
        {"link", "ln -s \"$OUTSIDE\""},
        {"leftover", "cp \"$OUTSIDE\""},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const outside = dir_ / ("outside-" + std::to_string(n) + ".txt");
        std::ofstream(outside) << "not the program's";
        // FFmpeg as the program runs it, planting the name beside the video it
        // is told to write.
        fs::path const wrapper = dir_ / ("ffmpeg-planting-" + std::to_string(n++));
        {
            std::ofstream w(wrapper);
            w << "#!/bin/sh\nOUTSIDE='" << outside.string() << "'\nfor a; do last=$a; done\n"
              << "case $last in *.webm.part) " << c.plant << " \"${last%.webm.part}.json.tmp\";; esac\n"
              << "exec '" << YONU_BIN_DIR << "/ffmpeg' \"$@\"\n";
        }
        fs::permissions(wrapper, fs::perms::owner_all);
        MakeClipArgs a = args(60000, 64000);
        a.ffmpegPath = wrapper.string();
        ClipGenerated const r = make_clip(a);
        ASSERT_FALSE(r.videoPath.empty()) << read_text(log_);
        EXPECT_EQ(read_text(outside), "not the program's");
        EXPECT_FALSE(fs::is_symlink(r.sidecarPath));
        EXPECT_EQ(json::parse(read_text(r.sidecarPath))["videoFile"], fs::path(r.videoPath).filename().string());
    }
}

// On a disk without RENAME_NOREPLACE and hard links (exFAT, NTFS) the clip,
// its thumbnail and its sidecar still take their names, and a second cut of
// the moment still gets names of its own.
TEST_F(ClipTest, ClipsArePublishedOnADiskWithoutNoReplaceRenamesOrLinks) {
    fs::path const root = dir_ / ("foreign-" + std::to_string(counter_));
    fs::create_directories(root);
    {
        test::PlainFuseMount disk(root.string());
        ASSERT_TRUE(disk.mounted());
        for (char const* want : {"clip_123_62000", "clip_123_62000_2"}) {
            MakeClipArgs a = args(60000, 64000);
            a.outputDir = disk.path() + "/clips";
            ClipGenerated const r = make_clip(a);
            ASSERT_FALSE(r.videoPath.empty()) << read_text(log_);
            EXPECT_EQ(fs::path(r.videoPath).filename(), std::string(want) + ".webm");
            EXPECT_EQ(fs::path(r.thumbPath).filename(), std::string(want) + ".jpg") << read_text(log_);
            EXPECT_EQ(json::parse(read_text(r.sidecarPath))["videoFile"], std::string(want) + ".webm");
        }
        std::vector<std::string> names;
        for (auto const& e : fs::directory_iterator(disk.path() + "/clips")) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names,
                  (std::vector<std::string>{"clip_123_62000.jpg", "clip_123_62000.json", "clip_123_62000.webm",
                                            "clip_123_62000_2.jpg", "clip_123_62000_2.json", "clip_123_62000_2.webm"}));
        EXPECT_EQ(read_text(log_).find("nome tomado"), std::string::npos) << read_text(log_);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

TEST_F(ClipTest, RefusesRangesOfTwoSecondsOrLessAndMissingInput) {
    EXPECT_TRUE(make_clip(args(10000, 12000)).videoPath.empty());
    EXPECT_NE(read_text(log_).find("[Clip] make_clip: range too short"), std::string::npos);
    EXPECT_FALSE(make_clip(args(10000, 12001)).videoPath.empty()) << read_text(log_);

    MakeClipArgs missing = args(0, 5000);
    missing.videoPath = (dir_ / "nothing.mp4").string();
    EXPECT_TRUE(make_clip(missing).videoPath.empty());
    EXPECT_NE(read_text(log_).find("[Clip] make_clip: input video missing"), std::string::npos);
}

// Two clips of one moment each keep their own files; a failed cut of that
// moment leaves every earlier one as it was and nothing of its own.
TEST_F(ClipTest, CutsOfOneMomentKeepEveryClipAndAFailedCutTouchesNone) {
    ClipGenerated const first = make_clip(args(60000, 64000));
    MakeClipArgs again = args(60000, 64000);
    again.title = "Again";
    ClipGenerated const second = make_clip(again);
    ASSERT_EQ(fs::path(first.videoPath).filename(), "clip_123_62000.webm") << read_text(log_);
    ASSERT_EQ(fs::path(second.videoPath).filename(), "clip_123_62000_2.webm") << read_text(log_);
    EXPECT_EQ(json::parse(read_text(second.sidecarPath))["videoFile"], "clip_123_62000_2.webm");
    EXPECT_EQ(json::parse(read_text(second.sidecarPath))["thumbFile"], "clip_123_62000_2.jpg");
    EXPECT_EQ(json::parse(read_text(first.sidecarPath))["title"], "T");

    auto state = [&] {
        std::map<std::string, std::string> out;
        for (auto const& e : fs::directory_iterator(out_)) out[e.path().filename().string()] = read_text(e.path());
        return out;
    };
    auto const before = state();
    // FFmpeg writes part of its output, then fails.
    fs::path const script = dir_ / ("failing-ffmpeg-" + std::to_string(counter_));
    std::ofstream(script) << "#!/bin/sh\nfor a; do out=\"$a\"; done\necho junk > \"$out\"\nexit 1\n";
    fs::permissions(script, fs::perms::owner_all);
    MakeClipArgs failing = args(60000, 64000);
    failing.ffmpegPath = script.string();
    EXPECT_TRUE(make_clip(failing).videoPath.empty());
    EXPECT_EQ(state(), before);
}

TEST_F(ClipTest, CutSingleNamesAnUntitledClip) {
    MakeClipArgs a = args(1000, 4000);
    a.title.clear();
    ClipGenerated const r = ClipGenerator::cut_single(a);
    ASSERT_FALSE(r.videoPath.empty());
    EXPECT_EQ(r.title, "Clip");
}

TEST_F(ClipTest, HighlightRunCutsOneClipPerCluster) {
    ClipGeneratorInput in;
    in.videoPath = video_;
    in.outputDir = out_.string();
    in.ffmpegPath = std::string(YONU_BIN_DIR) + "/ffmpeg";
    in.gameId = 7;
    in.durationMs = 75000;
    in.events = json::array({
        json{{"eventName", "ChampionKill"}, {"importance", 3}, {"videoOffsetMs", 1000}, {"activePlayerKiller", true}},
        "not an object",
        json{{"eventName", "Minion"}, {"importance", 1}, {"videoOffsetMs", 30000}},
        json{{"eventName", "BaronKill"}, {"importance", 5}, {"videoOffsetMs", 73000}},
    });
    auto const made = ClipGenerator::run(in);
    ASSERT_EQ(made.size(), 2u) << read_text(log_);
    EXPECT_EQ(made[0].title, "Eliminacao");
    EXPECT_EQ(made[0].startMs, 0);
    EXPECT_EQ(made[0].endMs, 5000);
    EXPECT_EQ(made[1].title, "Baron Nashor");
    EXPECT_EQ(made[1].endMs, 75000);
}

TEST(ClipPlanTest, ClustersJoinEventsWithinSixSeconds) {
    auto event = [](std::int64_t s, int importance) {
        return json{{"eventName", "X"}, {"importance", importance}, {"videoOffsetMs", s * 1000}};
    };
    struct Case {
        std::vector<std::int64_t> seconds;
        std::size_t clusters;
    } const cases[] = {{{10, 15, 22}, 2}, {{10, 16, 22}, 1}, {{10}, 1}};
    for (auto const& c : cases) {
        json events = json::array();
        for (auto s : c.seconds) events.push_back(event(s, 3));
        EXPECT_EQ(clip_detail::clusters(clip_detail::candidates(events)).size(), c.clusters);
    }
    // Equal importance keeps the earlier event; a higher one takes over.
    json events = json::array({event(10, 4), event(12, 4), event(14, 5), event(16, 5)});
    auto const cl = clip_detail::clusters(clip_detail::candidates(events));
    ASSERT_EQ(cl.size(), 1u);
    EXPECT_EQ(cl[0].best.videoOffsetMs, 14000);
    events = json::array({event(10, 4), event(12, 4)});
    EXPECT_EQ(clip_detail::clusters(clip_detail::candidates(events))[0].best.videoOffsetMs, 10000);
}

TEST(ClipPlanTest, TitlesAndRanges) {
    auto title = [](json e) { return clip_detail::title_of(clip_detail::read_event(e)); };
    EXPECT_EQ(title({{"eventName", "ChampionKill"}, {"multikillStreak", 5}}), "Pentakill");
    EXPECT_EQ(title({{"eventName", "ChampionKill"}, {"multikillStreak", 9}}), "Multikill");
    EXPECT_EQ(title({{"eventName", "ChampionKill"}, {"activePlayerVictim", true}}), "Morte");
    EXPECT_EQ(title({{"eventName", "ChampionKill"}}), "Kill");
    EXPECT_EQ(title({{"eventName", "FirstBlood"}, {"activePlayerKiller", true}}), "First Blood!");
    EXPECT_EQ(title({{"eventName", "DragonKill"}, {"data", {{"DragonType", "Fire"}}}}), "Dragao Fire");
    EXPECT_EQ(title({{"eventName", "DragonKill"}, {"data", {{"DragonType", 3}}}}), "Dragao");
    EXPECT_EQ(title({{"eventName", "Custom"}}), "Custom");
    // A number of another kind still counts; a text does not.
    EXPECT_EQ(clip_detail::read_event({{"importance", 4.7}}).importance, 4);
    EXPECT_EQ(clip_detail::read_event({{"importance", "9"}}).importance, 0);

    std::int64_t s = 0, e = 0;
    clip_detail::clip_range(1000, 0, s, e);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 5000);
    clip_detail::clip_range(98000, 100000, s, e);
    EXPECT_EQ(s, 90000);
    EXPECT_EQ(e, 100000);
}

TEST(ClipPlanTest, SecondsKeepTheirDotInABrazilianLocale) {
    char const* const before = std::setlocale(LC_NUMERIC, nullptr);
    std::string const saved = before ? before : "C";
    if (!std::setlocale(LC_NUMERIC, "pt_BR.UTF-8")) GTEST_SKIP() << "pt_BR.UTF-8 not installed";
    EXPECT_EQ(clip_detail::seconds_text(66000.0), "66.000");
    EXPECT_EQ(clip_detail::seconds_text(1234.5), "1.234");
    std::setlocale(LC_NUMERIC, saved.c_str());
}

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("yonu_prev_runner_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        log_ = (dir_ / "debug.log").string();
        set_debug_log_path_for_tests(log_);
    }
    void TearDown() override {
        set_debug_log_path_for_tests("");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    std::string log_;
};

TEST_F(RunnerTest, HangingFfmpegIsKilledAtItsLimit) {
    fs::path const fake = dir_ / "ffmpeg";
    std::ofstream(fake) << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(fake, fs::perms::owner_all);
    testing::FakeClock clock;
    std::atomic<bool> done{false};
    bool result = true;
    std::thread t([&] {
        result = run_ffmpeg_on_clock(fake.string(), {"-i", "a b.mp4", "-y", "out:1.webm"}, kFfmpegCopyTimeoutMs, clock);
        done = true;
    });
    // The runner looks at the clock between waits: move it past the limit.
    for (int i = 0; i < 200 && !done; ++i) {
        clock.advance(std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    t.join();
    EXPECT_FALSE(result);
    EXPECT_NE(read_text(log_).find("[Clip] ffmpeg timeout (300s), matando: \"" + fake.string() +
                                   "\" -i \"a b.mp4\" -y \"out:1.webm\""),
              std::string::npos)
        << read_text(log_);
}

TEST_F(RunnerTest, FailuresAreLoggedWithTheirCommandLine) {
    EXPECT_FALSE(run_ffmpeg((dir_ / "no-such-ffmpeg").string(), {"-version"}));
    EXPECT_NE(read_text(log_).find("[Clip] ffmpeg spawn failed: \"" + (dir_ / "no-such-ffmpeg").string() + "\""),
              std::string::npos);
    fs::path const failing = dir_ / "failing";
    std::ofstream(failing) << "#!/bin/sh\nexit 3\n";
    fs::permissions(failing, fs::perms::owner_all);
    EXPECT_FALSE(run_ffmpeg(failing.string(), {"-x"}));
    EXPECT_NE(read_text(log_).find("[Clip] ffmpeg exit=3 cmd="), std::string::npos);
    // Arguments reach the program as they are: nothing of them is parsed.
    fs::path const echo = dir_ / "echo";
    fs::path const seen = dir_ / "seen";
    std::ofstream(echo) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen.string() + "'\n";
    fs::permissions(echo, fs::perms::owner_all);
    EXPECT_TRUE(run_ffmpeg(echo.string(), {"a\" ; touch /tmp/x \"", "$(id)"}));
    EXPECT_EQ(read_text(seen), "a\" ; touch /tmp/x \"\n$(id)\n");
}

}  // namespace
}  // namespace yonu::previous
