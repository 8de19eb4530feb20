// The in-game pipeline, the recording finish and the coaching outputs on the
// shell's UI loop: a real recorder control against the scenario-driven fake
// engine, a recordings library in a private folder, the pages recorded.
#include <atomic>
#include <climits>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/browser/client.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/core/config_manager.h"
#include "desktop/input/audio_activity.h"
#include "desktop/league/live_game.h"
#include "desktop/recording/recorder.h"
#include "desktop/recording/recording_store.h"
#include "desktop/shell/auth.h"
#include "desktop/shell/coaching_outputs.h"
#include "desktop/shell/game_watcher.h"
#include "desktop/shell/in_game_pipeline.h"
#include "desktop/shell/match_road.h"
#include "desktop/shell/recording_finish.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/shell/tray_menu.h"
#include "desktop/shell/ui_events.h"
#include "desktop/shell/update_gate.h"
#include "dispatch_fixture.h"
#include "platform/child_process.h"
#include "platform/json_text.h"
#include "platform/service_addresses.h"
#include "platform/system_info.h"
#include "shell_fixture.h"
#include "util/scoped_env.h"

namespace yonu::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class PipelineTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        engine_dir = dir_ / "bin";
        out_dir = dir_ / "recordings";
        fs::create_directories(engine_dir);
        fs::create_directories(out_dir);
        fs::create_symlink(std::string(YONU_BIN_DIR) + "/fake-recorder", engine_dir / "yonu-recorder");
        std::ofstream(engine_dir / "scenario.json") << "{}";
        recorder = std::make_shared<Recorder>();
        recorder->set_exe_dir(engine_dir.string());
        recorder->set_ffmpeg_exe("");
        recorder->set_free_space_probe([this](std::string const&) { return free_bytes.load(); });
        RecordingConfig cfg;
        cfg.outputDir = out_dir.string();
        recorder->apply_config(cfg);
        g_app.recorder = recorder;
        g_app.store = std::make_shared<RecordingStore>(out_dir.string());
        page = sinks.make(g_app);
        set_app_page_sink_for_tests(&page);
        g_app.client = std::make_shared<YonuClient>([] {});
        set_recording_finish_tools(
            {[] { return std::string("/opt/ff/ffmpeg"); },
             [this](std::string const&, std::string const& video, std::string const& jpg, long long at) {
                 std::lock_guard<std::mutex> lock(thumb_mutex);
                 thumbs.push_back({video, jpg, at});
                 return true;
             },
             nullptr});
        previous_debug_sink = platform::set_debug_output_sink([this](std::string const& line) {
            std::lock_guard<std::mutex> lock(thumb_mutex);
            debugger += line;
        });
        wire_in_game_pipeline();
        recording_started = false;
        g_app.riot_id.clear();
        g_app.game_data = nullptr;
        g_app.last_video_path.clear();
    }
    void TearDown() override {
        if (recorder->recording) recorder->stop();
        recorder->shutdown();
        EXPECT_TRUE(run_until([] { return g_finalize_inflight.load() == 0; }, std::chrono::seconds(20)));
        platform::set_debug_output_sink(previous_debug_sink);
        set_recording_finish_tools({});
        set_challenge_toast_shower(nullptr);
        set_app_page_sink_for_tests(nullptr);
        g_match_road = {};
        g_app.config.reset();
        g_app.store.reset();
        g_app.recorder.reset();
        recorder.reset();
        ShellTest::TearDown();
    }

    std::string start_recording() {
        std::string out;
        EXPECT_TRUE(recorder->start(out));
        return out;
    }
    bool finished() { return g_finalize_inflight.load() == 0; }
    std::vector<SentEvent> events_named(std::string const& name) {
        std::vector<SentEvent> out;
        for (auto& e : sinks.take())
            if (e.event == name) out.push_back(e);
        return out;
    }

    struct Thumb {
        std::string video, jpg;
        long long at;
    };
    fs::path engine_dir, out_dir;
    std::shared_ptr<Recorder> recorder;
    std::atomic<std::uint64_t> free_bytes{0};
    RecordingSink sinks;
    PageSink page = sinks.make(g_app);
    std::mutex thumb_mutex;
    std::vector<Thumb> thumbs;
    std::string debugger;
    platform::DebugOutputSink previous_debug_sink;
};

TEST(RecordingFinishRules, ThumbnailTimeIsFifteenPercentBetweenEightAndNinetySeconds) {
    struct Case {
        std::int64_t duration, at;
    } const cases[] = {{30000, 8000}, {300000, 45000}, {600000, 90000}, {2400000, 90000},
                       {0, 8000},     {-5, 8000},      {53333, 8000},   {53334, 8000},
                       {60000, 9000}, {600006, 90000}, {600007, 90000}, {LLONG_MAX, 90000}};
    for (auto const& c : cases) EXPECT_EQ(thumbnail_time_ms(c.duration), c.at) << c.duration;
    EXPECT_EQ(thumbnail_path_for("/r/yonu_1.mp4"), "/r/yonu_1.jpg");
    EXPECT_EQ(thumbnail_path_for("/r/plain"), "/r/plain.jpg");
}

TEST(RecordingFinishRules, AudioTracksKeepTheirFixedSlots) {
    auto indexes = [](json const& tracks) {
        std::vector<int> out;
        for (auto const& t : tracks) out.push_back(t["index"].get<int>());
        return out;
    };
    EXPECT_EQ(audio_tracks_json(false, true, true, true, true), json::array());
    EXPECT_EQ(indexes(audio_tracks_json(true, false, false, false, true)), (std::vector<int>{0, 1, 4}));
    EXPECT_EQ(indexes(audio_tracks_json(true, false, false, true, true)), (std::vector<int>{0, 1, 3, 4}));
    json const all = audio_tracks_json(true, true, true, false, true);
    EXPECT_EQ(all[2], json({{"index", 2}, {"label", "Microfone"}, {"source", "mic"}}));
    EXPECT_EQ(all[3], json({{"index", 3}, {"label", "Voz de aliados"}, {"source", "discord"}}));
    EXPECT_EQ(all[4], json({{"index", 4}, {"label", "Coach Yonu"}, {"source", "coach"}}));
}

