// The recorder engine client and recording start/stop against the fake
// recorder: launch, framing, replies, stray events, the FFmpeg fallback.
#include "recording/recorder_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace yonu;
using yonu::test::RecorderFixture;
class RecordingClientTest : public RecorderFixture {};

namespace {

// ---------------------------------------------------------------------------
// Pure parts

TEST(RecordingCommands, FallbackCommandLine) {
    FallbackCapture cap{":99", 0x4a0001, {100, 50, 1381, 771}, nullptr};  // 1281 x 721: cut to even
    auto argv = build_ffmpeg_fallback_args("/opt/yonu/ffmpeg", 60, cap, 1'766'012'345'000'042, "/rec/yonu_1.mp4");
    // The program's own pictures of the window on FFmpeg's input, each at
    // the moment FFmpeg reads it, counted from the start (its microseconds
    // kept, leading zeros and all), filled to a fixed rate; fragments, not
    // an index written at the end; only errors on its error output, read
    // for the reason of a failure.
    std::vector<std::string> want = {"/opt/yonu/ffmpeg",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-nostats",
                                     "-use_wallclock_as_timestamps",
                                     "1",
                                     "-f",
                                     "rawvideo",
                                     "-pix_fmt",
                                     "bgr0",
                                     "-video_size",
                                     "1280x720",
                                     "-framerate",
                                     "60",
                                     "-i",
                                     "pipe:0",
                                     "-copyts",
                                     "-vf",
                                     "setpts=PTS-1766012345.000042/TB",
                                     "-fps_mode",
                                     "cfr",
                                     "-r",
                                     "60",
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "ultrafast",
                                     "-crf",
                                     "23",
                                     "-g",
                                     "60",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-movflags",
                                     "+frag_keyframe+empty_moov+default_base_moof",
                                     "-flush_packets",
                                     "1",
                                     "-y",
                                     "/rec/yonu_1.mp4"};
    EXPECT_EQ(argv, want);
    EXPECT_EQ(describe_command_line({"/a b/ffmpeg", "-y", "/r/o.mp4"}), "\"/a b/ffmpeg\" -y \"/r/o.mp4\"");
}

TEST(RecordingCommands, FileNamesNeverCollide) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    std::set<std::string> taken;
    auto is_taken = [&](std::string const& n) { return taken.count(n) > 0; };
    EXPECT_EQ(recording_file_name("/rec", t, is_taken), "/rec/yonu_20260102_030405.mp4");
    EXPECT_EQ(recording_file_name("/rec/", t, is_taken), "/rec/yonu_20260102_030405.mp4");
    taken = {"/rec/yonu_20260102_030405.mp4", "/rec/yonu_20260102_030405_2.mp4"};
    EXPECT_EQ(recording_file_name("/rec", t, is_taken), "/rec/yonu_20260102_030405_3.mp4");
}

TEST_F(RecordingClientTest, ConfigureCommandCarriesTheSettings) {
    RecordingConfig cfg;
    cfg.outputDir = "";  // keeps the folder already set
    cfg.bitrateKbps = 6000;
    cfg.fps = 60;
    cfg.captureMic = true;
    cfg.micDeviceId = "mic-1";
    recorder->apply_config(cfg);
    recorder->set_watermark_path("/opt/yonu/yonu-watermark.png");
    json cmd = recorder->build_configure_cmd("");
    EXPECT_EQ(cmd["cmd"], "configure");
    EXPECT_EQ(cmd["output_dir"], out_dir.string());
    EXPECT_EQ(cmd["bitrate_kbps"], 6000);
    EXPECT_EQ(cmd["fps"], 60);
    EXPECT_EQ(cmd["capture_mic"], true);
    EXPECT_EQ(cmd["mic_device_id"], "mic-1");
    EXPECT_EQ(cmd["watermark_path"], "/opt/yonu/yonu-watermark.png");
    EXPECT_FALSE(cmd.contains("voice_process"));
    EXPECT_FALSE(cmd.contains("obs_data_path"));
    cfg.voiceProcess = "Discord.exe";
    recorder->apply_config(cfg);
    cmd = recorder->build_configure_cmd("/data");
    EXPECT_EQ(cmd["voice_process"], "Discord.exe");
    EXPECT_EQ(cmd["obs_data_path"], "/data");
    EXPECT_TRUE(recorder->capture_mic());
}

// ---------------------------------------------------------------------------
// Launch and framing

TEST_F(RecordingClientTest, SilentEngineTimesOutOnTheInjectedClock) {
    engine({{"startup", json::array()}});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(recorder->initialize(""));
    auto real = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(clock->elapsed(), std::chrono::milliseconds(10000));
    EXPECT_LT(real, std::chrono::seconds(5));
    EXPECT_TRUE(logged("[Yonu] yonu-recorder.exe sem \"ready\"; ainda rodando (travou)"));
    EXPECT_TRUE(logged("[Yonu] Subprocess did not send ready message within timeout."));
    EXPECT_FALSE(recorder->ready());
    EXPECT_FALSE(recorder->initialized);
}

TEST_F(RecordingClientTest, EngineThatExitsOrIsMissingFailsTheLaunch) {
    EXPECT_FALSE(recorder->initialize(""));
    EXPECT_TRUE(logged("[Yonu] yonu-recorder.exe not found at: " + (engine_dir / "yonu-recorder").string()));
    engine({{"startup", json::array({{{"exit", 3}}})}});
    EXPECT_FALSE(recorder->initialize(""));
    EXPECT_TRUE(logged("[Yonu] yonu-recorder.exe sem \"ready\"; saiu com código 0x00000003"));
}

TEST_F(RecordingClientTest, AnEngineKilledMidRecordingIsLaunchedAgainForTheNextRecording) {
    // The engine dies (as a kill or a crash ends it) while a recording runs.
    engine({{"replies", {{"probe_encoders", {json::array({{{"exit", 9}}})}}}}});
    std::string first;
    ASSERT_TRUE(recorder->start(first));
    recorder->probe_encoders();
    ASSERT_TRUE(eventually([&] { return recorder->engine_exited(); }));
    EXPECT_TRUE(recorder->stop());
    EXPECT_FALSE(recorder->recording);

    std::string second;
    ASSERT_TRUE(recorder->start(second));
    EXPECT_FALSE(recorder->ffmpeg_active());
    EXPECT_FALSE(recorder->engine_exited());
    EXPECT_TRUE(logged("[Yonu] yonu-recorder.exe saiu; sera lancado de novo."));
    std::string const launches = read(engine_dir / "launches.log");
    EXPECT_EQ(std::count(launches.begin(), launches.end(), '\n'), 2);
    EXPECT_TRUE(recorder->stop());
}

TEST_F(RecordingClientTest, BrokenLinesAreSkippedAndSplitLinesJoined) {
    json startup = json::array({{{"raw", "not json at all\n"}},
                                {{"raw", "[1,2]\n"}},
                                {{"raw", "{\"type\":\"rea"}},
                                {{"sleep_ms", 40}},
                                {{"raw", "dy\",\"initialized\":true}\r\n"}}});
    json configured = json::array({{{"raw", "{\"type\":\"hello\"}\n{\"type\":\"configured\",\"fps\":30}\n"}}});
    engine({{"startup", startup}, {"replies", {{"configure", {configured}}}}});
    ASSERT_TRUE(recorder->initialize(""));
    EXPECT_TRUE(recorder->initialized);
    EXPECT_TRUE(logged("[Yonu] Subprocess sent non-JSON line ("));
    EXPECT_TRUE(logged("[Yonu] Subprocess event (ignored): [1,2]"));
    EXPECT_TRUE(logged("[Yonu] Subprocess ready: {\"initialized\":true,\"type\":\"ready\"}"));
    EXPECT_TRUE(logged("[Yonu] Subprocess event (ignored): {\"type\":\"hello\"}"));
    EXPECT_TRUE(logged("[Yonu] Configure response: {\"fps\":30,\"type\":\"configured\"}"));
    // A second initialize sends nothing.
    std::string before = received();
    EXPECT_TRUE(recorder->initialize(""));
    EXPECT_EQ(received(), before);
    json cmd = json::parse(before.substr(0, before.find('\n')));
    EXPECT_EQ(cmd["cmd"], "configure");
    auto launch = json::parse(read(engine_dir / "launches.log"));
    EXPECT_EQ(launch["argv"], json::array({(engine_dir / "yonu-recorder").string()}));
    EXPECT_EQ(launch["cwd"], engine_dir.string());
}

TEST_F(RecordingClientTest, ProbeEncodersReadsTheReplyOrFallsBackToX264) {
    EncoderSupport none = recorder->probe_encoders();
    EXPECT_TRUE(none.x264);
    EXPECT_FALSE(none.nvenc);
    json replies = {{"probe_encoders",
                     {line({{"type", "encoders"}, {"encoders", {{"nvenc", true}, {"qsv", true}}}}),
                      line({{"type", "error"}, {"message", "boom"}}), line({{"type", "encoders"}, {"amf", true}})}}};
    engine({{"replies", replies}});
    ASSERT_TRUE(recorder->initialize(""));
    EncoderSupport a = recorder->probe_encoders();
    EXPECT_TRUE(a.nvenc && a.qsv && a.x264 && !a.amf);
    EncoderSupport b = recorder->probe_encoders();
    EXPECT_TRUE(b.x264 && !b.nvenc);
    EXPECT_TRUE(logged("[Yonu] probe_encoders error: boom"));
    EncoderSupport c = recorder->probe_encoders();
    EXPECT_TRUE(c.amf && c.x264);
    EXPECT_TRUE(logged("[Yonu] Encoders: nvenc=0 amf=1 qsv=0"));
}

TEST_F(RecordingClientTest, PartialLineAtATimeOutCompletesTheNextRead) {
    json replies = {{"probe_encoders",
                     {json::array({{{"raw", "{\"type\":\"enc"}}, {{"silent", true}}}),
                      json::array({{{"raw", "oders\",\"nvenc\":true}\n"}}})}}};
    engine({{"replies", replies}});
    ASSERT_TRUE(recorder->initialize(""));
    EncoderSupport first = recorder->probe_encoders();
    EXPECT_TRUE(first.x264 && !first.nvenc);
    EXPECT_TRUE(logged("[Yonu] read_line: timeout with partial data buffered."));
    EXPECT_TRUE(logged("[Yonu] No response from subprocess for probe_encoders."));
    unsilence();
    EncoderSupport second = recorder->probe_encoders();
    EXPECT_TRUE(second.nvenc && second.x264);
    EXPECT_TRUE(logged("[Yonu] Encoders: nvenc=1 amf=0 qsv=0"));
}

// ---------------------------------------------------------------------------
// Start and stop

TEST_F(RecordingClientTest, StartRefusals) {
    // No engine and no FFmpeg.
    std::string out;
    EXPECT_FALSE(recorder->start(out));
    EXPECT_EQ(recorder->last_error(), "no_ffmpeg");
    EXPECT_FALSE(recorder->recording);

    struct Case {
        std::uint64_t free;
        std::string code;
        std::uint64_t mb;
    } cases[] = {
        {2147483647ULL, "no_space", 2047}, {1, "no_space", 0}, {2147483648ULL, "no_ffmpeg", 0}, {0, "no_ffmpeg", 0}};
    for (auto const& c : cases) {
        recorder->set_free_space_probe([&](std::string const&) { return c.free; });
        EXPECT_FALSE(recorder->start(out));
        EXPECT_EQ(recorder->last_error(), c.code) << c.free;
        EXPECT_EQ(recorder->free_mb(), c.mb) << c.free;
    }
    EXPECT_TRUE(logged("[Yonu] Not enough free disk space for recording: 2047 MB free in " + out_dir.string()));

    RecordingConfig cfg;
    cfg.outputDir = (root / "debug.log" / "sub").string();  // under a file: cannot be made
    recorder->apply_config(cfg);
    EXPECT_FALSE(recorder->start(out));
    EXPECT_EQ(recorder->last_error(), "output_dir");
}

TEST_F(RecordingClientTest, EngineRecordsAndStopStampsTheDuration) {
    json started = line({{"type", "started"}, {"output_path", "x"}, {"start_ms", 1000}});
    engine({{"replies", {{"start", {started}}}}});
    std::string out;
    ASSERT_TRUE(recorder->start(out));
    EXPECT_TRUE(logged("[Yonu] start() called before recorder ready — initializing inline."));
    EXPECT_FALSE(recorder->ffmpeg_active());
    EXPECT_EQ(recorder->start_ms.load(), 1000);
    EXPECT_EQ(out, recorder->output_path());
    EXPECT_EQ(fs::path(out).parent_path(), out_dir);
    EXPECT_TRUE(logged("[Yonu] Recording started: " + out));

    std::string again;
    EXPECT_FALSE(recorder->start(again));
    EXPECT_EQ(recorder->last_error(), "already_recording");
    EXPECT_EQ(recorder->output_path(), out);
    EXPECT_EQ(recorder->start_ms.load(), 1000);

    // Start at 59.9 s before now: 59 whole seconds in the log.
    std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->system_now().time_since_epoch()).count();
    recorder->start_ms = now - 59900;
    EXPECT_TRUE(recorder->stop());
    // The stop exchange itself takes a little time on the test clock.
    std::int64_t d = recorder->duration_ms.load();
    EXPECT_GE(d, 59900);
    EXPECT_LT(d, 70000);
    EXPECT_TRUE(logged("[Yonu] Recording stopped (" + std::to_string(d / 1000) + "s)."));
    EXPECT_FALSE(recorder->stop());
    EXPECT_NE(received().find("{\"cmd\":\"stop\"}"), std::string::npos);
}

