#include <gtest/gtest.h>

#include "clip_test_support.h"
#include "desktop/clips/clip_generator.h"
#include "desktop/clips/clip_plan.h"
#include "desktop/clips/ffmpeg_helpers.h"
#include "desktop/recording/recording_store.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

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

// The tone checks read what a correct file may hold around the tone: a
// montage's fades and join, and a stretch the recorder filled with silence
// when its sound came late on a loaded machine. Each decodes to codec noise
// around zero, which counted as crossings once read a 1000 Hz stem as 1057.
// A stream of another tone still reads as that tone.
TEST(ToneMeasure, ReadsTheToneThroughFadesJoinsAndDropouts) {
    TempDir dir;
    auto make = [&](const std::string& name, int hz, const std::string& graph) {
        const std::string path = dir / name;
        test::tool_output({test::ffmpeg_bin(), "-v", "error", "-y", "-f", "lavfi", "-i",
                           "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000:duration=4", "-filter_complex",
                           graph, "-c:a", "libmp3lame", "-q:a", "3", path});
        return path;
    };
    // Two segments joined as a montage joins them, each faded in and out.
    const std::string fades = "afade=t=in:d=0.3,afade=t=out:st=1.7:d=0.3";
    const std::string joined =
        make("joined.mp3", 1000,
             "[0:a]asplit[a][b];[a]atrim=0:2," + fades + "[x];[b]atrim=2:4,asetpts=PTS-STARTPTS," + fades +
                 "[y];[x][y]concat=n=2:v=0:a=1,volume=-12dB");
    // A dropout of 150 ms in the middle, as codec noise.
    const std::string dropout = make("dropout.mp3", 1000,
                                     "volume=-12dB,volume=enable='between(t,1.9,2.05)':volume=0,"
                                     "aeval=val(0)+0.0003*(random(0)-0.5)");
    const std::string other = make("other.mp3", 600, "volume=-12dB");
    EXPECT_NEAR(test::tone_hz(joined, 0), 1000, 5);
    EXPECT_NEAR(test::tone_hz(dropout, 0), 1000, 5);
    EXPECT_NEAR(test::tone_hz(other, 0), 600, 5);
}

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