TEST_F(PipelineTest, FinishWritesTheSidecarAndThumbnailAndTellsTheMainPage) {
    RecordingConfig cfg;
    cfg.outputDir = out_dir.string();
    cfg.multitrackAudio = true;
    cfg.captureCoach = true;
    recorder->apply_config(cfg);
    std::string const video = start_recording();
    std::ofstream(video) << "video";
    recorder->start_ms = recorder->start_ms.load() - 300000;  // a 5-minute game
    set_riot_id_member("Ana Maria#BR1");

    finish_recording_async(json{{"gameId", 4242}, {"platformId", "BR1"}, {"queue", {{"id", 420}}}}, "EndOfGame", false);
    EXPECT_EQ(g_finalize_inflight.load(), 1);
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(20)));

    EXPECT_FALSE(recorder->recording);
    EXPECT_TRUE(logged("[Yonu] Gravacao encerrada (EndOfGame): " + video));
    json const sidecar = json::parse(std::ifstream(recording_store_detail::sidecar_path_for(video)));
    EXPECT_EQ(sidecar["gameId"], 4242);
    EXPECT_EQ(sidecar["platformId"], "BR1");
    EXPECT_EQ(sidecar["gameName"], "Ana Maria");
    EXPECT_EQ(sidecar["tagLine"], "BR1");
    EXPECT_EQ(sidecar["events"], json::array());
    ASSERT_EQ(sidecar["audioTracks"].size(), 3u);
    EXPECT_EQ(sidecar["audioTracks"][2]["index"], 4);
    ASSERT_EQ(thumbs.size(), 1u);
    EXPECT_EQ(thumbs[0].jpg, thumbnail_path_for(video));
    EXPECT_GE(thumbs[0].at, 45000);  // the stop itself takes a moment
    EXPECT_LT(thumbs[0].at, 46000);
    auto finished_events = events_named("recordingFinished");
    ASSERT_EQ(finished_events.size(), 1u);
    EXPECT_EQ(finished_events[0].channel, "main");
    EXPECT_EQ(finished_events[0].json(), json({{"path", video}}));
    EXPECT_EQ(g_app.last_video_path, video);
    EXPECT_EQ(g_app.last_game_json, "[]");
}

// What the live path takes from the game is stored in the match's sidecar
// one level deeper than the game sent it: the deepest event the game may
// send still leaves a sidecar the program reads back whole (name, tag,
// duration, events), and an event past that is refused when it arrives.
TEST_F(PipelineTest, AMatchsLiveEventsAreListedBackWithIt) {
    auto live = std::make_shared<LiveGameService>();
    g_app.live_game = live;
    json const start = {{"EventName", "GameStart"}, {"EventTime", 0.05}};
    // As deep as the game's reply may be: the reply's object, its list and
    // the event are the first three levels.
    auto const deep_event = [](std::size_t reply_depth) {
        std::size_t const inside = reply_depth - 3;
        return R"({"EventName":"Ace","EventTime":2.0,"Deep":)" + std::string(inside, '[') + std::string(inside, ']') +
               "}";
    };
    std::string const deepest = deep_event(platform::kGameReplyLimits.max_depth);
    live->process_event_document(R"({"Events":[)" + start.dump() + "," + deepest + "]}");
    live->process_event_document(R"({"Events":[)" + start.dump() + "," + deepest + "," + deep_event(128) + "]}");
    ASSERT_EQ(live->get_events().size(), 2u) << "the deepest event the game may send is taken, a deeper one not";

    std::string const video = start_recording();
    std::ofstream(video) << "video";
    recorder->start_ms = recorder->start_ms.load() - 300000;
    set_riot_id_member("Ana Maria#BR1");
    finish_recording_async(json{{"gameId", 4242}, {"platformId", "BR1"}, {"queue", {{"id", 420}}}}, "EndOfGame", false);
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(20)));
    g_app.live_game.reset();

    std::ifstream in(recording_store_detail::sidecar_path_for(video), std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json const sidecar = platform::parse_json_or_discarded(text);
    ASSERT_FALSE(sidecar.is_discarded()) << "the sidecar reads back through the door";
    EXPECT_EQ(sidecar["events"].size(), 2u);
    bool listed = false;
    for (auto const& r : g_app.store->list()) {
        if (r.path != video) continue;
        listed = true;
        EXPECT_EQ(r.gameName, "Ana Maria");
        EXPECT_EQ(r.tagLine, "BR1");
        EXPECT_GT(r.durationMs, 0);
    }
    EXPECT_TRUE(listed);
}

TEST_F(PipelineTest, FinishOfASplitGameAnnouncesTheMergedFile) {
    // The first part of game 42, recorded before a restart of the game.
    fs::path const first = out_dir / "yonu_a.mp4";
    std::ofstream(first) << "part one";
    std::ofstream(recording_store_detail::sidecar_path_for(first.string()))
        << json{{"version", 1},         {"videoFile", "yonu_a.mp4"}, {"gameId", 42},
                {"recordedAtMs", 1000}, {"durationMs", 60000},       {"events", json::array()}}
               .dump();
    RecordingStore::MergeTools tools;
    tools.run_ffmpeg = [](std::string const&, std::vector<std::string> const& args, std::string const&, std::uint32_t) {
        std::ofstream(args.back()) << "joined";
        return true;
    };
    tools.extract_thumbnail = [](std::string const&, std::string const&, std::string const&, long long) {
        return true;
    };
    // The joined file holds what both parts' sidecars say.
    std::string video;
    tools.probe = [&](std::string const&, std::string const& path) {
        RecordingStore::MediaFacts facts{true, 1000, 1, 1};
        if (path.ends_with("_merged.mp4")) {
            facts.durationMs = 0;
            for (std::string const& part : {first.string(), video}) {
                json const doc = json::parse(std::ifstream(recording_store_detail::sidecar_path_for(part)));
                facts.durationMs += doc.value("durationMs", std::int64_t{0});
            }
        }
        return facts;
    };
    g_app.store->set_merge_tools(tools);
    video = start_recording();
    std::ofstream(video) << "part two";

    finish_recording_async(json{{"gameId", 42}, {"platformId", "BR1"}}, "EndOfGame", false);
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(20)));
    auto finished_events = events_named("recordingFinished");
    ASSERT_EQ(finished_events.size(), 1u);
    EXPECT_EQ(finished_events[0].json()["path"], first.string());
    EXPECT_EQ(g_app.last_video_path, first.string());
}