TEST_F(RecordingClientTest, RefusedStartFallsBackToFfmpegAndAsksTheEngineAgainNextTime) {
    json refused = line({{"type", "error"}, {"message", "OBS not initialized"}});
    engine({{"startup", line({{"type", "ready"}, {"initialized", false}})}, {"replies", {{"start", {refused}}}}});
    ffmpeg();
    ASSERT_TRUE(recorder->initialize(""));
    EXPECT_TRUE(logged("[Yonu] Subprocess reports OBS NOT initialized — start will fall back to FFmpeg."));

    std::string out;
    ASSERT_TRUE(recorder->start(out));
    EXPECT_TRUE(recorder->ffmpeg_active());
    EXPECT_TRUE(recorder->ready());
    EXPECT_TRUE(logged("[Yonu] Subprocess start failed: OBS not initialized, falling back to FFmpeg."));
    EXPECT_TRUE(logged("[Yonu] Recording started (ffmpeg fallback): " + out));
    EXPECT_TRUE(logged("[Yonu] Starting FFmpeg: \"" + (ffmpeg_dir / "ffmpeg").string() + "\" -hide_banner"));
    EXPECT_TRUE(eventually([&] { return fs::exists(out); }));

    std::size_t stops_before = received().find("\"stop\"");
    EXPECT_TRUE(recorder->stop());  // FFmpeg's input ends; the engine hears nothing
    EXPECT_EQ(received().find("\"stop\""), stops_before);
    EXPECT_FALSE(recorder->ffmpeg_active());

    std::string second;
    ASSERT_TRUE(recorder->start(second));
    EXPECT_NE(second, out);  // same second, new file
    std::string cmds = received();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), '\n'), 5);  // configure, configure, start, configure, start
    EXPECT_TRUE(recorder->stop());
}