// A recording that made slots 0, 1 and 3 (no microphone, the coach last)
// holds three streams: slot 3 is its third. Each stream carries its own tone.
TEST_F(ClipCut, TracksAreChosenByTheirSlotInTheRecording) {
    LogCapture logs(out_);
    const std::string rec = out_ / "gap.mp4";
    test::tool_output({test::ffmpeg_bin(),
                       "-v",
                       "error",
                       "-y",
                       "-f",
                       "lavfi",
                       "-i",
                       "testsrc2=size=160x90:rate=15:duration=8",
                       "-f",
                       "lavfi",
                       "-i",
                       "sine=frequency=300:sample_rate=48000:duration=8",
                       "-f",
                       "lavfi",
                       "-i",
                       "sine=frequency=700:sample_rate=48000:duration=8",
                       "-f",
                       "lavfi",
                       "-i",
                       "sine=frequency=1500:sample_rate=48000:duration=8",
                       "-map",
                       "0:v",
                       "-map",
                       "1:a",
                       "-map",
                       "2:a",
                       "-map",
                       "3:a",
                       "-c:v",
                       "libx264",
                       "-preset",
                       "ultrafast",
                       "-pix_fmt",
                       "yuv420p",
                       "-c:a",
                       "aac",
                       "-b:a",
                       "96k",
                       rec});
    ASSERT_TRUE(std::filesystem::exists(rec));
    test::spit(out_ / "gap.json", R"({"audioTracks":[{"index":0,"label":"Jogo","source":"game"},
        {"index":1,"label":"Voz","source":"voice"},{"index":3,"label":"Coach Yonu","source":"coach"}]})");
    EXPECT_NEAR(test::tone_hz(rec, 2), 1500, 30);

    const std::map<std::vector<int32_t>, std::vector<double>> cases = {
        {{3}, {1500}}, {{1, 3}, {700, 1500}}, {{3, 0}, {1500, 300}}};
    int n = 0;
    for (const auto& [slots, tones] : cases) {
        ClipCutInput in = input(1000, 6000);
        in.videoPath = rec;
        in.durationMs = 8000;
        in.remixTracks = slots;
        in.remixSeparate = true;
        in.outputName = "slots" + std::to_string(n++);
        const ClipGenerated r = ClipGenerator::cut_single(in);
        ASSERT_FALSE(r.videoPath.empty()) << logs.text();
        const std::string streams = test::probe_streams(r.videoPath);
        EXPECT_EQ(std::count(streams.begin(), streams.end(), '\n'), 1 + static_cast<long>(tones.size())) << streams;
        for (size_t i = 0; i < tones.size(); ++i)
            EXPECT_NEAR(test::tone_hz(r.videoPath, static_cast<int>(i)), tones[i], 30)
                << in.outputName << " stream " << i;
        // The sidecar keeps the slots the user chose, for a later re-cut.
        EXPECT_EQ(nlohmann::json::parse(test::slurp(r.sidecarPath))["remixTracks"], slots);
    }

    // A slot the recording did not make is refused before FFmpeg is run.
    ClipCutInput in = input(1000, 6000);
    in.videoPath = rec;
    in.durationMs = 8000;
    in.remixTracks = {0, 2};
    in.ffmpegPath = test::write_script(out_, "ffmpeg-ran", "touch '" + (out_ / "ran") + "'\nexit 1\n");
    in.outputName = "missing";
    EXPECT_TRUE(ClipGenerator::cut_single(in).videoPath.empty());
    EXPECT_FALSE(std::filesystem::exists(out_ / "ran"));
    EXPECT_TRUE(logs.contains("[Clip] cut_single: a gravacao nao tem a trilha de audio 2")) << logs.text();

    // A montage mixes and exports its stems by slot the same way.
    MontageCutInput m;
    m.videoPath = rec;
    m.outDir = out_ / "clips";
    m.ffmpegPath = test::ffmpeg_bin();
    m.segments = {{1000, 4000}};
    m.durationMs = 8000;
    m.remixTracks = {3};
    m.stems = {{3, "Coach"}, {1, "Voz"}, {2, "Mic"}};
    const ClipGenerated mr = ClipGenerator::cut_montage(m);
    ASSERT_FALSE(mr.videoPath.empty()) << logs.text();
    EXPECT_NEAR(test::tone_hz(mr.videoPath, 0), 1500, 30);
    ASSERT_EQ(mr.stemFiles.size(), 2u) << logs.text();
    EXPECT_NEAR(test::tone_hz(mr.stemFiles[0], 0), 1500, 30);
    EXPECT_NEAR(test::tone_hz(mr.stemFiles[1], 0), 700, 30);
    EXPECT_TRUE(logs.contains("[Montage] trilha mic: a gravacao nao tem a trilha de audio 2")) << logs.text();
    m.remixTracks = {2};
    EXPECT_TRUE(ClipGenerator::cut_montage(m).videoPath.empty());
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

// Every file of a folder with its size and a hash of its bytes.
std::map<std::string, std::string> folder_state(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string bytes = test::slurp(e.path().string());
        out[e.path().filename().string()] =
            std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
    }
    return out;
}

// Clips of one moment: the same range twice and a longer one around the
// same middle all want one name. Each keeps its own files, and a later cut of
// that moment that fails (a sound track the recording lacks) touches none.
TEST_F(ClipCut, CutsOfOneMomentKeepEveryClipAndAFailedCutTouchesNone) {
    LogCapture logs(out_);
    struct Cut {
        int64_t start, end;
        const char* title;
        const char* base;
    } const cuts[] = {
        {10000, 14000, "Kill", "clip_123_12000"},
        {10000, 14000, "Kill again", "clip_123_12000_2"},
        {9000, 15000, "Kill, longer", "clip_123_12000_3"},
    };
    for (const auto& c : cuts) {
        ClipCutInput in = input(c.start, c.end);
        in.title = c.title;
        const ClipGenerated r = ClipGenerator::cut_single(in);
        ASSERT_EQ(r.videoPath, out_ / ("clips/" + std::string(c.base) + ".webm")) << logs.text();
        EXPECT_EQ(r.thumbPath, out_ / ("clips/" + std::string(c.base) + ".jpg"));
        EXPECT_EQ(r.sidecarPath, out_ / ("clips/" + std::string(c.base) + ".json"));
    }
    const auto before = folder_state(out_ / "clips");

    ClipCutInput bad = input(10000, 14000);
    bad.remixTracks = {7};
    EXPECT_TRUE(ClipGenerator::cut_single(bad).videoPath.empty());
    EXPECT_EQ(folder_state(out_ / "clips"), before);

    for (const auto& c : cuts) {
        const std::string base = out_ / ("clips/" + std::string(c.base));
        const auto side = nlohmann::json::parse(test::slurp(base + ".json"));
        EXPECT_EQ(side["videoFile"], std::string(c.base) + ".webm");
        EXPECT_EQ(side["thumbFile"], std::string(c.base) + ".jpg");
        EXPECT_EQ(side["title"], c.title);
        EXPECT_NEAR(test::probe_duration_s(base + ".webm"), (c.end - c.start) / 1000.0, 0.5) << c.base;
    }
}

