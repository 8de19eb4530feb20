#include <gtest/gtest.h>

#include <thread>

#include "clip_test_support.h"
#include "desktop/clips/clip_generator.h"
#include "desktop/clips/ffmpeg_helpers.h"
#include "desktop/clips/ffmpeg_runner.h"
#include "platform/process.h"

namespace yonu {
namespace {

using test::LogCapture;
using test::TempDir;

TEST(ParseOutTime, Table) {
    struct Case {
        const char* line;
        bool ok;
        int64_t ms;
    } cases[] = {
        {"out_time=00:01:02.345678", true, 62345},
        {"out_time=00:00:05", true, 5000},
        {"out_time=01:00:00.000001", true, 3600000},
        {"out_time_ms=62345678", false, 0},
        {"out_time_us=62345678", false, 0},
        {"out_time=-1:00:00.000000", false, 0},
        {"out_time=", false, 0},
        {"progress=continue", false, 0},
        {"out_time=N/A", false, 0},
    };
    for (const auto& c : cases) {
        int64_t ms = -7;
        EXPECT_EQ(parse_out_time_ms(c.line, ms), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.line;
        }
    }
}

TEST(FfmpegHelpers, CommandLineQuotesBlanksAndColons) {
    const std::string line =
        ffmpeg_command_line("/opt/my tools/ffmpeg", {"-map", "0:a:0?", "-y", "", "C:\\v\\a b.mp4", "webm"}, true);
    EXPECT_EQ(line,
              "\"/opt/my tools/ffmpeg\" -nostdin -nostats -progress pipe:1 -map \"0:a:0?\" -y  "
              "\"C:\\v\\a b.mp4\" webm");
    EXPECT_EQ(ffmpeg_command_line("ff", {"-i", "x"}, false), "\"ff\" -nostdin -i x");
}

TEST(FfmpegHelpers, FmtSecondsAndVp9Profiles) {
    EXPECT_EQ(fmt_seconds(12.5), "12.500");
    EXPECT_EQ(fmt_seconds(0.2), "0.200");
    std::vector<std::string> q, r;
    append_vp9_opus_args(q, false);
    append_vp9_opus_args(r, true);
    const std::vector<std::string> quality{"-c:v",
                                           "libvpx-vp9",
                                           "-b:v",
                                           "2000k",
                                           "-minrate",
                                           "1500k",
                                           "-maxrate",
                                           "2500k",
                                           "-cpu-used",
                                           "5",
                                           "-row-mt",
                                           "1",
                                           "-tile-columns",
                                           "2",
                                           "-frame-parallel",
                                           "1",
                                           "-auto-alt-ref",
                                           "1",
                                           "-lag-in-frames",
                                           "16",
                                           "-c:a",
                                           "libopus",
                                           "-b:a",
                                           "128k",
                                           "-ac",
                                           "2"};
    EXPECT_EQ(q, quality);
    const std::vector<std::string> realtime{"-c:v",     "libvpx-vp9", "-b:v",          "2000k",    "-minrate",  "1500k",
                                            "-maxrate", "2500k",      "-deadline",     "realtime", "-cpu-used", "8",
                                            "-row-mt",  "1",          "-tile-columns", "2",        "-threads",  "8",
                                            "-c:a",     "libopus",    "-b:a",          "128k",     "-ac",       "2"};
    EXPECT_EQ(r, realtime);
}

TEST(FfmpegHelpers, ProbeDimensionsSkipsHexTag) {
    int32_t w = 0, h = 0;
    EXPECT_TRUE(parse_probe_dimensions(
        "Input #0\n  Stream #0:0(und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), "
        "1920x1080 [SAR 1:1 DAR 16:9], 30 fps\n",
        w, h));
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    EXPECT_FALSE(parse_probe_dimensions("Stream #0:0: Audio: aac, 48000 Hz 1920x1080", w, h));
    EXPECT_FALSE(parse_probe_dimensions("Video: h264 0x1 2x3", w, h));
}

TEST(FfmpegHelpers, ConcatListQuotesAndRefusesLineBreaks) {
    auto list = build_concat_list({"/tmp/a/seg0.webm", "/tmp/a/it's.webm"});
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, "file 'seg0.webm'\nfile 'it'\\''s.webm'\n");
    EXPECT_FALSE(build_concat_list({"/tmp/a/ok.webm", "/tmp/a/evil\nfile 'x.webm"}));
    EXPECT_FALSE(build_concat_list({"/tmp/a/cr\r.webm"}));
}

TEST(FfmpegHelpers, LineSplitterKeepsPartialLines) {
    LineSplitter s;
    std::vector<std::string> got;
    auto take = [&](const std::string& l) { got.push_back(l); };
    s.feed("out_time=00:00:0", 16, take);
    EXPECT_TRUE(got.empty());
    s.feed("1.000000\r\nprogress=continue\nx", 29, take);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "out_time=00:00:01.000000");
    EXPECT_EQ(got[1], "progress=continue");
}