// An engine whose recording did not stop (silent on the stop, or answering
// that its output is left running) is ended, and the stop returns only once
// its helper (the muxer, still writing the file for 1.5 s after the engine's
// end) has finished the file; the next start launches a new engine.
struct UnfinishedStop {
    char const* name;
    char const* why;  // as the log gives it
    bool silent;
};

void PrintTo(UnfinishedStop const& stop, std::ostream* os) { *os << stop.name; }

class RecordingUnfinishedStopTest : public RecorderFixture, public ::testing::WithParamInterface<UnfinishedStop> {};

TEST_P(RecordingUnfinishedStopTest, TheEngineIsEndedAndTheStopWaitsForTheFilesWriter) {
    json const stop_reply =
        GetParam().silent
            ? json::array()
            : line({{"type", "error"}, {"message", "Recording output did not stop"}, {"output_left_running", true}});
    engine({{"replies",
             {{"start", {json::array({{{"default", true}}, {{"writer_ms", 1500}}})}}, {"stop", {stop_reply}}}}});
    std::string out;
    ASSERT_TRUE(recorder->start(out));
    EXPECT_FALSE(recorder->ffmpeg_active());
    EXPECT_TRUE(recorder->stop());
    EXPECT_EQ(read(out), "fake engine recordingfinished by the writer\n");
    EXPECT_TRUE(logged(std::string("[Yonu] Ending the recorder engine that ") + GetParam().why +
                       "; waiting for 1 helper process(es) of it to finish the file."));
    EXPECT_TRUE(logged("[Yonu] The recorder engine's helpers have ended; the file is complete."));
    EXPECT_FALSE(recorder->ready());

    unsilence();
    std::string second;
    ASSERT_TRUE(recorder->start(second));
    EXPECT_FALSE(recorder->ffmpeg_active());
    std::string launches = read(engine_dir / "launches.log");
    EXPECT_EQ(std::count(launches.begin(), launches.end(), '\n'), 2);
}

