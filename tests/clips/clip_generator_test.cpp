#include <gtest/gtest.h>

#include "clip_test_support.h"
#include "desktop/clips/clip_generator.h"
#include "desktop/clips/clip_plan.h"
#include "desktop/clips/ffmpeg_helpers.h"

namespace yonu {
namespace {

using test::LogCapture;
using test::TempDir;

class ClipCut : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media_ = new TempDir();
        ASSERT_TRUE(test::make_recording(*media_ / "match.mp4", 30));
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }
    static std::string recording() { return *media_ / "match.mp4"; }

    ClipCutInput input(int64_t start, int64_t end) const {
        ClipCutInput in;
        in.videoPath = recording();
        in.outDir = out_ / "clips";
        in.ffmpegPath = test::ffmpeg_bin();
        in.startMs = start;
        in.endMs = end;
        in.durationMs = 30000;
        in.gameId = 123;
        in.matchId = "BR1_123";
        return in;
    }

    static TempDir* media_;
    TempDir out_;
};
TempDir* ClipCut::media_ = nullptr;

TEST_F(ClipCut, SingleClipIsVp9OpusWithThumbnailAndSidecar) {
    LogCapture logs(out_);
    ClipCutInput in = input(10000, 20000);
    in.events = nlohmann::json::array({{{"EventName", "ChampionKill"}}});
    std::vector<int32_t> pct;
    in.onProgress = [&](int32_t p) { pct.push_back(p); };
    const ClipGenerated r = ClipGenerator::cut_single(in);
    ASSERT_FALSE(r.videoPath.empty()) << logs.text();
    EXPECT_EQ(r.videoPath, out_ / "clips/clip_123_15000.webm");
    EXPECT_EQ(r.thumbPath, out_ / "clips/clip_123_15000.jpg");
    EXPECT_EQ(r.sidecarPath, out_ / "clips/clip_123_15000.json");
    EXPECT_EQ(r.title, "Clip");
    EXPECT_EQ(r.anchorMs, 15000);
    EXPECT_TRUE(std::filesystem::exists(r.thumbPath));

    const std::string streams = test::probe_streams(r.videoPath);
    EXPECT_NE(streams.find("vp9,video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("opus,audio"), std::string::npos) << streams;
    EXPECT_NEAR(test::probe_duration_s(r.videoPath), 10.0, 0.5);

    const auto side = nlohmann::json::parse(test::slurp(r.sidecarPath));
    EXPECT_EQ(side["anchorOffsetMs"], 15000);
    EXPECT_EQ(side["startMs"], 10000);
    EXPECT_EQ(side["endMs"], 20000);
    EXPECT_EQ(side["burnKeys"], false);
    EXPECT_EQ(side["events"][0]["EventName"], "ChampionKill");
    EXPECT_EQ(side["matchId"], "BR1_123");

    ASSERT_FALSE(pct.empty());
    EXPECT_TRUE(std::is_sorted(pct.begin(), pct.end()));
    EXPECT_GE(pct.back(), 90);
    EXPECT_LE(pct.back(), 100);
    // Working files are gone.
    EXPECT_FALSE(std::filesystem::exists(out_ / "clips/clip_123_15000.ffmpeg.log"));
    EXPECT_TRUE(logs.contains("[Clip] generated " + r.videoPath));
}

TEST_F(ClipCut, KeysThatDoNotRenderLeaveAClipWithoutThem) {
    LogCapture logs(out_);
    ClipCutInput in = input(2000, 5000);
    in.burnKeys = true;
    in.webUrl = "https://app.example";
    in.inputKeys = nlohmann::json::array({nlohmann::json::array({2500, "Q", 1})});
    const ClipGenerated r = ClipGenerator::cut_single(in);
    ASSERT_FALSE(r.videoPath.empty()) << logs.text();
    const auto side = nlohmann::json::parse(test::slurp(r.sidecarPath));
    EXPECT_EQ(side["burnKeys"], false);
    EXPECT_FALSE(side.contains("keysX"));
    EXPECT_TRUE(logs.contains("[Clip] teclas nao renderizaram (")) << logs.text();
    for (const auto& e : std::filesystem::directory_iterator(out_ / "clips")) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".keys.bgra"), std::string::npos) << name;
        EXPECT_EQ(name.find(".probe.log"), std::string::npos) << name;
    }
}