TEST(FfmpegHelpers, LogTailKeepsLast1500Bytes) {
    TempDir dir;
    LogCapture logs(dir);
    std::string big(2500, 'a');
    big += std::string(1500, 'b');
    test::spit(dir / "ff.log", big);
    log_tail("[Clip]", dir / "ff.log");
    const std::string text = logs.text();
    EXPECT_NE(text.find("[Clip] ffmpeg log tail: " + std::string(1500, 'b')), std::string::npos);
    EXPECT_EQ(text.find(": a"), std::string::npos);
    EXPECT_EQ(text.find("ab"), std::string::npos);

    test::spit(dir / "empty.log", "");
    const size_t before = logs.text().size();
    log_tail("[Clip]", dir / "empty.log");
    log_tail("[Clip]", dir / "missing.log");
    EXPECT_EQ(logs.text().size(), before);
}

// Steady time that jumps 601 s on every reading after the first, so a
// 600 s limit is passed at the runner's first check.
class JumpClock : public platform::Clock {
public:
    SteadyTime now() override { return SteadyTime{} + std::chrono::seconds(601) * calls_++; }
    SystemTime system_now() override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::milliseconds) override {}
    bool wait_for(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds,
                  std::function<bool()> const& pred) override {
        return pred();
    }

private:
    int calls_ = 0;
};

TEST(RunFfmpeg, TimeoutKillsTheChildAndLogs) {
    TempDir dir;
    LogCapture logs(dir);
    const std::string pidfile = dir / "pid";
    const std::string ff = test::write_script(dir, "ffmpeg", "echo $$ > '" + pidfile + "'\nexec sleep 60\n");
    JumpClock clock;
    int64_t last = -1;
    const bool ok = run_ffmpeg_on_clock(
        ff, {"-i", "in.mp4", "-y", "out.webm"}, dir / "ff.log", 600000, [&](int64_t ms) { last = ms; }, clock);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logs.contains("[Clip] ffmpeg timeout (600s), matando: \"" + ff +
                              "\" -nostdin -nostats -progress pipe:1 -i in.mp4 -y out.webm"))
        << logs.text();
    const std::string pid = test::slurp(pidfile);
    if (!pid.empty()) {
        EXPECT_FALSE(platform::process_alive(static_cast<uint32_t>(std::stoul(pid))));
    }
}

TEST(RunFfmpeg, ChattyStderrDoesNotOutrunTheLimit) {
    TempDir dir;
    LogCapture logs(dir);
    // Without a progress pipe the limit holds whatever FFmpeg writes to its log.
    const std::string ff = test::write_script(dir, "ffmpeg", "while :; do echo chatter >&2; sleep 0.01; done\n");
    JumpClock clock;
    EXPECT_FALSE(run_ffmpeg_on_clock(ff, {"-y", "out.webm"}, dir / "ff.log", 600000, nullptr, clock));
    EXPECT_TRUE(logs.contains("[Clip] ffmpeg timeout (600s), matando: ")) << logs.text();
}