INSTANTIATE_TEST_SUITE_P(Stops, RecordingUnfinishedStopTest,
                         ::testing::Values(UnfinishedStop{"Silent", "did not answer its stop", true},
                                           UnfinishedStop{"OutputLeftRunning", "could not stop its recording", false}),
                         [](::testing::TestParamInfo<UnfinishedStop> const& info) { return info.param.name; });

// Processes that hold `file` open.
std::vector<std::string> holders_of(std::filesystem::path const& file) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        std::error_code inner;
        for (fs::directory_iterator fd(proc->path() / "fd", inner), none; !inner && fd != none; fd.increment(inner)) {
            std::error_code link;
            if (fs::read_symlink(fd->path(), link) == file) found.push_back(proc->path().filename().string());
        }
    }
    return found;
}

// A helper that does not finish within 10 s of the engine's end (a stuck
// muxer) is ended: the stop returns with nothing holding the file any more.
TEST_F(RecordingClientTest, AHelperThatOutlastsTheWaitIsEndedBeforeTheStopReturns) {
    engine({{"replies",
             {{"start", {json::array({{{"default", true}}, {{"writer_ms", 120000}}})}}, {"stop", {json::array()}}}}});
    std::string out;
    ASSERT_TRUE(recorder->start(out));
    ASSERT_TRUE(eventually([&] { return holders_of(out).size() == 1; }));
    EXPECT_TRUE(recorder->stop());
    EXPECT_EQ(holders_of(out), std::vector<std::string>{});
    EXPECT_EQ(read(out), "fake engine recording");
    EXPECT_TRUE(logged("[Yonu] Recorder engine helper(s) still running 10 s after its end were ended (pid "));
    EXPECT_FALSE(logged("[Yonu] The recorder engine's helpers have ended; the file is complete."));
}