TEST_F(PipelineTest, FinishWithNothingRecordingDoesNothing) {
    clear_log();
    finish_recording_async(json{{"gameId", 1}}, "EndOfGame", false);
    finish_recording_async(nullptr, "recorder x", true);
    EXPECT_EQ(g_finalize_inflight.load(), 0);
    drain_now();
    EXPECT_TRUE(sinks.take().empty());
    EXPECT_EQ(log_text(), "");
    g_app.recorder.reset();
    finish_recording_async(json{{"gameId", 1}}, "EndOfGame", false);
    EXPECT_EQ(g_finalize_inflight.load(), 0);
}

TEST_F(PipelineTest, AFailedSidecarWriteIsLoggedAndTheRecordingStillAnnounced) {
    std::string const video = start_recording();
    // The folder went away under the recording: nothing can be written beside it.
    fs::remove_all(out_dir);
    finish_recording_async(json{{"gameId", "not a number"}}, "EndOfGame", false);
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(logged("[Yonu] Falha ao gravar o sidecar da partida: " + video));
    auto finished_events = events_named("recordingFinished");
    ASSERT_EQ(finished_events.size(), 1u);
    EXPECT_EQ(finished_events[0].json()["path"], video);
}

TEST_F(PipelineTest, FailedStartsSendRecordingSkippedAndTheNextEventRetries) {
    auto const on_event = make_live_event_callback(true);
    GameEvent event;
    event.eventName = "GameStart";

    free_bytes = 2147483647ULL;  // under the recorder's floor: 2047 MB
    on_event(event);
    ASSERT_TRUE(run_until([this] {
        std::lock_guard<std::mutex> lock(sinks.mutex);
        return sinks.sent.size() >= 2;
    }));
    EXPECT_FALSE(recording_started);
    EXPECT_TRUE(logged("[Yonu] Failed to start recording: no_space"));
    auto sent = sinks.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel, "overlay");
    EXPECT_EQ(sent[1].channel, "main");
    for (auto const& e : sent) {
        EXPECT_EQ(e.event, "recordingSkipped");
        EXPECT_EQ(e.json(), json({{"reason", "no_space"}, {"freeMb", 2047}, {"dir", out_dir.string()}}));
    }

    // Any other code carries no free space; the engine is gone too.
    free_bytes = 0;
    fs::remove(engine_dir / "yonu-recorder");
    on_event(event);
    ASSERT_TRUE(run_until([this] {
        std::lock_guard<std::mutex> lock(sinks.mutex);
        return sinks.sent.size() >= 2;
    }));
    EXPECT_EQ(count_logged("[Yonu] Failed to start recording: "), 2);
    sent = sinks.take();
    EXPECT_EQ(sent[0].json()["reason"], "no_ffmpeg");
    EXPECT_EQ(sent[0].json()["freeMb"], 0);
    EXPECT_NE(debugger.find("[Yonu] Evento ao vivo: GameStart\n"), std::string::npos);
}

TEST_F(PipelineTest, NoStartForAnUnrecordedGameOrARecorderAlreadyRecording) {
    GameEvent event;
    event.eventName = "ChampionKill";
    make_live_event_callback(false)(event);
    EXPECT_FALSE(recording_started);
    EXPECT_NE(debugger.find("[Yonu] Evento ao vivo: ChampionKill\n"), std::string::npos);

    start_recording();
    clear_log();
    auto const on_event = make_live_event_callback(true);
    on_event(event);
    on_event(event);
    EXPECT_TRUE(recording_started);  // no later event of this game tries again
    drain_now();
    EXPECT_TRUE(sinks.take().empty());
    EXPECT_FALSE(logged("Failed to start recording"));
    EXPECT_FALSE(logged("Recording started (game loaded)"));
}

TEST_F(PipelineTest, StopEndsThePipelineOnceAndFinishesTheRecording) {
    std::string const video = start_recording();
    g_app.game_data = json{{"gameId", 7}, {"platformId", "BR1"}};
    g_app.in_game_pipeline = true;
    stop_in_game_pipeline("gameflow saiu de InProgress sem EndOfGame");
    stop_in_game_pipeline("LCU desconectou");
    EXPECT_FALSE(g_app.in_game_pipeline);
    EXPECT_EQ(count_logged("[Yonu] Encerrando pipeline in-game: "), 1);
    EXPECT_TRUE(logged("[Yonu] Encerrando pipeline in-game: gameflow saiu de InProgress sem EndOfGame"));
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(logged("[Yonu] Gravacao encerrada (gameflow saiu de InProgress sem EndOfGame): " + video));
    EXPECT_EQ(events_named("recordingFinished").size(), 1u);
}