TEST_F(ClipCut, RemixTracksSeparateOrMixed) {
    ClipCutInput in = input(0, 3000);
    in.remixTracks = {0, 1};
    in.remixSeparate = true;
    in.outputName = "separate";
    in.videoOnly = true;
    ClipGenerated r = ClipGenerator::cut_single(in);
    ASSERT_FALSE(r.videoPath.empty());
    std::string s = test::probe_streams(r.videoPath);
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 3) << s;  // video + two opus

    in.remixSeparate = false;
    in.outputName = "mixed";
    r = ClipGenerator::cut_single(in);
    ASSERT_FALSE(r.videoPath.empty());
    s = test::probe_streams(r.videoPath);
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 2) << s;
    EXPECT_NE(s.find("opus,audio"), std::string::npos);
}

TEST_F(ClipCut, VideoOnlyLeavesTheSidecarAlone) {
    std::filesystem::create_directories(out_ / "clips");
    test::spit(out_ / "clips/mine.json", "{\"needsRecut\":true}");
    ClipCutInput in = input(1000, 4000);
    in.outputName = "mine";
    in.videoOnly = true;
    const ClipGenerated r = ClipGenerator::cut_single(in);
    ASSERT_EQ(r.videoPath, out_ / "clips/mine.webm");
    EXPECT_TRUE(r.thumbPath.empty());
    EXPECT_TRUE(r.sidecarPath.empty());
    EXPECT_FALSE(std::filesystem::exists(out_ / "clips/mine.jpg"));
    EXPECT_EQ(test::slurp(out_ / "clips/mine.json"), "{\"needsRecut\":true}");
}

TEST_F(ClipCut, RefusalsAndFailuresLeaveNothing) {
    LogCapture logs(out_);
    ClipCutInput in = input(-500, 1900);
    EXPECT_TRUE(ClipGenerator::cut_single(in).videoPath.empty());
    EXPECT_TRUE(logs.contains("[Clip] cut_single: range too short after clamp (0..1900)"));

    in = input(1000, 5000);
    in.videoPath = out_ / "nope.mp4";
    EXPECT_TRUE(ClipGenerator::cut_single(in).videoPath.empty());
    EXPECT_TRUE(logs.contains("[Clip] cut_single: input video missing"));

    in = input(1000, 5000);
    in.ffmpegPath.clear();
    EXPECT_TRUE(ClipGenerator::cut_single(in).videoPath.empty());
    EXPECT_TRUE(logs.contains("[Clip] cut_single: ffmpeg_path not provided"));

    in = input(1000, 5000);
    in.outputName = "../escape";
    EXPECT_TRUE(ClipGenerator::cut_single(in).videoPath.empty());
    EXPECT_FALSE(std::filesystem::exists(out_ / "escape.webm"));

    // FFmpeg fails after writing part of the file.
    in = input(1000, 5000);
    in.ffmpegPath = test::write_script(out_, "ffmpeg",
                                       "for a; do out=\"$a\"; done\necho junk > \"$out\"\necho broken >&2\nexit 1\n");
    EXPECT_TRUE(ClipGenerator::cut_single(in).videoPath.empty());
    EXPECT_TRUE(logs.contains("[Clip] ffmpeg log tail: broken"));
    EXPECT_TRUE(logs.contains("[Clip] extractClip failed: " + out_ / "clips/clip_123_3000.webm"));
    EXPECT_TRUE(std::filesystem::is_empty(out_ / "clips"));
}

TEST_F(ClipCut, ProbeAndThumbnail) {
    LogCapture logs(out_);
    int32_t w = 0, h = 0;
    ASSERT_TRUE(probe_dimensions(test::ffmpeg_bin(), recording(), out_ / "probe.log", w, h));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);
    EXPECT_FALSE(std::filesystem::exists(out_ / "probe.log"));

    EXPECT_TRUE(ClipGenerator::extract_thumbnail(test::ffmpeg_bin(), recording(), out_ / "t.jpg", -5000));
    EXPECT_TRUE(std::filesystem::exists(out_ / "t.jpg"));
    EXPECT_TRUE(logs.contains("[Thumb] gerada " + out_ / "t.jpg"));
    EXPECT_FALSE(ClipGenerator::extract_thumbnail(test::ffmpeg_bin(), out_ / "none.mp4", out_ / "u.jpg", 0));
    EXPECT_TRUE(logs.contains("[Thumb] input ausente"));
}