// A stop answered with an error of another kind leaves the engine as it is.
TEST_F(RecordingClientTest, AStopRefusedForAnotherReasonKeepsTheEngine) {
    engine({{"replies", {{"stop", {line({{"type", "error"}, {"message", "Not recording"}})}}}}});
    std::string out;
    ASSERT_TRUE(recorder->start(out));
    EXPECT_TRUE(recorder->stop());
    EXPECT_TRUE(logged("[Yonu] Stop response: {\"message\":\"Not recording\",\"type\":\"error\"}"));
    EXPECT_FALSE(logged("[Yonu] Ending the recorder engine"));
    EXPECT_TRUE(recorder->ready());
}

TEST_F(RecordingClientTest, SilentStartKillsTheEngineAndTheNextStartLaunchesANewOne) {
    json first = {{"replies", {{"start", {json::array()}}}}};
    engine(json::array({first, json::object()}));
    ffmpeg();
    std::string out;
    ASSERT_TRUE(recorder->start(out));
    EXPECT_TRUE(recorder->ffmpeg_active());
    EXPECT_FALSE(recorder->initialized);
    EXPECT_FALSE(recorder->ready());
    EXPECT_TRUE(logged("[Yonu] No response from subprocess for start — killing it and falling back to FFmpeg."));
    unsilence();
    ASSERT_TRUE(recorder->stop());

    ASSERT_TRUE(recorder->start(out));
    EXPECT_FALSE(recorder->ffmpeg_active());
    std::string launches = read(engine_dir / "launches.log");
    EXPECT_EQ(std::count(launches.begin(), launches.end(), '\n'), 2);
    EXPECT_TRUE(recorder->stop());
}