std::string file_bytes(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(PipelineTest, AnEngineErrorBetweenMatchesLeavesTheLastMatchAloneAndOneMidMatchFinishesIt) {
    std::string const first = start_recording();
    std::ofstream(first) << "video";
    finish_recording_async(json{{"gameId", 4242}, {"platformId", "BR1"}}, "EndOfGame", false);
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(20)));
    fs::path const first_sidecar = recording_store_detail::sidecar_path_for(first);
    std::string const sidecar = file_bytes(first_sidecar);
    ASSERT_NE(sidecar.find("4242"), std::string::npos);
    sinks.take();

    // The engine comes back on a machine where its capture cannot start: it
    // says so before it is ready. Later, a muxer error ends a recording.
    recorder->shutdown();
    json const muxer = json::array({{{"line", {{"type", "muxer_error"}, {"code", -3}, {"message", "disk full"}}}},
                                    {{"line", {{"type", "encoders"}, {"encoders", {{"x264", true}}}}}}});
    std::ofstream(engine_dir / "scenario.json", std::ios::trunc) << json{
        {"startup",
         {{{"line", {{"type", "error"}, {"message", "OBS initialization failed"}}}},
          {{"line", {{"type", "ready"}, {"initialized", true}}}}}},
        {"replies", {{"probe_encoders", {muxer}}}}}.dump();
    recorder->set_error_callback([](std::string const& code, std::string const& message, bool ended) {
        post_to_ui_thread([=] { on_recorder_error(code, message, ended); });
    });
    ASSERT_TRUE(recorder->initialize(""));
    ASSERT_TRUE(run_until([this] {
        std::lock_guard<std::mutex> lock(sinks.mutex);
        return !sinks.sent.empty();
    }));
    drain_now();
    EXPECT_EQ(g_finalize_inflight.load(), 0);
    auto sent = sinks.take();
    ASSERT_EQ(sent.size(), 1u);  // no "stop" to the overlay, no "recordingFinished"
    EXPECT_EQ(sent[0].channel, "main");
    EXPECT_EQ(sent[0].event, "recordingError");
    EXPECT_EQ(sent[0].json(), json({{"code", "error"}, {"message", "OBS initialization failed"}}));
    EXPECT_TRUE(logged("[Yonu] Recorder error error: OBS initialization failed"));
    EXPECT_FALSE(logged("[Yonu] Gravacao encerrada (recorder"));
    EXPECT_EQ(file_bytes(first_sidecar), sidecar);

    std::string const second = start_recording();
    ASSERT_NE(second, first);
    std::ofstream(second) << "video two";
    recorder->probe_encoders();
    ASSERT_TRUE(
        run_until([this, second] { return logged("[Yonu] Gravacao encerrada (recorder muxer_error): " + second); },
                  std::chrono::seconds(20)));
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(20)));
    EXPECT_EQ(events_named("recordingFinished").size(), 1u);
    EXPECT_TRUE(fs::exists(recording_store_detail::sidecar_path_for(second)));
    EXPECT_EQ(file_bytes(first_sidecar), sidecar);
}

TEST_F(PipelineTest, ARecordingStartThatCompletesAfterItsGameEndedIsFinishedAsThatGame) {
    GameEvent event;
    event.eventName = "GameStart";
    g_app.game_data = json{{"gameId", 9}, {"platformId", "BR1"}};
    g_app.in_game_pipeline = true;
    auto const late = make_live_event_callback(true);
    // The game ends while the engine is still starting: the end finds nothing recording.
    g_app.in_game_pipeline = false;
    finish_recording_async(g_app.game_data, "EndOfGame", false);
    EXPECT_TRUE(finished());
    g_app.game_data = nullptr;
    late(event);
    ASSERT_TRUE(run_until([this] { return logged("[Yonu] Gravacao iniciada depois do fim do jogo: "); },
                          std::chrono::seconds(20)));
    std::string const video = recorder->output_path();
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(recorder->recording);
    json const sidecar = json::parse(std::ifstream(recording_store_detail::sidecar_path_for(video)));
    EXPECT_EQ(sidecar["gameId"], 9);
    std::vector<std::string> names;
    for (auto const& e : sinks.take()) names.push_back(e.event);
    EXPECT_EQ(names, std::vector<std::string>{"recordingFinished"});  // the overlay is not started

    // A start whose game ends after it completed is finished once, by the end.
    g_app.game_data = json{{"gameId", 10}, {"platformId", "BR1"}};
    g_app.in_game_pipeline = true;
    auto const on_time = make_live_event_callback(true);
    on_time(event);
    ASSERT_TRUE(run_until([this] { return count_logged("[Yonu] Recording started (game loaded): ") == 2; },
                          std::chrono::seconds(20)));
    ASSERT_TRUE(recorder->recording);
    g_app.in_game_pipeline = false;
    clear_log();
    finish_recording_async(g_app.game_data, "EndOfGame", false);
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(20)));
    drain_now();
    EXPECT_EQ(count_logged("[Yonu] Gravacao encerrada ("), 1);
    EXPECT_EQ(g_finalize_inflight.load(), 0);
}

TEST_F(PipelineTest, ALogoutMidMatchEndsThePipelineAndFinishesTheRecording) {
    set_auth_token_member("tok");
    g_app.logged_in = true;
    std::string const video = start_recording();
    g_app.game_data = json{{"gameId", 11}, {"platformId", "BR1"}};
    g_app.in_game_pipeline = true;
    apply_auth_token("", "web bridge");
    EXPECT_FALSE(g_app.in_game_pipeline);
    EXPECT_TRUE(logged("[Yonu] Encerrando pipeline in-game: logout durante a partida"));
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(recorder->recording);
    EXPECT_EQ(json::parse(std::ifstream(recording_store_detail::sidecar_path_for(video)))["gameId"], 11);
    // Logged out between matches, nothing is ended.
    clear_log();
    apply_auth_token("", "web bridge");
    EXPECT_FALSE(logged("Encerrando pipeline"));
}

// A short real video: `seconds` of picture and one sound track.
bool make_video(fs::path const& path, int seconds) {
    platform::ChildProcess p;
    platform::SpawnOptions o;
    std::string const length = std::to_string(seconds);
    o.argv = {std::string(YONU_BIN_DIR) + "/ffmpeg",
              "-hide_banner",
              "-loglevel",
              "error",
              "-nostdin",
              "-f",
              "lavfi",
              "-i",
              "testsrc=size=64x64:rate=10:duration=" + length,
              "-f",
              "lavfi",
              "-i",
              "sine=duration=" + length,
              "-c:v",
              "mpeg4",
              "-c:a",
              "aac",
              "-y",
              path.string()};
    o.stdin_mode = platform::StreamMode::Null;
    o.stdout_mode = platform::StreamMode::Null;
    o.stderr_mode = platform::StreamMode::Inherit;
    if (!p.start(o)) return false;
    auto const code = p.wait_for(std::chrono::seconds(60));
    return code && *code == 0;
}

