#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/clips/clip_plan.h"
#include "desktop/input/key_overlay_render.h"

namespace yonu {
namespace {

bool has_seq(const std::vector<std::string>& v, const std::vector<std::string>& seq) {
    return std::search(v.begin(), v.end(), seq.begin(), seq.end()) != v.end();
}

TEST(ClipPlan, RangeClamp) {
    struct Case {
        int64_t s, e, dur, start, end;
        bool ok;
    } cases[] = {
        {-500, 1900, 0, 0, 1900, false},
        {0, 2000, 0, 0, 2000, false},
        {0, 2001, 0, 0, 2001, true},
        {1000, 90000, 0, 1000, 90000, true},
        {10000, 90000, 60000, 10000, 60000, true},
        {59000, 70000, 60000, 59000, 60000, false},
    };
    for (const auto& c : cases) {
        const ClipRange r = clamp_clip_range(c.s, c.e, c.dur);
        EXPECT_EQ(r.start, c.start);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.ok, c.ok) << c.s << ".." << c.e;
    }
}

TEST(ClipPlan, NamesAndBareFileNames) {
    EXPECT_EQ(clip_base_name(123, 15000), "clip_123_15000");
    for (const char* good : {"my clip", "clip.final", "Pentakill!"}) EXPECT_TRUE(is_bare_file_name(good)) << good;
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "/etc/x", "a\nb"})
        EXPECT_FALSE(is_bare_file_name(bad)) << bad;
}

TEST(KeyStrip, BoxSizes) {
    struct Case {
        int v, w, h;
        double scale;
    } cases[] = {{0, 0, 0, 1.0},       {-5, 0, 0, 1.0},       {640, 438, 60, 1.0},    {960, 438, 60, 1.0},
                 {1440, 654, 86, 1.5}, {1920, 868, 112, 2.0}, {2304, 1040, 134, 2.4}, {4000, 1040, 134, 2.4}};
    for (const auto& c : cases) {
        const KeyStripBox b = key_strip_box(c.v);
        EXPECT_EQ(b.width, c.w) << c.v;
        EXPECT_EQ(b.height, c.h) << c.v;
        EXPECT_DOUBLE_EQ(b.scale, c.scale) << c.v;
    }
}

TEST(KeyStrip, FpsAndPosition) {
    EXPECT_EQ(key_strip_fps(438, 60, 30.0), 30);   // 106 capped
    EXPECT_EQ(key_strip_fps(438, 60, 600.0), 12);  // 5 raised
    EXPECT_EQ(key_strip_offset(1920, 2.0, 868), 30);
    EXPECT_EQ(key_strip_offset(1080, 66.0, 112), 705);
    EXPECT_EQ(key_strip_offset(1080, 99.0, 112), 968);  // kept inside the frame
    EXPECT_EQ(key_strip_offset(100, 0.0, 40), 0);
}

TEST(KeyStrip, RenderRefusesBadRequests) {
    KeyFramesRequest req;
    EXPECT_EQ(render_key_overlay_frames(req).error, "parametros invalidos");
    req.stripWidth = 438;
    req.stripHeight = 60;
    req.startMs = 0;
    req.endMs = 1000;
    req.outPath = "/tmp/x.bgra";
    req.webUrl = "https://example.invalid";
    EXPECT_EQ(render_key_overlay_frames(req).error, "sem trilha");
    req.keys = nlohmann::json::array();
    EXPECT_EQ(render_key_overlay_frames(req).error, "sem trilha");
    req.keys.push_back({1, "Q", 1});
    EXPECT_FALSE(render_key_overlay_frames(req).ok);
}

ClipCutInput base_input() {
    ClipCutInput in;
    in.videoPath = "/rec/v.mp4";
    return in;
}

KeyOverlayInput keys() {
    KeyOverlayInput k;
    k.framePath = "/out/c.keys.bgra";
    k.width = 868;
    k.height = 112;
    k.fps = 30;
    k.x = 30;
    k.y = 705;
    return k;
}