TEST_F(RecordingClientTest, FfmpegThatDoesNotEndWithItsInputIsKilled) {
    ffmpeg({{"ffmpeg", {{"ignore_end", true}}}});
    std::string out;
    ASSERT_TRUE(recorder->start(out));
    clock->set_rush(true);
    EXPECT_TRUE(recorder->stop());
    EXPECT_TRUE(logged("[Yonu] FFmpeg did not finish its file at the end of its input, terminating."));
    EXPECT_GE(clock->elapsed(), std::chrono::milliseconds(10000));
}

// An FFmpeg that takes no picture at all: the stop gives it ten seconds for
// the picture on its way, then ends it, and still returns.
TEST_F(RecordingClientTest, FfmpegThatTakesNoPictureIsGivenUpOnAtTheStop) {
    ffmpeg({{"ffmpeg", {{"stall", true}}}});
    std::string out;
    ASSERT_TRUE(recorder->start(out));
    // The feeder's first picture fills the pipe and waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    clock->set_rush(true);
    EXPECT_TRUE(recorder->stop());
    EXPECT_TRUE(logged("[Yonu] FFmpeg takes no more pictures, terminating."));
    EXPECT_GE(clock->elapsed(), std::chrono::milliseconds(10000));
    EXPECT_FALSE(recorder->ffmpeg_active());
}

TEST_F(RecordingClientTest, NoGameWindowFailsTheFallbackStart) {
    ffmpeg();
    // No window, and a capture naming no window.
    std::optional<FallbackCapture> const no_window;
    std::optional<FallbackCapture> const no_id = FallbackCapture{":0", 0, {0, 0, 640, 480}, nullptr};
    for (auto const& capture : {no_window, no_id}) {
        recorder->set_capture_finder([capture] { return capture; });
        std::string out;
        EXPECT_FALSE(recorder->start(out));
        EXPECT_EQ(recorder->last_error(), "start_failed");
        EXPECT_FALSE(recorder->ffmpeg_active());
    }
}

// ---------------------------------------------------------------------------
// Events the engine sends on its own

struct Seen {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<bool> ended;
    bool ffmpeg_was_active = true;
};

TEST_F(RecordingClientTest, MuxerErrorEndsTheRecordingAndTheEngineIsToldToStop) {
    json muxer = json::array({{{"line", {{"type", "muxer_error"}, {"code", -3}, {"message", "disk full"}}}},
                              {{"line", {{"type", "encoders"}, {"encoders", {{"x264", true}}}}}}});
    // Without the engine's start time the recorder's own clock stamps the start.
    engine({{"replies", {{"probe_encoders", {muxer}}, {"start", {line({{"type", "started"}})}}}}});
    auto seen = std::make_shared<Seen>();
    recorder->set_error_callback([this, seen](std::string const& type, std::string const& msg, bool ended) {
        std::lock_guard<std::mutex> lock(seen->m);
        seen->events.emplace_back(type, msg);
        seen->ended.push_back(ended);
        // By the time the error is handed out the engine was told to stop.
        EXPECT_NE(received().find("{\"cmd\":\"stop\"}"), std::string::npos);
    });
    std::string out;
    ASSERT_TRUE(recorder->start(out));
    EXPECT_TRUE(recorder->probe_encoders().x264);
    EXPECT_FALSE(recorder->recording);
    EXPECT_GE(recorder->duration_ms.load(), 0);
    ASSERT_EQ(seen->events.size(), 1u);
    EXPECT_EQ(seen->events[0], (std::pair<std::string, std::string>{"muxer_error", "disk full (code -3)"}));
    EXPECT_EQ(seen->ended, std::vector<bool>{true});
    EXPECT_TRUE(logged("[Yonu] Subprocess muxer_error: disk full (code -3)"));
    EXPECT_TRUE(logged("[Yonu] Recording marked stopped after muxer_error."));

    // stop() has nothing left to stop and sends nothing.
    std::string before = received();
    EXPECT_FALSE(recorder->stop());
    EXPECT_EQ(received(), before);
    // The engine agrees that nothing records: the next start is the engine's again.
    ASSERT_TRUE(recorder->start(out));
    EXPECT_FALSE(recorder->ffmpeg_active());
    EXPECT_TRUE(recorder->stop());
}