int launches(fs::path const& engine_dir) {
    std::ifstream in(engine_dir / "launches.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

void route_recorder_errors(Recorder& recorder) {
    recorder.set_error_callback([](std::string const& code, std::string const& message, bool ended) {
        post_to_ui_thread([=] { on_recorder_error(code, message, ended); });
    });
}

TEST_F(PipelineTest, AnEngineErrorReadWhileTheFinishStopsTheEngineDoesNotFinishTheRecordingAgain) {
    // A full disk at the last write: the engine says so, then that it stopped.
    std::ofstream(engine_dir / "scenario.json", std::ios::trunc)
        << json{{"replies",
                 {{"stop",
                   {{{{"line", {{"type", "muxer_error"}, {"code", -3}, {"message", "disk full"}}}},
                     {{"line", {{"type", "stopped"}, {"output_path", ""}}}}}}}}}}
               .dump();
    route_recorder_errors(*recorder);
    std::string const video = start_recording();
    g_app.game_data = json{{"gameId", 4242}, {"platformId", "BR1"}};
    g_app.in_game_pipeline = false;  // the end of the game

    finish_recording_async(json{{"gameId", 4242}, {"platformId", "BR1"}}, "EndOfGame", false);
    ASSERT_TRUE(
        run_until([this] { return logged("[Yonu] Recorder error muxer_error: disk full"); }, std::chrono::seconds(20)));
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(20)));
    drain_now();
    EXPECT_EQ(count_logged("[Yonu] Gravacao encerrada ("), 1);
    std::vector<std::string> main_events;
    for (auto const& e : sinks.take())
        if (e.channel == "main") main_events.push_back(e.event);
    EXPECT_EQ(main_events, (std::vector<std::string>{"recordingError", "recordingFinished"}));
    json const sidecar = json::parse(std::ifstream(recording_store_detail::sidecar_path_for(video)));
    EXPECT_EQ(sidecar["gameId"], 4242);
}

TEST_F(PipelineTest, AnEngineKilledMidRecordingEndsItAsThatGamesWithTheFilesDurationAndTheNextStartRelaunches) {
    fs::path const clip = dir_ / "two-seconds.mp4";
    ASSERT_TRUE(make_video(clip, 2));
    // The first engine dies a moment after its start; the next one is sound.
    std::ofstream(engine_dir / "scenario.json", std::ios::trunc)
        << json::array({json{{"replies",
                              {{"start", {{{{"line", {{"type", "started"}}}}, {{"sleep_ms", 200}}, {{"exit", 9}}}}}}}},
                        json::object()})
               .dump();
    set_recording_finish_tools(
        {[] { return std::string(YONU_BIN_DIR) + "/ffmpeg"; },
         [](std::string const&, std::string const&, std::string const&, long long) { return true; }, nullptr});
    route_recorder_errors(*recorder);
    g_app.game_data = json{{"gameId", 11}, {"platformId", "BR1"}};
    g_app.in_game_pipeline = true;
    std::string const video = start_recording();
    fs::copy_file(clip, video, fs::copy_options::overwrite_existing);
    recorder->start_ms = recorder->start_ms.load() - 60000;  // the match went on for a minute

    // The game watcher's tick notices the dead engine.
    GameWatcher watcher(default_watcher_hooks());
    ASSERT_TRUE(run_until(
        [&] {
            watcher.tick();
            return logged("[Yonu] Gravacao encerrada (recorder engine_exited): " + video);
        },
        std::chrono::seconds(20)));
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(recorder->recording);
    std::vector<SentEvent> sent = sinks.take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].channel, "overlay");
    EXPECT_EQ(sent[0].json(), json({{"action", "stop"}}));
    EXPECT_EQ(sent[1].event, "recordingError");
    EXPECT_EQ(sent[1].json()["code"], "engine_exited");
    EXPECT_EQ(sent[2].event, "recordingFinished");
    EXPECT_EQ(sent[2].json(), json({{"path", video}}));
    json const sidecar = json::parse(std::ifstream(recording_store_detail::sidecar_path_for(video)));
    EXPECT_EQ(sidecar["gameId"], 11);
    EXPECT_NEAR(sidecar["durationMs"].get<double>(), 2000, 1000);

    // The end of the game finds nothing more to finish.
    g_app.in_game_pipeline = false;
    finish_recording_async(g_app.game_data, "EndOfGame", false);
    EXPECT_TRUE(finished());
    EXPECT_EQ(count_logged("[Yonu] Gravacao encerrada ("), 1);

    // The next match's start brings a new engine up.
    std::string const next = start_recording();
    EXPECT_NE(next, video);
    EXPECT_FALSE(recorder->ffmpeg_active());
    EXPECT_EQ(launches(engine_dir), 2);
}

// The engine dies just before the game ends, and the end of the game is
// handled while the engine's report is still on its way to the UI thread:
// the recording is finished once, as that game's.
TEST_F(PipelineTest, AnEngineDeathReportedAfterTheGameEndedKeepsThatGamesId) {
    std::ofstream(engine_dir / "scenario.json", std::ios::trunc)
        << json::array({json{{"replies",
                              {{"start", {{{{"line", {{"type", "started"}}}}, {{"sleep_ms", 200}}, {{"exit", 9}}}}}}}},
                        json::object()})
               .dump();
    std::mutex reports_mutex;
    std::vector<std::function<void()>> reports;
    recorder->set_error_callback([&](std::string const& code, std::string const& message, bool ended) {
        std::lock_guard<std::mutex> lock(reports_mutex);
        reports.emplace_back([=] { on_recorder_error(code, message, ended); });
    });
    g_app.game_data = json{{"gameId", 12}, {"platformId", "BR1"}};
    g_app.in_game_pipeline = true;
    std::string const video = start_recording();
    std::ofstream(video) << "video";

    GameWatcher watcher(default_watcher_hooks());
    ASSERT_TRUE(run_until(
        [&] {
            watcher.tick();
            std::lock_guard<std::mutex> lock(reports_mutex);
            return !reports.empty();
        },
        std::chrono::seconds(20)));
    ASSERT_FALSE(recorder->recording);

    // The end of the game comes first.
    g_app.in_game_pipeline = false;
    finish_recording_async(g_app.game_data, "EndOfGame", false);
    g_app.game_data = nullptr;
    {
        std::lock_guard<std::mutex> lock(reports_mutex);
        for (auto& report : reports) post_to_ui_thread(std::move(report));
        reports.clear();
    }
    ASSERT_TRUE(
        run_until([this, video] { return logged("[Yonu] Gravacao encerrada (recorder engine_exited): " + video); },
                  std::chrono::seconds(20)));
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(20)));
    drain_now();
    EXPECT_EQ(count_logged("[Yonu] Gravacao encerrada ("), 1);
    json const sidecar = json::parse(std::ifstream(recording_store_detail::sidecar_path_for(video)));
    EXPECT_EQ(sidecar["gameId"], 12);
    EXPECT_EQ(sidecar["matchId"], "BR1_12");
}