TEST_F(ClipCut, MontageJoinsMergedSegmentsWithStems) {
    LogCapture logs(out_);
    MontageCutInput in;
    in.videoPath = recording();
    in.outDir = out_ / "clips";
    in.ffmpegPath = test::ffmpeg_bin();
    in.segments = {{20000, 24000}, {1000, 3000}, {4000, 6000}};
    in.gameId = 77;
    in.durationMs = 30000;
    in.stems = {{1, "Voz do Time!"}, {0, "Jogo"}, {5, "Sem faixa"}};
    const ClipGenerated r = ClipGenerator::cut_montage(in);
    ASSERT_FALSE(r.videoPath.empty()) << logs.text();
    EXPECT_EQ(r.endMs, 9000);
    EXPECT_EQ(r.title, "Montage");
    EXPECT_NEAR(test::probe_duration_s(r.videoPath), 9.0, 0.6);
    const std::string streams = test::probe_streams(r.videoPath);
    EXPECT_NE(streams.find("vp9,video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("opus,audio"), std::string::npos) << streams;
    ASSERT_EQ(r.stemFiles.size(), 2u);  // track 5 does not exist: that stem is dropped
    EXPECT_NE(r.stemFiles[0].find("_voz_do_time_.mp3"), std::string::npos);
    EXPECT_NE(r.stemFiles[1].find("_jogo.mp3"), std::string::npos);
    for (const auto& s : r.stemFiles) EXPECT_TRUE(std::filesystem::exists(s)) << s;
    EXPECT_FALSE(r.thumbPath.empty());

    const auto side = nlohmann::json::parse(test::slurp(r.sidecarPath));
    EXPECT_EQ(side["segments"],
              nlohmann::json::parse(R"([{"endMs":6000,"startMs":1000},{"endMs":24000,"startMs":20000}])"));
    EXPECT_EQ(side["durationMs"], 9000);
    EXPECT_EQ(side["stemFiles"].size(), 2u);
    EXPECT_EQ(side["montage"], true);
    // Only the montage and its files remain: the scratch folder is gone.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(out_ / "clips")) {
        EXPECT_FALSE(e.is_directory()) << e.path();
        ++entries;
    }
    EXPECT_EQ(entries, 5);  // webm, jpg, json, two stems
    EXPECT_TRUE(logs.contains("(2 trilhas)"));
}

// The strip's frames as the renderer writes them (raw BGRA, fewer frames
// than the clip lasts) go through the keyed filter graphs FFmpeg is given.
TEST_F(ClipCut, KeyedGraphsAcceptARawStrip) {
    const int w = 438, h = 60, frames = 20;
    std::string raw;
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < w * h; ++i) raw += std::string{char(f * 10), char(200), char(40), char(180)};
    }
    test::spit(out_ / "strip.keys.bgra", raw);
    KeyOverlayInput keys;
    keys.framePath = out_ / "strip.keys.bgra";
    keys.width = w;
    keys.height = h;
    keys.fps = 12;
    keys.x = key_strip_offset(320, 2.0, w);
    keys.y = key_strip_offset(180, 66.0, h);

    ClipCutInput in = input(2000, 5000);
    in.remixTracks = {0, 1};
    ASSERT_TRUE(ClipGenerator::run_ffmpeg(in.ffmpegPath, clip_encode_args(in, 2000, 5000, keys, out_ / "k.webm"),
                                          out_ / "k.log", 120000, nullptr))
        << test::slurp(out_ / "k.log");
    EXPECT_NEAR(test::probe_duration_s(out_ / "k.webm"), 3.0, 0.4);

    MontageCutInput m;
    m.videoPath = recording();
    ASSERT_TRUE(ClipGenerator::run_ffmpeg(test::ffmpeg_bin(),
                                          montage_segment_args(m, {2000, 5000}, keys, out_ / "s.webm"), out_ / "s.log",
                                          120000, nullptr))
        << test::slurp(out_ / "s.log");
    const std::string streams = test::probe_streams(out_ / "s.webm");
    EXPECT_NE(streams.find("vp9,video"), std::string::npos) << streams;
}

TEST_F(ClipCut, MontageFailuresLeaveNothing) {
    LogCapture logs(out_);
    MontageCutInput in;
    in.videoPath = recording();
    in.outDir = out_ / "clips";
    in.ffmpegPath = test::ffmpeg_bin();
    in.segments = {{40000, 50000}};
    in.durationMs = 30000;
    EXPECT_TRUE(ClipGenerator::cut_montage(in).videoPath.empty());
    EXPECT_TRUE(logs.contains("[Montage] no usable segments"));

    in.segments = {{1000, 4000}};
    in.ffmpegPath = test::write_script(out_, "ffmpeg", "echo nope >&2\nexit 1\n");
    EXPECT_TRUE(ClipGenerator::cut_montage(in).videoPath.empty());
    EXPECT_TRUE(logs.contains("[Montage] segmento 0 falhou"));
    EXPECT_TRUE(std::filesystem::is_empty(out_ / "clips"));
}

}  // namespace
}  // namespace yonu