TEST(ClipPlan, EncodeArgsWithKeysAndMix) {
    ClipCutInput in = base_input();
    in.remixTracks = {1, 3};
    const auto a = clip_encode_args(in, 10000, 20000, keys(), "/out/c.webm");
    EXPECT_TRUE(has_seq(a, {"-ss",
                            "10.000",
                            "-i",
                            "/rec/v.mp4",
                            "-f",
                            "rawvideo",
                            "-pixel_format",
                            "bgra",
                            "-video_size",
                            "868x112",
                            "-framerate",
                            "30",
                            "-i",
                            "/out/c.keys.bgra",
                            "-t",
                            "10.000",
                            "-map",
                            "[vout]",
                            "-map",
                            "[aout]",
                            "-filter_complex",
                            std::string("[0:v:0][1:v:0]overlay=x=30:y=705:eof_action=pass:format=yuv420[vout];") +
                                "[0:a:1][0:a:3]amix=inputs=2:normalize=0[aout]",
                            "-pix_fmt",
                            "yuv420p",
                            "-c:v",
                            "libvpx-vp9"}));
    EXPECT_TRUE(has_seq(a, {"-f", "webm", "-avoid_negative_ts", "make_zero", "-y", "/out/c.webm"}));
    EXPECT_EQ(a.back(), "/out/c.webm");
}

TEST(ClipPlan, EncodeArgsMappingTable) {
    ClipCutInput in = base_input();
    in.remixTracks = {2};
    in.remixSeparate = true;
    auto a = clip_encode_args(in, 0, 5000, std::nullopt, "o.webm");
    EXPECT_TRUE(has_seq(a, {"-t", "5.000", "-map", "0:v:0", "-map", "0:a:2", "-c:v"}));
    EXPECT_EQ(std::count(a.begin(), a.end(), "-filter_complex"), 0);

    in.remixTracks.clear();
    a = clip_encode_args(in, 0, 5000, keys(), "o.webm");
    EXPECT_TRUE(has_seq(a, {"-map", "[vout]", "-map", "0:a:0?", "-filter_complex"}));

    a = clip_encode_args(in, 0, 5000, std::nullopt, "o.webm");
    EXPECT_EQ(std::count(a.begin(), a.end(), "-map"), 0);
    EXPECT_TRUE(has_seq(a, {"-t", "5.000", "-c:v", "libvpx-vp9"}));

    in.remixTracks = {0, 1};
    in.remixSeparate = false;
    a = clip_retry_args(in, 1000, 5000, "o.webm");
    EXPECT_TRUE(
        has_seq(a, {"-ss", "1.000", "-i", "/rec/v.mp4", "-t", "4.000", "-filter_complex",
                    "[0:a:0][0:a:1]amix=inputs=2:normalize=0[aout]", "-map", "0:v:0", "-map", "[aout]", "-c:v"}));
}

TEST(ClipPlan, ProgressPercent) {
    EXPECT_EQ(clip_progress_percent(5000, 10000), 50);
    EXPECT_EQ(clip_progress_percent(-1, 10000), 0);
    EXPECT_EQ(clip_progress_percent(12000, 10000), 100);
}

TEST(ClipPlan, SidecarKeys) {
    ClipCutInput in = base_input();
    in.gameId = 123;
    in.matchId = "BR1_123";
    in.keysX = 3.5;
    const auto j = clip_sidecar(in, "Clip", 10000, 20000, 42, "clip_123_15000", false);
    EXPECT_EQ(j["anchorOffsetMs"], 15000);
    EXPECT_EQ(j["durationMs"], 10000);
    EXPECT_EQ(j["videoFile"], "clip_123_15000.webm");
    EXPECT_EQ(j["thumbFile"], "clip_123_15000.jpg");
    EXPECT_EQ(j["events"], nlohmann::json::array());
    EXPECT_EQ(j["remixTracks"], nlohmann::json::array());
    EXPECT_EQ(j["remixSeparate"], false);
    EXPECT_FALSE(j.contains("keysX"));
    EXPECT_FALSE(j.contains("montage"));
    const auto k = clip_sidecar(in, "Clip", 10000, 20000, 42, "b", true);
    EXPECT_EQ(k["keysX"], 3.5);
    EXPECT_EQ(k["keysY"], 66.0);
    // Keys come out in byte order.
    const std::string text = j.dump();
    EXPECT_LT(text.find("\"anchorOffsetMs\""), text.find("\"burnKeys\""));
    EXPECT_LT(text.find("\"version\""), text.find("\"videoFile\""));
}

TEST(Montage, SegmentMerge) {
    auto m = merge_montage_segments({{30000, 40000}, {5000, 10000}, {14000, 20000}}, 0);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].startMs, 5000);
    EXPECT_EQ(m[0].endMs, 20000);
    EXPECT_EQ(m[1].startMs, 30000);
    EXPECT_EQ(m[1].endMs, 40000);

    m = merge_montage_segments({{-3000, 2000}, {58000, 70000}, {61000, 65000}}, 60000);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].startMs, 0);
    EXPECT_EQ(m[0].endMs, 2000);
    EXPECT_EQ(m[1].startMs, 58000);
    EXPECT_EQ(m[1].endMs, 60000);
    EXPECT_TRUE(merge_montage_segments({{70000, 80000}}, 60000).empty());
    // Overlaps close too.
    m = merge_montage_segments({{0, 10000}, {2000, 4000}}, 0);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].endMs, 10000);
}