TEST_F(PipelineTest, AFallbackRecordingListsNoAudioTracks) {
    fs::remove(engine_dir / "yonu-recorder");
    fs::create_symlink(std::string(YONU_BIN_DIR) + "/fake-recorder", engine_dir / "ffmpeg");
    recorder->set_ffmpeg_exe((engine_dir / "ffmpeg").string());
    recorder->set_capture_finder([] {
        return FallbackCapture{":0", 0x400001, platform::Rect{0, 0, 640, 480}, nullptr};
    });
    RecordingConfig cfg;
    cfg.outputDir = out_dir.string();
    cfg.multitrackAudio = true;
    cfg.captureMic = true;
    recorder->apply_config(cfg);
    std::string const video = start_recording();
    ASSERT_TRUE(recorder->ffmpeg_active());

    finish_recording_async(json{{"gameId", 12}, {"platformId", "BR1"}}, "EndOfGame", false);
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(20)));
    json const sidecar = json::parse(std::ifstream(recording_store_detail::sidecar_path_for(video)));
    // A sidecar without tracks leaves the key out.
    EXPECT_EQ(sidecar.value("audioTracks", json::array()), json::array());
}

TEST(RecordingFinishRules, TheFilesOwnDurationAndAudioStreamsAreRead) {
    struct Case {
        char const* name;
        char const* text;
        std::int64_t duration_ms;
        int audio;
    } const cases[] = {
        {"engine, two tracks",
         "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n  Metadata:\n    encoder : Lavf60\n"
         "  Duration: 00:31:02.57, start: 0.000000, bitrate: 6012 kb/s\n"
         "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p, 1920x1080, 30 fps\n"
         "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo, fltp, 160 kb/s\n"
         "  Stream #0:2[0x3](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo, fltp, 160 kb/s\n"
         "At least one output file must be specified\n",
         1862570, 2},
        {"fallback, picture only",
         "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'b.mp4':\n  Duration: 00:00:03.00, start: 0.000000\n"
         "  Stream #0:0[0x1](und): Video: h264 (High 4:4:4 Predictive), yuv420p, 640x480, 30 fps\n",
         3000, 0},
        {"no index yet", "Input #0, mov, from 'c.mp4':\n  Duration: N/A, bitrate: N/A\n", -1, -1},
        {"not a video", "c.mp4: Invalid data found when processing input\n", -1, -1},
    };
    for (auto const& c : cases) {
        VideoFacts const facts = parse_video_facts(c.text);
        EXPECT_EQ(facts.duration_ms, c.duration_ms) << c.name;
        EXPECT_EQ(facts.audio_streams, c.audio) << c.name;
    }
    json const configured = audio_tracks_json(true, true, false, false, true);
    ASSERT_EQ(configured.size(), 4u);
    EXPECT_EQ(audio_tracks_in_file(configured, -1), configured);
    EXPECT_EQ(audio_tracks_in_file(configured, 0), json::array());
    EXPECT_EQ(audio_tracks_in_file(configured, 4), configured);
    EXPECT_EQ(audio_tracks_in_file(configured, 2).size(), 2u);
    // With the engine's word, exactly the tracks it made, in the file's order.
    auto labels = [](json const& tracks) {
        std::vector<std::string> out;
        for (auto const& t : tracks) out.push_back(t["label"].get<std::string>());
        return out;
    };
    json const all = audio_tracks_json(true, true, true, false, true);
    EXPECT_EQ(labels(audio_tracks_in_file(all, 4, std::vector<int>{0, 1, 2, 4})),
              (std::vector<std::string>{"Mix", "Jogo", "Microfone", "Coach Yonu"}));
    EXPECT_EQ(labels(audio_tracks_in_file(all, -1, std::vector<int>{0, 1, 4})),
              (std::vector<std::string>{"Mix", "Jogo", "Coach Yonu"}));
    EXPECT_EQ(labels(audio_tracks_in_file(all, 2, std::vector<int>{0, 1, 4})),
              (std::vector<std::string>{"Mix", "Jogo"}));
    // Multitrack audio off lists nothing, whatever the engine made.
    EXPECT_EQ(audio_tracks_in_file(json::array(), 1, std::vector<int>{0}), json::array());
}

// Discord asked for but not captured: the engine makes mix, game, microphone
// and coach, and the sidecar names those four, not the voice track.
TEST_F(PipelineTest, TheSidecarNamesTheTracksTheEngineMadeInTheFilesOrder) {
    json const reply = {{"line", {{"type", "started"}, {"audio_tracks", {0, 1, 2, 4}}}}};
    std::ofstream(engine_dir / "scenario.json", std::ios::trunc)
        << json{{"replies", {{"start", json::array({json::array({reply})})}}}}.dump();
    set_recording_finish_tools(
        {[] { return std::string("/opt/ff/ffmpeg"); },
         [](std::string const&, std::string const&, std::string const&, long long) { return true; },
         [](std::string const&, std::string const&) {
             return VideoFacts{60000, 4};
         }});
    RecordingConfig cfg;
    cfg.outputDir = out_dir.string();
    cfg.multitrackAudio = true;
    cfg.captureMic = true;
    cfg.captureDiscord = true;
    cfg.captureCoach = true;
    recorder->apply_config(cfg);
    std::string const video = start_recording();
    std::ofstream(video) << "video";

    finish_recording_async(json{{"gameId", 77}, {"platformId", "BR1"}}, "EndOfGame", false);
    ASSERT_TRUE(run_until([this] { return finished(); }, std::chrono::seconds(20)));
    json const sidecar = json::parse(std::ifstream(recording_store_detail::sidecar_path_for(video)));
    std::vector<std::string> labels;
    for (auto const& t : sidecar["audioTracks"]) labels.push_back(t["label"].get<std::string>());
    EXPECT_EQ(labels, (std::vector<std::string>{"Mix", "Jogo", "Microfone", "Coach Yonu"}));
    EXPECT_EQ(sidecar["audioTracks"][3]["index"], 4);
}