TEST(RunFfmpeg, ChildLeftHoldingThePipeDoesNotHangTheRun) {
    TempDir dir;
    // The child exits at once but leaves a process holding its stdout and
    // stderr; the runner must not wait for that one.
    const std::string ff = test::write_script(dir, "ffmpeg", "echo done >&2\n(sleep 5) &\nexit 0\n");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ClipGenerator::run_ffmpeg(ff, {}, dir / "ff.log", 0, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(test::slurp(dir / "ff.log"), "done\n");
}

TEST(RunFfmpeg, ExitCodeIsCheckedAndStderrReachesTheLog) {
    TempDir dir;
    LogCapture logs(dir);
    const std::string ff = test::write_script(dir, "ffmpeg", "echo 'bad input' >&2\nexit 3\n");
    EXPECT_FALSE(ClipGenerator::run_ffmpeg(ff, {"-i", "x"}, dir / "ff.log", 0, nullptr));
    EXPECT_TRUE(logs.contains("[Clip] ffmpeg exit=3 cmd=\"" + ff + "\" -nostdin -i x"));
    EXPECT_EQ(test::slurp(dir / "ff.log"), "bad input\n");

    const std::string good = test::write_script(dir, "ok", "echo \"$@\" >&2\nexit 0\n");
    EXPECT_TRUE(ClipGenerator::run_ffmpeg(good, {"a b", "c:d"}, dir / "ok.log", 10000, nullptr));
    // The child gets the vector as is: no shell, no quotes added.
    EXPECT_EQ(test::slurp(dir / "ok.log"), "-nostdin a b c:d\n");
}

TEST(RunFfmpeg, ProgressLinesSplitAcrossReadsAreReportedOnce) {
    TempDir dir;
    const std::string ff =
        test::write_script(dir, "ffmpeg",
                           "printf 'out_time=00:00:0'\nsleep 0.3\nprintf '1.500000\\nprogress=continue\\n'\n"
                           "printf 'out_time_ms=9000000\\nout_time=00:00:02.000000\\r\\n'\n"
                           "printf 'out_time=00:00:09.000000'\nexit 0\n");
    std::vector<int64_t> seen;
    EXPECT_TRUE(ClipGenerator::run_ffmpeg(ff, {}, "", 0, [&](int64_t ms) { seen.push_back(ms); }));
    EXPECT_EQ(seen, (std::vector<int64_t>{1500, 2000}));
}

TEST(RunFfmpeg, SpawnFailureIsReported) {
    TempDir dir;
    LogCapture logs(dir);
    EXPECT_FALSE(ClipGenerator::run_ffmpeg(dir / "no-such-ffmpeg", {"-version"}, "", 0, nullptr));
    EXPECT_TRUE(logs.contains("[Clip] ffmpeg spawn failed (err="));
}

TEST(RunFfmpeg, LogFileThatCannotBeCreatedDoesNotStopTheRun) {
    TempDir dir;
    const std::string ff = test::write_script(dir, "ffmpeg", "echo noise >&2\nexit 0\n");
    EXPECT_TRUE(ClipGenerator::run_ffmpeg(ff, {}, dir / "missing-folder/ff.log", 0, nullptr));
}

TEST(ConcatCopy, PartsOutsideTheListFolderFail) {
    TempDir dir;
    LogCapture logs(dir);
    std::filesystem::create_directories(dir / "parts");
    std::filesystem::create_directories(dir / "list");
    ASSERT_TRUE(test::make_recording(dir / "parts/a.mp4", 1));
    EXPECT_FALSE(concat_copy(test::ffmpeg_bin(), {dir / "parts/a.mp4"}, dir / "out.mp4", "mp4", dir / "list/concat.txt",
                             dir / "list/concat.log"));
    EXPECT_FALSE(concat_copy(test::ffmpeg_bin(), {}, dir / "out.mp4", "mp4", dir / "l.txt", ""));
}

}  // namespace
}  // namespace yonu