TEST(Montage, FadesAndAudioChain) {
    auto f = montage_fades({0, 600});
    EXPECT_EQ(f.video, "fade=t=in:st=0:d=0.200,fade=t=out:st=0.400:d=0.200");
    f = montage_fades({5000, 15000});
    EXPECT_EQ(f.video, "fade=t=in:st=0:d=0.300,fade=t=out:st=9.700:d=0.300");
    EXPECT_EQ(f.audio, "afade=t=in:st=0:d=0.300,afade=t=out:st=9.700:d=0.300");
    EXPECT_EQ(montage_audio_chain({}, "A"), "[0:a:0]A[aout]");
    EXPECT_EQ(montage_audio_chain({0, 2}, "A"), "[0:a:0][0:a:2]amix=inputs=2:normalize=0,A[aout]");
}

TEST(Montage, StemSlug) {
    EXPECT_EQ(stem_slug("Voz do Time!"), "voz_do_time_");
    EXPECT_EQ(stem_slug("\xC3\xA1\xC3\xA9"), "trilha");
    EXPECT_EQ(stem_slug(""), "trilha");
    EXPECT_EQ(stem_slug("Game-Audio_2"), "game-audio_2");
    EXPECT_EQ(stem_slug("a  b"), "a_b");
}

TEST(Montage, SegmentArgsAndSidecar) {
    MontageCutInput in;
    in.videoPath = "/rec/v.mp4";
    auto a = montage_segment_args(in, {5000, 15000}, std::nullopt, "/t/seg0.webm");
    EXPECT_TRUE(has_seq(a, {"-ss",       "5.000",
                            "-i",        "/rec/v.mp4",
                            "-t",        "10.000",
                            "-vf",       "fade=t=in:st=0:d=0.300,fade=t=out:st=9.700:d=0.300",
                            "-af",       "afade=t=in:st=0:d=0.300,afade=t=out:st=9.700:d=0.300",
                            "-c:v",      "libvpx-vp9",
                            "-b:v",      "2000k",
                            "-minrate",  "1500k",
                            "-maxrate",  "2500k",
                            "-deadline", "realtime"}));
    a = montage_segment_args(in, {5000, 15000}, keys(), "/t/seg0.webm");
    EXPECT_TRUE(has_seq(a, {"-filter_complex",
                            std::string("[0:v:0][1:v:0]overlay=x=30:y=705:eof_action=pass:format=yuv420[ov];") +
                                "[ov]fade=t=in:st=0:d=0.300,fade=t=out:st=9.700:d=0.300[vout];" +
                                "[0:a:0]afade=t=in:st=0:d=0.300,afade=t=out:st=9.700:d=0.300[aout]",
                            "-map", "[vout]", "-map", "[aout]"}));
    in.remixTracks = {1};
    a = montage_segment_args(in, {5000, 15000}, std::nullopt, "/t/seg0.webm");
    EXPECT_TRUE(has_seq(a, {"-filter_complex",
                            "[0:v:0]fade=t=in:st=0:d=0.300,fade=t=out:st=9.700:d=0.300[vout];[0:a:1]"
                            "amix=inputs=1:normalize=0,afade=t=in:st=0:d=0.300,afade=t=out:st=9.700:"
                            "d=0.300[aout]"}));

    in.remixTracks.clear();
    in.gameId = 7;
    const auto j = montage_sidecar(in, {{5000, 20000}, {30000, 40000}}, 25000, 1, "montage_7_1", false,
                                   {"/out/montage_7_1_voz.mp3"});
    EXPECT_EQ(j["montage"], true);
    EXPECT_EQ(j["title"], "Montage");
    EXPECT_FALSE(j.contains("remixTracks"));
    EXPECT_FALSE(j.contains("remixSeparate"));
    EXPECT_EQ(j["durationMs"], 25000);
    EXPECT_EQ(j["segments"][1]["startMs"], 30000);
    EXPECT_EQ(j["stemFiles"], nlohmann::json::array({"montage_7_1_voz.mp3"}));
}

}  // namespace
}  // namespace yonu