// A double click: the second request for a cut that is running waits for
// it and gets its clip; one FFmpeg encodes, into one file.
TEST_F(ClipCut, ASecondRequestForARunningCutIsAnsweredByIt) {
    LogCapture logs(out_);
    // The encode holds until the test lets it go; each encode leaves a mark.
    const std::string ffmpeg = test::write_script(out_, "ffmpeg",
                                                  "for a; do out=\"$a\"; done\n"
                                                  "case \"$*\" in *libvpx-vp9*) touch \"" +
                                                      out_.path() +
                                                      "/encode.$$\"; i=0;\n"
                                                      "  while [ ! -e \"" +
                                                      out_.path() +
                                                      "/go\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done;;\n"
                                                      "esac\n"
                                                      "echo media > \"$out\"\n");
    ClipCutInput in = input(10000, 20000);
    in.ffmpegPath = ffmpeg;
    auto encodes = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(out_.path()))
            n += e.path().filename().string().rfind("encode.", 0) == 0;
        return n;
    };
    auto wait_for = [](const std::function<bool()>& done) {
        for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return done();
    };
    ClipGenerated first, second;
    std::thread a([&] { first = ClipGenerator::cut_single(in); });
    const bool started = wait_for([&] { return encodes() == 1; });
    std::thread b([&] { second = ClipGenerator::cut_single(in); });
    const bool joined = wait_for([&] { return logs.contains("o mesmo corte ja esta em andamento"); });
    test::spit(out_ / "go", "");
    a.join();
    b.join();
    ASSERT_TRUE(started);
    EXPECT_TRUE(joined) << logs.text();
    EXPECT_EQ(encodes(), 1);
    EXPECT_EQ(first.videoPath, out_ / "clips/clip_123_15000.webm");
    EXPECT_EQ(second.videoPath, first.videoPath);
    EXPECT_EQ(second.sidecarPath, first.sidecarPath);
    EXPECT_FALSE(std::filesystem::exists(out_ / "clips/clip_123_15000_2.webm"));
}

// While FFmpeg writes, the clip is neither under its name nor in the
// library, so nothing can pick it up half written (the upload queue only
// takes clips the library lists).
TEST_F(ClipCut, AClipBeingCutIsOutOfTheLibraryUntilItIsWhole) {
    RecordingStore store(out_.path());
    ClipCutInput in = input(10000, 20000);
    const std::string final_video = out_ / "clips/clip_123_15000.webm";
    int seen = 0;
    bool listed_early = false;
    in.onProgress = [&](int32_t) {
        ++seen;
        listed_early = listed_early || std::filesystem::exists(final_video) || !store.list_clips().empty();
    };
    const ClipGenerated r = ClipGenerator::cut_single(in);
    ASSERT_EQ(r.videoPath, final_video);
    EXPECT_GT(seen, 0);
    EXPECT_FALSE(listed_early);
    ASSERT_EQ(store.list_clips().size(), 1u);
    EXPECT_EQ(store.list_clips()[0].path, final_video);
    EXPECT_FALSE(std::filesystem::exists(final_video + ".part"));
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
    // A time past the video's end (a recording shorter than its match):
    // FFmpeg ends well having written nothing; the start stands in for it.
    EXPECT_TRUE(ClipGenerator::extract_thumbnail(test::ffmpeg_bin(), recording(), out_ / "late.jpg", 3'600'000));
    EXPECT_GT(std::filesystem::file_size(out_ / "late.jpg"), 0u);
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