// "Restart as administrator" during a recording's finish: this instance does
// not quit under the finish, which completes; the password is asked for once,
// after it (the elevated instance would otherwise take over mid-save).
TEST_F(PipelineTest, AnAdministratorRestartDuringARecordingsFinishWaitsForIt) {
    fs::path const bin = dir_ / "pkexec-bin";
    fs::create_directories(bin);
    fs::path const ran = dir_ / "pkexec-ran";
    std::ofstream(bin / "pkexec") << "#!/bin/sh\necho run >> '" << ran.string() << "'\nexit 126\n";
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
    char const* old_path = std::getenv("PATH");
    testing::ScopedEnv const path_env("PATH", bin.string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));

    std::atomic<bool> in_finish{false};
    std::atomic<bool> release{false};
    auto slow = [&] {
        in_finish = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    set_recording_finish_tools({[] { return std::string("/opt/ff/ffmpeg"); },
                                [&](std::string const&, std::string const&, std::string const&, long long) {
                                    slow();
                                    return true;
                                },
                                [&](std::string const&, std::string const&) {
                                    slow();
                                    return VideoFacts{60000, 1};
                                }});
    RecordingConfig cfg;
    cfg.outputDir = out_dir.string();
    recorder->apply_config(cfg);
    std::string const video = start_recording();
    std::ofstream(video) << "video";
    finish_recording_async(json{{"gameId", 78}, {"platformId", "BR1"}}, "EndOfGame", false);
    ASSERT_TRUE(run_until([&] { return in_finish.load(); }, std::chrono::seconds(20)));

    restart_as_admin();
    EXPECT_TRUE(logged("[Yonu] restart_as_admin: adiado (partida ou gravação finalizando)"));
    EXPECT_FALSE(g_app.quit_requested);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(ran)) << "the restart began during the finish";

    release = true;
    ASSERT_TRUE(run_until([this] { return finished() && shell_tasks_running() == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(json::parse(std::ifstream(recording_store_detail::sidecar_path_for(video)))["gameId"], 78);
    EXPECT_TRUE(run_until([this] { return logged("[Yonu] restart_as_admin: usuário recusou o UAC ou falhou"); },
                          std::chrono::seconds(20)));
    EXPECT_TRUE(logged("[Yonu] restart_as_admin: gravação finalizada — reiniciando como administrador"));
    std::ifstream in(ran);
    std::string const runs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(runs, "run\n");
    EXPECT_FALSE(g_app.quit_requested);
}

TEST_F(PipelineTest, ASlowEngineStartHoldsNeitherTheLiveGamePollerNorAnotherGamesStart) {
    // The engine comes up only when the test lets it.
    std::ofstream(engine_dir / "scenario.json", std::ios::trunc)
        << json{{"startup", {{{"wait_file", "go"}}, {{"line", {{"type", "ready"}, {"initialized", true}}}}}}}.dump();
    GameEvent event;
    event.eventName = "GameStart";
    g_app.game_data = json{{"gameId", 21}, {"platformId", "BR1"}};
    g_app.in_game_pipeline = true;
    auto const first_game = make_live_event_callback(true);
    auto returned = std::async(std::launch::async, [&] { first_game(event); });
    ASSERT_EQ(returned.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_TRUE(run_until([this] { return launches(engine_dir) == 1; }, std::chrono::seconds(20)));

    // The game ends while the engine is still coming up; the next one begins.
    g_app.in_game_pipeline = false;
    finish_recording_async(g_app.game_data, "EndOfGame", false);
    // An update waits for the start: applying it stops the engine on the UI thread.
    EXPECT_TRUE(update_gate_busy());
    g_app.game_data = json{{"gameId", 22}, {"platformId", "BR1"}};
    g_app.in_game_pipeline = true;
    auto const second_game = make_live_event_callback(true);
    second_game(event);
    EXPECT_FALSE(recording_started);  // its next event tries again
    EXPECT_EQ(launches(engine_dir), 1);

    // The first start completes and is finished as its own game's.
    std::ofstream(engine_dir / "go") << "";
    ASSERT_TRUE(run_until([this] { return logged("[Yonu] Gravacao iniciada depois do fim do jogo: "); },
                          std::chrono::seconds(20)));
    std::string const video = recorder->output_path();
    ASSERT_TRUE(run_until([this] { return finished() && shell_tasks_running() == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(json::parse(std::ifstream(recording_store_detail::sidecar_path_for(video)))["gameId"], 21);
    g_app.in_game_pipeline = false;
    EXPECT_FALSE(update_gate_busy());
}

TEST_F(PipelineTest, AStartWaitingForTheEngineGivesUpWhenStartsAreCancelled) {
    std::ofstream(engine_dir / "scenario.json", std::ios::trunc)
        << json{{"startup", {{{"wait_file", "go"}}, {{"line", {{"type", "ready"}, {"initialized", true}}}}}}}.dump();
    GameEvent event;
    event.eventName = "GameStart";
    g_app.in_game_pipeline = true;
    make_live_event_callback(true)(event);
    ASSERT_TRUE(run_until([this] { return launches(engine_dir) == 1; }, std::chrono::seconds(20)));
    recorder->cancel_starts();
    EXPECT_TRUE(wait_shell_tasks(std::chrono::seconds(5)));
    EXPECT_FALSE(recorder->recording);
    EXPECT_TRUE(logged("[Yonu] Failed to start recording: start_failed"));
    std::ofstream(engine_dir / "go") << "";
}

TEST_F(PipelineTest, ChallengeToastOnlyForAnActiveOrCompletedWellTypedChallenge) {
    std::string const base = platform::web_origin() + "/toast/challenge?source=desktop";
    EXPECT_EQ(challenge_toast_url({{"status", "ACTIVE"}}),
              base + "&wins=0&need=5&days=0&needDays=3&clip=0&needClip=1&completed=0&counted=0&reward=500");
    EXPECT_EQ(challenge_toast_url({{"status", "COMPLETED"},
                                   {"wins", 5},
                                   {"needWins", 5},
                                   {"winDays", 3},
                                   {"needDays", 3},
                                   {"clipShared", true},
                                   {"needClip", false},
                                   {"completed", true},
                                   {"counted", true},
                                   {"inviteeRewardCents", 1000}}),
              base + "&wins=5&need=5&days=3&needDays=3&clip=1&needClip=0&completed=1&counted=1&reward=1000");
    for (json const& bad :
         {json(), json::array({1}), json("ACTIVE"), json{{"wins", 1}}, json{{"status", "EXPIRED"}}, json{{"status", 1}},
          json{{"status", "ACTIVE"}, {"wins", "3"}}, json{{"status", "ACTIVE"}, {"needClip", 1}}})
        EXPECT_EQ(challenge_toast_url(bad), std::nullopt) << bad.dump();

    std::vector<std::string> shown;
    set_challenge_toast_shower([&](std::string const& url) { shown.push_back(url); });
    EXPECT_NO_THROW(on_coaching_challenge(json{{"status", "ACTIVE"}, {"wins", json::object()}}));
    EXPECT_NO_THROW(on_coaching_challenge(json(42)));
    on_coaching_challenge(json{{"status", "ACTIVE"}});
    drain_now();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], base + "&wins=0&need=5&days=0&needDays=3&clip=0&needClip=1&completed=0&counted=0&reward=500");
}

TEST_F(PipelineTest, VoiceJobPlaysTheCachedSegmentsElseTheWholeFile) {
    CoachingInsight insight;
    insight.id = "i1";
    insight.priority = 80;
    insight.expiresAtMs = 123;
    insight.audioPath = "/cache/whole.mp3";
    insight.segments = {{"a", "/cache/a.mp3", 100}, {"b", "", 100}, {"c", "/cache/c.mp3", 100}};
    AudioJob job = voice_job_for(insight, {});
    EXPECT_EQ(job.id, "i1");
    EXPECT_EQ(job.priority, 80);
    EXPECT_EQ(job.expiresAtMs, 123);
    EXPECT_EQ(job.paths, (std::vector<std::string>{"/cache/a.mp3", "/cache/c.mp3"}));
    EXPECT_EQ(job.path, "/cache/a.mp3");
    // Without a coaching service any more the job may still play.
    EXPECT_TRUE(job.stillValid());
    job.onPlayed();

    insight.segments = {{"a", "", 100}};
    EXPECT_EQ(voice_job_for(insight, {}).paths, (std::vector<std::string>{"/cache/whole.mp3"}));
    insight.audioPath.clear();
    EXPECT_TRUE(voice_job_for(insight, {}).paths.empty());
    EXPECT_TRUE(voice_job_for(insight, {}).path.empty());
}

TEST_F(PipelineTest, ChartAndInsightsReachTheOverlayWithoutAMainClient) {
    g_app.client.reset();
    on_coaching_chart(json{{"lane", {1, 2}}});
    CoachingInsight insight;
    insight.id = "x";
    insight.text = "Olha o mapa";
    on_coaching_insights({insight});
    on_coaching_build(json{{"items", json::array()}});
    drain_now();
    auto sent = sinks.take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].channel, "overlay");
    EXPECT_EQ(sent[0].event, "coachingAdvantageChart");
    EXPECT_EQ(sent[0].payload, R"({"lane":[1,2]})");
    EXPECT_EQ(sent[1].channel, "overlay");
    EXPECT_EQ(sent[1].event, "coachingInsights");
    EXPECT_EQ(sent[1].json()["insights"][0]["text"], "Olha o mapa");
    EXPECT_FALSE(sent[1].json()["insights"][0].contains("audio"));
    EXPECT_EQ(sent[2].event, "buildSuggestion");

    // With the main client the main page hears first.
    g_app.client = std::make_shared<YonuClient>([] {});
    on_coaching_chart(json::object());
    drain_now();
    sent = sinks.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel, "main");
    EXPECT_EQ(sent[1].channel, "overlay");
}

TEST_F(PipelineTest, OverlaySwitchedOffShowsNothingAndStartsNoVoiceMonitor) {
    g_app.config = std::make_shared<ConfigManager>();
    g_app.config->assistant.overlayEnabled = false;
    g_app.audio_activity.reset();
    show_game_overlay();
    EXPECT_TRUE(logged("[Overlay] desligado no Assistente — skip"));
    EXPECT_EQ(g_app.audio_activity, nullptr);
    EXPECT_TRUE(sinks.take().empty());
}

TEST_F(PipelineTest, VoiceActivityReachesTheOverlayWithTheSwitchesOfItsStart) {
    make_voice_activity_callback(true, false)(false, true);
    drain_now();
    auto sent = sinks.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, "overlay");
    EXPECT_EQ(sent[0].event, "audioActivity");
    EXPECT_EQ(sent[0].payload, R"({"allies":true,"me":false,"micOn":true,"voiceOn":false})");
    EXPECT_TRUE(logged(R"([AudioActivity] {"allies":true,"me":false,"micOn":true,"voiceOn":false})"));
}

TEST_F(PipelineTest, OverlayUrlCarriesTheHudScaleWithADotUnderAnyLocale) {
    std::string const base = platform::web_origin() + "/overlay?source=desktop&pos=";
    EXPECT_EQ(overlay_url("top-left", false, -1), base + "top-left");
    std::string const old = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "pt_BR.UTF-8"), nullptr);
    EXPECT_EQ(overlay_url("top-right", true, 0.75), base + "top-right&hud=0.750");
    std::setlocale(LC_NUMERIC, old.c_str());
}

}  // namespace
}  // namespace yonu::testing