TEST_F(RecordingClientTest, EngineErrorDuringFallbackFinishesFfmpegBeforeReporting) {
    json refused = line({{"type", "error"}, {"message", "Already recording"}});
    json stray = json::array({{{"line", {{"type", "muxer_error"}, {"code", 1}, {"message", "late"}}}},
                              {{"line", {{"type", "encoders"}, {"encoders", {{"x264", true}}}}}}});
    engine({{"replies", {{"start", {refused}}, {"probe_encoders", {stray}}}}});
    ffmpeg();
    auto seen = std::make_shared<Seen>();
    recorder->set_error_callback([this, seen](std::string const& type, std::string const& msg, bool ended) {
        std::lock_guard<std::mutex> lock(seen->m);
        seen->events.emplace_back(type, msg);
        seen->ended.push_back(ended);
        seen->ffmpeg_was_active = recorder->ffmpeg_active();
    });
    std::string out;
    ASSERT_TRUE(recorder->start(out));
    ASSERT_TRUE(recorder->ffmpeg_active());
    recorder->probe_encoders();
    EXPECT_FALSE(recorder->recording);
    ASSERT_EQ(seen->events.size(), 1u);
    EXPECT_FALSE(seen->ffmpeg_was_active);  // FFmpeg's input had ended and it was reaped
    EXPECT_EQ(seen->ended, std::vector<bool>{true});
    EXPECT_FALSE(logged("[Yonu] FFmpeg did not finish"));
    // No "stop" to the engine: it was not the one recording.
    EXPECT_EQ(received().find("{\"cmd\":\"stop\"}"), std::string::npos);
}

TEST_F(RecordingClientTest, ShutdownQuitsTheEngine) {
    recorder->shutdown();
    EXPECT_FALSE(logged("[Yonu] Recorder shut down."));
    engine();
    ASSERT_TRUE(recorder->initialize(""));
    recorder->shutdown();
    EXPECT_FALSE(recorder->initialized);
    EXPECT_FALSE(recorder->ready());
    EXPECT_NE(received().find("{\"cmd\":\"quit\"}"), std::string::npos);
    EXPECT_FALSE(logged("did not exit gracefully"));
    EXPECT_TRUE(logged("[Yonu] Recorder shut down."));
}

// The older control's shape: no free-space refusal, the start time under
// another key (absent here, so the local clock), replies read a byte at a
// time, and every line to the given log.
TEST_F(RecordingClientTest, TheOlderEngineOptionsChangeOnlyWhatTheyName) {
    std::mutex m;
    std::vector<std::string> lines;
    RecorderEngineOptions older;
    older.replies_byte_at_a_time = true;
    older.free_disk_check = false;
    older.start_time_key = "timestamp_ms";
    older.log = [&](std::string const& l) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(l);
    };
    auto const seen = [&](std::string const& l) {
        std::lock_guard<std::mutex> lock(m);
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    };
    recorder = std::make_unique<Recorder>(clock, older);
    recorder->set_exe_dir(engine_dir.string());
    recorder->set_ffmpeg_exe("");
    recorder->set_free_space_probe([](std::string const&) { return 1; });
    RecordingConfig cfg;
    cfg.outputDir = out_dir.string();
    recorder->apply_config(cfg);
    engine({{"replies", {{"start", {line({{"type", "started"}, {"output_path", "x"}, {"start_ms", 1000}})}}}}});

    std::string out;
    ASSERT_TRUE(recorder->start(out));
    EXPECT_GT(recorder->start_ms.load(), 1000000);
    EXPECT_TRUE(seen("[Yonu] Recording started: " + out));
    EXPECT_TRUE(recorder->stop());
    recorder.reset();  // its last lines go to the log above
    EXPECT_FALSE(logged("[Yonu] Recording started: "));
}

}  // namespace
