#include "recorder/recorder_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recorder/fake_obs.h"

namespace yonu::rec {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeHost;
using testing::FakeObject;
using testing::FakeObs;
using ::testing::HasSubstr;
using ::testing::Not;

class RecorderEngineTest : public ::testing::Test {
protected:
    RecorderEngineTest() : out_([this](const std::string& line) { lines_.push_back(line); }) {
        log_.set_stderr(false);
        log_.set_tap([this](const std::string& m) { log_lines_.push_back(m); });
        options_.adapter = 1;
        options_.exe_dir = "/opt/yonu";
        options_.data_path = "/opt/yonu";
        options_.modules = ModulePaths{"/opt/yonu/data/libobs/", "/opt/yonu/obs-plugins/64bit", "/x/%module%"};
        options_.graphics_module = "libobs-opengl";
    }

    RecorderEngine& engine() {
        if (!engine_) engine_ = std::make_unique<RecorderEngine>(obs_, host_, log_, out_, options_);
        return *engine_;
    }
    void start_up() {
        engine().start_up();
        lines_.clear();
        obs_.calls.clear();
    }
    json send(const std::string& line) {
        const std::size_t before = lines_.size();
        engine().handle_line(line);
        EXPECT_EQ(lines_.size(), before + 1) << line;
        return lines_.size() > before ? json::parse(lines_.back()) : json();
    }
    bool logged(const std::string& text) const {
        for (const auto& l : log_lines_) {
            if (l == text) return true;
        }
        return false;
    }
    std::string error_of(const std::string& line) {
        json reply = send(line);
        EXPECT_EQ(reply.value("type", ""), "error") << line;
        return reply.value("message", "");
    }

    FakeObs obs_;
    FakeHost host_;
    EngineLog log_;
    std::vector<std::string> lines_;
    std::vector<std::string> log_lines_;
    ProtocolOut out_;
    EngineOptions options_;
    std::unique_ptr<RecorderEngine> engine_;
};

TEST_F(RecorderEngineTest, StartUpBringsLibobsUpAndSaysReady) {
    obs_.registered_video_encoders = {"obs_x264", "jim_nvenc"};
    engine().start_up();
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0],
              "{\"encoders\":{\"amf\":false,\"nvenc\":true,\"nvenc_jim\":true,\"nvenc_tex\":false,\"qsv\":false,"
              "\"x264\":true},\"initialized\":true,\"type\":\"ready\"}\n");
    EXPECT_THAT(obs_.calls,
                ElementsAre("startup en-US", "add_data_path /opt/yonu/data/libobs/",
                            "reset_video base=1920x1080 output=1920x1080 fps=30/1 adapter=1 module=libobs-opengl",
                            "reset_audio 44100", "load_modules /opt/yonu/obs-plugins/64bit"));
    EXPECT_TRUE(logged("Entering command loop"));
    EXPECT_TRUE(logged("Encoders: nvenc_tex=0 nvenc_jim=1 amf=0 qsv=0 x264=1"));
}

TEST_F(RecorderEngineTest, FailedStartUpReportsAndStillServes) {
    for (int variant = 0; variant < 2; ++variant) {
        FakeObs obs;
        obs.startup_ok = variant != 0;
        obs.reset_video_result = variant == 0 ? 0 : -2;
        obs.registered_video_encoders = {"jim_nvenc"};
        lines_.clear();
        RecorderEngine engine(obs, host_, log_, out_, options_);
        engine.start_up();
        ASSERT_EQ(lines_.size(), 2u);
        EXPECT_EQ(lines_[0], "{\"message\":\"OBS initialization failed\",\"type\":\"error\"}\n");
        EXPECT_EQ(lines_[1],
                  "{\"encoders\":{\"amf\":false,\"nvenc\":false,\"nvenc_jim\":false,\"nvenc_tex\":false,\"qsv\":false,"
                  "\"x264\":true},\"initialized\":false,\"type\":\"ready\"}\n");
        if (variant == 1) {
            EXPECT_EQ(obs.calls.back(), "shutdown");
        }
        engine.handle_line(R"({"cmd":"start","output_path":"/r/a.mp4"})");
        EXPECT_THAT(lines_.back(), HasSubstr("OBS not initialized"));
        engine.handle_line(R"({"cmd":"stream_start","whip_url":"https://h/w","bearer":"b"})");
        EXPECT_THAT(lines_.back(), HasSubstr("OBS not initialized"));
        engine.handle_line(R"({"cmd":"probe_encoders"})");
        EXPECT_THAT(lines_.back(), HasSubstr("\"nvenc_jim\":false"));
        engine.handle_line(R"({"cmd":"stream_stop"})");
        EXPECT_EQ(lines_.back(), "{\"type\":\"stream_stopped\"}\n");
        engine.handle_line(R"({"cmd":"stream_status"})");
        EXPECT_EQ(json::parse(lines_.back())["ativo"], false);
        EXPECT_FALSE(engine.handle_line(R"({"cmd":"quit"})"));
        EXPECT_EQ(lines_.back(), "{\"type\":\"quitting\"}\n");
        engine.shut_down();
    }
}

TEST_F(RecorderEngineTest, ProtocolErrors) {
    start_up();
    EXPECT_TRUE(engine().handle_line("\r"));
    EXPECT_TRUE(engine().handle_line(""));
    EXPECT_TRUE(lines_.empty());
    EXPECT_EQ(error_of("[1,2]"), "Missing or invalid 'cmd' field");
    EXPECT_EQ(error_of(R"({"cmd":5})"), "Missing or invalid 'cmd' field");
    EXPECT_EQ(error_of(R"({"x":"start"})"), "Missing or invalid 'cmd' field");
    EXPECT_EQ(error_of(R"({"cmd":"x"})"), "Unknown command: x");
    EXPECT_THAT(error_of("not json"), HasSubstr("Invalid JSON: "));
    EXPECT_THAT(error_of(R"({"cmd":"status","n":1e999})"), HasSubstr("Invalid JSON: "));
    EXPECT_THAT(error_of(R"({"cmd":"status"} // c)"), HasSubstr("Invalid JSON: "));
    EXPECT_THAT(error_of(R"({"cmd":"start","output_path":5})"),
                ::testing::StartsWith("Exception: [json.exception.type_error.302] type must be string, but is number"));
    EXPECT_EQ(error_of(R"({"cmd":"start","output_path":""})"), "output_path is required");
    EXPECT_EQ(error_of(R"({"cmd":"start"})"), "output_path is required");
    EXPECT_EQ(error_of(R"({"cmd":"stop"})"), "Not recording");
    EXPECT_EQ(send("{\"cmd\":\"status\"}\r").dump(),
              R"({"initialized":true,"recording":false,"streaming":false,"type":"status"})");
}

TEST_F(RecorderEngineTest, ConfigureAppliesInOrderAndStopsAtAWrongType) {
    start_up();
    json reply = send(R"({"cmd":"configure","encoder":"amf","resolution":"720p","bitrate_kbps":3000.9,"fps":true,
                        "watermark_enabled":false,"output_dir":"ignored"})");
    EXPECT_EQ(
        reply.dump(),
        R"({"bitrate_kbps":3000,"encoder":"amf","fps":1,"resolution":"720p","type":"configured","watermark_enabled":false})");
    EXPECT_THAT(error_of(R"({"cmd":"configure","encoder":"qsv","bitrate_kbps":"9000","fps":60})"),
                HasSubstr("type must be number, but is string"));
    EXPECT_EQ(engine().state().settings.encoder, "qsv");
    EXPECT_EQ(engine().state().settings.bitrate_kbps, 3000);
    EXPECT_EQ(engine().state().settings.fps, 1);

    send(R"({"cmd":"configure","voice_process":"RiotA.exe","mic_device_id":"hw:1"})");
    send(R"({"cmd":"configure","voice_process":"","mic_device_id":7})");
    EXPECT_EQ(engine().state().settings.voice_process, "RiotA.exe");
    EXPECT_EQ(engine().state().settings.mic_device_id, "hw:1");
    send(R"({"cmd":"configure","mic_device_id":""})");
    EXPECT_EQ(engine().state().settings.mic_device_id, "");
    EXPECT_TRUE(
        logged("Configured: encoder=qsv resolution=720p bitrate=3000 fps=1 wm=0 mic=0 discord=0 coach=0 multitrack=0"));
}

TEST_F(RecorderEngineTest, RecordingPipelineWithDefaults) {
    start_up();
    host_.existing_paths = {"/opt/yonu/yonu-watermark.png"};
    send(R"({"cmd":"configure","watermark_path":"/opt/yonu/yonu-watermark.png"})");
    obs_.missing_types = {"wasapi_process_output_capture"};
    obs_.calls.clear();
    json reply = send(R"({"cmd":"start","output_path":"/rec/yonu_20250101_120000.mp4"})");
    EXPECT_EQ(
        reply.dump(),
        R"({"audio_tracks":[0],"output_path":"/rec/yonu_20250101_120000.mp4","start_ms":1700000000123,"type":"started"})");
    EXPECT_THAT(host_.created_dirs, ElementsAre("/rec"));
    const auto& c = obs_.calls;
    EXPECT_EQ(
        c[0],
        "create_source window_capture yonu_window_capture_1 "
        R"({"client_area":true,"cursor":true,"method":2,"priority":0,"window":"League of Legends (TM) Client:RiotWindowClass:League of Legends.exe"})");
    EXPECT_EQ(c[1], "create_scene yonu_scene_1");
    EXPECT_EQ(c[2], "set_output_source 0 yonu_scene_1/source");
    EXPECT_THAT(c, Contains("create_source wasapi_output_capture yonu_desktop_audio_1 {}"));
    EXPECT_THAT(c, Contains("set_output_source 1 yonu_desktop_audio_1"));
    EXPECT_TRUE(logged("Audio: process capture unavailable, falling back to desktop mix."));
    // No game window: 1920x1080 everywhere, automatic bitrate from the base size.
    EXPECT_TRUE(logged("Video config: base=1920x1080 output=1920x1080 fps=30"));
    EXPECT_EQ(obs_.video.base_width, 1920u);
    EXPECT_EQ(obs_.video.output_height, 1080u);
    EXPECT_THAT(c, Contains("item_set_bounds item:yonu_window_capture_1 1920x1080"));
    EXPECT_THAT(c, Contains("item_set_bounds_type item:yonu_window_capture_1 2"));
    EXPECT_THAT(c, Contains("item_set_alignment item:yonu_window_capture_1 5"));
    EXPECT_THAT(
        c,
        Contains(
            R"(create_source image_source yonu_watermark_1 {"file":"/opt/yonu/yonu-watermark.png","unload":false})"));
    EXPECT_THAT(c, Contains(R"(create_source color_filter_v2 yonu_wm_opacity_1 {"opacity":40.0})"));
    EXPECT_THAT(c, Contains("filter_add yonu_watermark_1 yonu_wm_opacity_1"));
    EXPECT_THAT(c, Contains("item_set_scale item:yonu_watermark_1 0.207692,0.207692"));
    EXPECT_THAT(c, Contains("item_set_pos item:yonu_watermark_1 32,991.092"));
    EXPECT_TRUE(logged("Watermark: scale=0.208 pos=(32,991) size=173x57"));
    EXPECT_THAT(c, Contains("create_video_encoder obs_x264 yonu_video_encoder_1 "
                            R"({"bitrate":6220,"preset":"ultrafast","profile":"high","rate_control":"CBR"})"));
    EXPECT_THAT(c, Contains(R"(create_audio_encoder ffmpeg_aac Mix mix=0 {"bitrate":128})"));
    EXPECT_EQ(obs_.calls_starting("create_audio_encoder").size(), 1u);
    EXPECT_THAT(
        c,
        Contains(
            "create_output ffmpeg_muxer yonu_file_output_1 "
            R"({"muxer_settings":"movflags=frag_keyframe+empty_moov+default_base_moof","path":"/rec/yonu_20250101_120000.mp4"})"));
    EXPECT_THAT(c, Contains("output_set_audio_encoder yonu_file_output_1 Mix 0"));
    EXPECT_EQ(c.back(), "output_start yonu_file_output_1");
    EXPECT_TRUE(obs_.calls_starting("set_audio_mixers").empty());
    EXPECT_THAT(obs_.calls_starting("volmeter_attach"), ElementsAre(HasSubstr("yonu_desktop_audio_1")));

    EXPECT_EQ(error_of(R"({"cmd":"start","output_path":"/rec/b.mp4"})"), "Already recording");
    EXPECT_EQ(error_of(R"({"cmd":"stream_start","whip_url":"https://h/w","bearer":"b"})"),
              "Gravando: a transmissão não roda junto com a gravação");
    EXPECT_EQ(
        send(R"({"cmd":"status"})").dump(),
        R"({"initialized":true,"output_path":"/rec/yonu_20250101_120000.mp4","recording":true,"streaming":false,"type":"status"})");

    // The peaks the meter saw show up in the summary at "stop".
    ASSERT_EQ(obs_.callbacks.size(), 1u);
    const float peaks[8] = {-30.0f, -12.34f, -200, -200, -200, -200, -200, -200};
    obs_.callbacks[0].first(obs_.callbacks[0].second, peaks, peaks, peaks);
    obs_.calls.clear();
    EXPECT_EQ(send(R"({"cmd":"stop"})").dump(), R"({"output_path":"/rec/yonu_20250101_120000.mp4","type":"stopped"})");
    EXPECT_TRUE(logged("Áudio capturado: jogo=-12.3 dB"));
    EXPECT_THAT(obs_.calls,
                ElementsAre(HasSubstr("volmeter_remove_callback meter"), HasSubstr("volmeter_detach meter"),
                            HasSubstr("volmeter_destroy meter"), "output_stop yonu_file_output_1",
                            "release_output yonu_file_output_1", "release_encoder yonu_video_encoder_1",
                            "release_encoder Mix", "set_output_source 1 null", "remove_source yonu_desktop_audio_1",
                            "release_source yonu_desktop_audio_1", "set_output_source 0 null",
                            "remove_source yonu_scene_1/source", "release_scene yonu_scene_1",
                            "remove_source yonu_watermark_1", "release_source yonu_watermark_1",
                            "remove_source yonu_window_capture_1", "release_source yonu_window_capture_1"));
    EXPECT_EQ(error_of(R"({"cmd":"stop"})"), "Not recording");
}

TEST_F(RecorderEngineTest, MultitrackFillsSlotsInOrder) {
    start_up();
    host_.set_window(0, 0, 2560, 1440);
    send(
        R"({"cmd":"configure","multitrack_audio":true,"capture_discord":true,"capture_coach":true,"resolution":"1080p","bitrate_kbps":20000})");
    obs_.calls.clear();
    // The reply names the tracks the file holds, by slot, in the file's order.
    EXPECT_EQ(send(R"({"cmd":"start","output_path":"/rec/a.mp4"})").value("audio_tracks", json()), json({0, 1, 3, 4}));
    EXPECT_THAT(obs_.calls_starting("set_audio_mixers"),
                ElementsAre("set_audio_mixers yonu_game_audio_1 3", "set_audio_mixers yonu_discord_audio_1 9",
                            "set_audio_mixers yonu_coach_audio_1 17"));
    EXPECT_THAT(obs_.calls_starting("output_set_audio_encoder"),
                ElementsAre("output_set_audio_encoder yonu_file_output_1 Mix 0",
                            "output_set_audio_encoder yonu_file_output_1 Jogo 1",
                            "output_set_audio_encoder yonu_file_output_1 Voz de aliados 3",
                            "output_set_audio_encoder yonu_file_output_1 Coach Yonu 4"));
    EXPECT_THAT(obs_.calls, Contains("set_output_source 3 yonu_discord_audio_1"));
    EXPECT_THAT(obs_.calls, Contains("set_output_source 4 yonu_coach_audio_1"));
    EXPECT_THAT(
        obs_.calls,
        Contains(
            R"(create_source wasapi_process_output_capture yonu_coach_audio_1 {"priority":2,"window":"::yonu.exe"})"));
    EXPECT_TRUE(logged("Video config: base=2560x1440 output=1920x1080 fps=30"));
    EXPECT_EQ(obs_.video.base_width, 2560u);
    EXPECT_EQ(obs_.video.output_width, 1920u);
    EXPECT_THAT(obs_.calls_starting("create_video_encoder"), ElementsAre(HasSubstr("\"bitrate\":8000")));
    EXPECT_THAT(obs_.calls_starting("volmeter_attach"),
                ElementsAre(HasSubstr("yonu_game_audio_1"), HasSubstr("yonu_discord_audio_1"),
                            HasSubstr("yonu_coach_audio_1")));

    // Sources that cannot be made (no process capture, no microphone) leave
    // no track, and the reply names none for them.
    send(R"({"cmd":"stop"})");
    obs_.missing_types = {"wasapi_process_output_capture", "wasapi_input_capture"};
    send(R"({"cmd":"configure","capture_mic":true})");
    EXPECT_EQ(send(R"({"cmd":"start","output_path":"/rec/b.mp4"})").value("audio_tracks", json()), json({0, 1}));
}

TEST_F(RecorderEngineTest, VoiceTargetsFillTheAlliesSlotWithoutChatProgram) {
    start_up();
    host_.processes = {{10, 1, "LeagueClient.exe"},
                       {20, 10, "League of Legends.exe"},
                       {30, 1, "RiotVoice.exe"},
                       {40, 1, "VivoxA.exe"}};
    host_.sessions.sessions = {{20, SessionState::active},  {10, SessionState::active}, {30, SessionState::inactive},
                               {40, SessionState::expired}, {10, SessionState::active}, {999, SessionState::active}};
    send(R"({"cmd":"configure","multitrack_audio":true,"capture_voice":true,"capture_mic":true})");
    obs_.calls.clear();
    send(R"({"cmd":"start","output_path":"rec.mp4"})");
    EXPECT_TRUE(host_.created_dirs.empty());
    EXPECT_TRUE(
        logged("Sessões de áudio: League of Legends.exe(tocando) · LeagueClient.exe(tocando) · "
               "RiotVoice.exe(parado) · VivoxA.exe(expirado) · LeagueClient.exe(tocando)"));
    EXPECT_TRUE(logged("Voz: LeagueClient.exe descartado (a árvore dele contém o jogo)"));
    EXPECT_TRUE(logged("Voz: alvos descobertos pelas sessões de áudio (RiotVoice.exe, VivoxA.exe)"));
    EXPECT_THAT(obs_.calls, Contains(R"(create_source wasapi_input_capture yonu_mic_1 {"device_id":"default"})"));
    EXPECT_THAT(
        obs_.calls,
        Contains(
            R"(create_source wasapi_process_output_capture yonu_voice_audio_1_5 {"priority":2,"window":"::RiotVoice.exe"})"));
    EXPECT_THAT(obs_.calls, Contains("set_output_source 5 yonu_voice_audio_1_5"));
    EXPECT_THAT(obs_.calls, Contains("set_output_source 6 yonu_voice_audio_1_6"));
    EXPECT_THAT(
        obs_.calls_starting("output_set_audio_encoder"),
        ElementsAre(HasSubstr("Mix 0"), HasSubstr("Jogo 1"), HasSubstr("Microfone 2"), HasSubstr("Voz de aliados 3")));
    EXPECT_EQ(engine().state().voice_targets, (std::vector<std::string>{"RiotVoice.exe", "VivoxA.exe"}));
    obs_.calls.clear();
    send(R"({"cmd":"stop"})");
    EXPECT_THAT(obs_.calls, Contains("set_output_source 6 null"));
    EXPECT_TRUE(engine().state().voice_sources.empty());
}

TEST_F(RecorderEngineTest, VoiceFallsBackToTheClientAndSkipsFailedTargets) {
    start_up();
    host_.sessions.failure = "Audio: sem dispositivo de saída padrão";
    send(R"({"cmd":"configure","capture_voice":true})");
    send(R"({"cmd":"start","output_path":"/r/a.mp4"})");
    EXPECT_TRUE(logged("Audio: sem dispositivo de saída padrão"));
    EXPECT_TRUE(logged("Voz: nenhum processo da Riot com sessão de áudio; caindo no padrão"));
    EXPECT_EQ(engine().state().voice_targets, (std::vector<std::string>{"LeagueClient.exe"}));
    send(R"({"cmd":"stop"})");

    obs_.missing_types = {"wasapi_process_output_capture"};
    send(R"({"cmd":"configure","voice_process":"A.exe, B.exe"})");
    send(R"({"cmd":"start","output_path":"/r/b.mp4"})");
    EXPECT_TRUE(logged("Voz: alvo vindo do config (A.exe, B.exe)"));
    EXPECT_TRUE(logged("WARNING: LoL voice audio source not created"));
    EXPECT_TRUE(engine().state().voice_sources.empty());
    // A failed target takes no channel: the second is tried on channel 5 too.
    EXPECT_THAT(obs_.calls_starting("create_source wasapi_process_output_capture yonu_voice_audio_2"),
                ElementsAre(HasSubstr("yonu_voice_audio_2_5"), HasSubstr("yonu_voice_audio_2_5")));
}

TEST_F(RecorderEngineTest, FailedStartLeavesNothingBehind) {
    start_up();
    obs_.output_start_ok = false;
    obs_.last_error = "disk full";
    EXPECT_EQ(error_of(R"({"cmd":"start","output_path":"/r/a.mp4"})"), "Failed to start OBS recording");
    EXPECT_TRUE(logged("obs_output_start() failed: disk full"));
    std::set<std::string> created, released;
    for (const auto& c : obs_.calls) {
        auto second_word = [&c](std::size_t skip) {
            std::istringstream in(c);
            std::string w;
            for (std::size_t i = 0; i <= skip; ++i) in >> w;
            return w;
        };
        if (c.rfind("create_source", 0) == 0) created.insert(second_word(2));
        if (c.rfind("release_source", 0) == 0) released.insert(second_word(1));
    }
    EXPECT_EQ(created, released);
    EXPECT_FALSE(engine().state().recording);
    EXPECT_EQ(engine().state().capture, nullptr);

    obs_.output_start_ok = true;
    obs_.calls.clear();
    send(R"({"cmd":"start","output_path":"/r/a.mp4"})");
    EXPECT_THAT(obs_.calls.front(), HasSubstr("yonu_window_capture_2"));

    // Missing capture type and an encoder that needs the fallback.
    RecorderEngineTest::TearDown();
}

TEST_F(RecorderEngineTest, EncoderAndSceneFallbacks) {
    obs_.registered_video_encoders = {"obs_nvenc_h264_tex"};
    start_up();
    obs_.missing_types = {"obs_nvenc_h264_tex", "color_filter_v2", "color_filter"};
    obs_.scene_fails = false;
    host_.existing_paths = {"/w.png"};
    send(R"({"cmd":"configure","watermark_path":"/w.png"})");
    send(R"({"cmd":"start","output_path":"/r/a.mp4"})");
    EXPECT_TRUE(logged("Encoder 'obs_nvenc_h264_tex' creation failed, falling back to obs_x264"));
    EXPECT_TRUE(logged("Watermark: opacity filter unavailable; using PNG native alpha"));
    EXPECT_THAT(
        obs_.calls_starting("create_video_encoder"),
        ElementsAre(HasSubstr("obs_nvenc_h264_tex yonu_video_encoder_1 {\"bitrate\":6220,\"lookahead\":true,"
                              "\"multipass\":\"qres\",\"preset\":\"p5\",\"profile\":\"high\",\"psycho_aq\":true,"
                              "\"rate_control\":\"CBR\",\"tune\":\"hq\"}"),
                    HasSubstr("obs_x264 yonu_video_encoder_1")));
    send(R"({"cmd":"stop"})");

    FakeObs obs;
    obs.scene_fails = true;
    obs.missing_types = {"obs_x264"};
    RecorderEngine engine(obs, host_, log_, out_, options_);
    engine.start_up();
    engine.handle_line(R"({"cmd":"start","output_path":"/r/b.mp4"})");
    EXPECT_EQ(json::parse(lines_.back())["message"], "Failed to start OBS recording");
    EXPECT_TRUE(logged("Failed to create scene — falling back to direct output source"));
    EXPECT_TRUE(logged("Watermark skipped: no scene"));
    EXPECT_TRUE(logged("Failed to create any video encoder"));
    EXPECT_THAT(obs.calls, Contains("set_output_source 0 yonu_window_capture_1"));
    EXPECT_EQ(obs.calls_starting("release_source yonu_window_capture_1").size(), 1u);

    obs.missing_types = {"window_capture"};
    engine.handle_line(R"({"cmd":"start","output_path":"/r/b.mp4"})");
    EXPECT_EQ(json::parse(lines_.back())["message"], "Failed to start OBS recording");
    EXPECT_TRUE(logged("Failed to create window_capture source"));
    engine.shut_down();
}

TEST_F(RecorderEngineTest, OutputStopEvents) {
    start_up();
    send(R"({"cmd":"start","output_path":"/r/a.mp4"})");
    FakeObject* output = obs_.find("yonu_file_output_1");
    ASSERT_NE(output, nullptr);
    output->on_stop(0);
    EXPECT_EQ(lines_.size(), 1u);
    obs_.last_error = "";
    output->on_stop(-4);
    EXPECT_EQ(lines_.back(), "{\"code\":-4,\"message\":\"\",\"type\":\"muxer_error\"}\n");
    EXPECT_TRUE(logged("Muxer stopped abnormally: code=-4 error=(none)"));
    EXPECT_TRUE(engine().state().recording);
}

// An output still active 5 s after the stop (its encoder behind the clock)
// is stopped for good, and released only once it is no longer active:
// libobs' release of an active output would wait for it forever.
TEST_F(RecorderEngineTest, StopWaitsAtMostFiveSecondsForTheOutputThenForcesIt) {
    start_up();
    obs_.output_stops = false;
    send(R"({"cmd":"start","output_path":"/r/a.mp4"})");
    // The start waited up to 2 s, in 50 ms steps, for the silent fake audio.
    EXPECT_EQ(host_.sleeps, 40);
    EXPECT_EQ(send(R"({"cmd":"stop"})").dump(), R"({"output_path":"/r/a.mp4","type":"stopped"})");
    EXPECT_EQ(host_.sleeps, 40 + 50);
    EXPECT_LT(obs_.index_of("output_stop yonu_file_output_1"), obs_.index_of("output_force_stop yonu_file_output_1"));
    EXPECT_LT(obs_.index_of("output_force_stop yonu_file_output_1"),
              obs_.index_of("release_output yonu_file_output_1"));
    EXPECT_EQ(obs_.released_while_active, 0);
    EXPECT_TRUE(logged("Output still active 5 s after the stop; forcing it to stop"));
    EXPECT_TRUE(logged("Output stopped after being forced"));
    engine().shut_down();
    EXPECT_EQ(obs_.calls.back(), "shutdown");
    EXPECT_FALSE(engine().output_left_running());
}

// One that not even the force stop ends is never released (nor is libobs
// shut down under it): the stop answers, bounded, with an error, and the
// engine can still record.
TEST_F(RecorderEngineTest, AnOutputThatNeverStopsIsLeftRunningAndTheStopStillAnswers) {
    host_.set_window(0, 0, 1920, 1080);
    start_up();
    send(R"({"cmd":"configure","watermark_enabled":false})");
    obs_.output_stops = false;
    obs_.output_force_stops = false;
    send(R"({"cmd":"start","output_path":"/r/a.mp4"})");
    EXPECT_EQ(
        send(R"({"cmd":"stop"})").dump(),
        R"({"message":"Recording output did not stop; its file is finished when the engine exits","output_left_running":true,"type":"error"})");
    // 5 s for the stop, then 30 s more for the forced one.
    EXPECT_EQ(host_.sleeps, 40 + 50 + 300);
    EXPECT_THAT(obs_.calls, Not(Contains("release_output yonu_file_output_1")));
    EXPECT_EQ(obs_.released_while_active, 0);
    // What feeds it stays as it is; the sources go.
    EXPECT_THAT(obs_.calls, Contains("leave_game_video_running"));
    EXPECT_THAT(obs_.calls, Not(Contains("release_game_video")));
    EXPECT_THAT(obs_.calls, Not(Contains(HasSubstr("release_encoder"))));
    EXPECT_THAT(obs_.calls, Contains("release_source yonu_window_capture_1"));
    EXPECT_TRUE(logged("Output did not stop even when forced; it is left running until the engine exits"));
    EXPECT_FALSE(engine().state().recording);
    EXPECT_TRUE(engine().output_left_running());

    obs_.output_stops = true;
    EXPECT_EQ(send(R"({"cmd":"start","output_path":"/r/b.mp4"})").value("type", ""), "started");
    EXPECT_EQ(send(R"({"cmd":"stop"})").value("type", ""), "stopped");
    engine().shut_down();
    EXPECT_THAT(obs_.calls, Not(Contains("shutdown")));
    EXPECT_TRUE(logged("OBS not shut down: an output never stopped"));
}

// A game that plays nothing yet must not hold the start back: its capture
// knows that no stream of the game exists. A capture still connecting is
// waited for, bounded.
TEST_F(RecorderEngineTest, StartsAtOnceWhenTheCapturedProgramsPlayNothing) {
    start_up();
    send(R"({"cmd":"configure","capture_discord":true})");
    obs_.silent_sources = {"yonu_game_audio_1", "yonu_discord_audio_1"};
    EXPECT_EQ(send(R"({"cmd":"start","output_path":"/r/a.mp4"})").value("type", ""), "started");
    EXPECT_EQ(host_.sleeps, 0);
    send(R"({"cmd":"stop"})");

    host_.sleeps = 0;
    obs_.silent_sources = {"yonu_game_audio_2"};  // the chat program's capture is still pending
    EXPECT_EQ(send(R"({"cmd":"start","output_path":"/r/b.mp4"})").value("type", ""), "started");
    EXPECT_EQ(host_.sleeps, 40);
}

// The canvas is made for the game window at "configure", so the start that
// follows does not rebuild it; it does when the window changed size since.
TEST_F(RecorderEngineTest, ConfigurePreparesTheCanvasTheStartReuses) {
    start_up();
    host_.set_window(0, 0, 1280, 720);
    send(R"({"cmd":"configure","fps":60})");
    EXPECT_THAT(obs_.calls_starting("reset_video"),
                ElementsAre("reset_video base=1280x720 output=1280x720 fps=60/1 adapter=1 module=libobs-opengl"));
    obs_.calls.clear();
    send(R"({"cmd":"configure","fps":60})");
    send(R"({"cmd":"start","output_path":"/r/a.mp4"})");
    EXPECT_TRUE(obs_.calls_starting("reset_video").empty());
    EXPECT_TRUE(logged("Video config: base=1280x720 output=1280x720 fps=60"));
    // Settings sent during the recording leave the running canvas alone.
    send(R"({"cmd":"configure","fps":30})");
    EXPECT_TRUE(obs_.calls_starting("reset_video").empty());
    send(R"({"cmd":"stop"})");

    host_.set_window(0, 0, 1600, 900);
    send(R"({"cmd":"start","output_path":"/r/b.mp4"})");
    EXPECT_THAT(obs_.calls_starting("reset_video"),
                ElementsAre("reset_video base=1600x900 output=1600x900 fps=30/1 adapter=1 module=libobs-opengl"));
}

// Compositing costs a pass over every frame: the scene is drawn only when it
// adds something (the watermark) or the picture is scaled. A picture drawn
// as it is goes straight from the capture to the encoder, leaving the canvas
// empty; when the capture cannot go that way, the canvas shows it alone.
TEST_F(RecorderEngineTest, TheSceneIsDrawnOnlyWhenItAddsOrScales) {
    struct Case {
        const char* configure;
        bool watermark_file;
        bool direct;
        bool game_video_ok;
    };
    const Case cases[] = {
        {R"({"cmd":"configure","watermark_enabled":false})", true, true, true},
        {R"({"cmd":"configure","watermark_enabled":false})", true, true, false},
        {R"({"cmd":"configure","watermark_enabled":true,"watermark_path":"/w.png"})", false, true,
         true},  // missing file: nothing laid over
        {R"({"cmd":"configure","watermark_enabled":true,"watermark_path":"/w.png"})", true, false, true},
        {R"({"cmd":"configure","watermark_enabled":false,"resolution":"720p"})", true, false, true},
    };
    host_.set_window(0, 0, 1920, 1080);
    start_up();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.configure) + (c.game_video_ok ? "" : " (no straight capture)"));
        host_.existing_paths.clear();
        if (c.watermark_file) host_.existing_paths.insert("/w.png");
        obs_.game_video_ok = c.game_video_ok;
        send(c.configure);
        obs_.calls.clear();
        ASSERT_EQ(send(R"({"cmd":"start","output_path":"/r/a.mp4"})").value("type", ""), "started");
        const std::string n = std::to_string(engine().state().name_counter);
        const std::string capture = "yonu_window_capture_" + n;
        const std::string encoder = "yonu_video_encoder_" + n;
        const bool straight = c.direct && c.game_video_ok;
        EXPECT_EQ(obs_.calls_starting("encoder_use_game_video").size(), c.direct ? 1u : 0u);
        if (c.direct) {
            EXPECT_THAT(obs_.calls, Contains("encoder_use_game_video " + encoder + " " + capture + " 1920x1080@30"));
        }
        EXPECT_EQ(obs_.calls_starting("encoder_use_main_video").size(), straight ? 0u : 1u);
        const auto channel0 = obs_.calls_starting("set_output_source 0 ");
        ASSERT_FALSE(channel0.empty());
        const std::string shown = straight ? "null" : c.direct ? capture : "yonu_scene_" + n + "/source";
        EXPECT_EQ(channel0.back(), "set_output_source 0 " + shown);
        EXPECT_EQ(logged("Video: game picture unscaled, straight to the encoder"), straight);
        EXPECT_EQ(logged("Video: game picture unscaled, no compositing"), c.direct && !c.game_video_ok);
        log_lines_.clear();
        obs_.calls.clear();
        send(R"({"cmd":"stop"})");
        // The capture ends after the encoder that reads it, before its source goes.
        const auto at = [&](const std::string& call) {
            return std::find(obs_.calls.begin(), obs_.calls.end(), call) - obs_.calls.begin();
        };
        const auto released = at("release_game_video");
        EXPECT_EQ(released < static_cast<long>(obs_.calls.size()), straight);
        if (straight) {
            EXPECT_GT(released, at("release_encoder " + encoder));
            EXPECT_LT(released, at("release_source " + capture));
        }
        EXPECT_THAT(obs_.calls, Contains("release_source " + capture));
    }
}

TEST_F(RecorderEngineTest, StartsAtOnceWhenTheAudioIsAlreadyFlowing) {
    start_up();
    obs_.meters_hear = true;
    send(R"({"cmd":"configure","capture_mic":true})");
    send(R"({"cmd":"start","output_path":"/r/a.mp4"})");
    EXPECT_EQ(host_.sleeps, 0);
}

TEST_F(RecorderEngineTest, EndOfInputDuringRecordingFinishesTheFileSilently) {
    start_up();
    send(R"({"cmd":"start","output_path":"/r/a.mp4"})");
    lines_.clear();
    obs_.calls.clear();
    engine().shut_down();
    EXPECT_TRUE(lines_.empty());
    EXPECT_LT(obs_.index_of("output_stop yonu_file_output_1"), obs_.index_of("shutdown"));
    EXPECT_LT(obs_.index_of("release_source yonu_window_capture_1"), obs_.index_of("shutdown"));
    EXPECT_EQ(obs_.calls.back(), "shutdown");
    EXPECT_TRUE(logged("OBS shut down"));
}

TEST_F(RecorderEngineTest, StreamStartRules) {
    start_up();
    EXPECT_EQ(error_of(R"({"cmd":"stream_start","whip_url":"http://h.example/whip","bearer":"b"})"),
              "whip_url/bearer inválidos");
    EXPECT_EQ(error_of(R"({"cmd":"stream_start","whip_url":"https://h.example/whip","bearer":""})"),
              "whip_url/bearer inválidos");
    EXPECT_EQ(error_of(R"({"cmd":"stream_start","whip_url":"https:/","bearer":"b"})"), "whip_url/bearer inválidos");
    EXPECT_THAT(error_of(R"({"cmd":"stream_start","whip_url":7,"bearer":"b"})"), HasSubstr("Exception: "));
    EXPECT_TRUE(obs_.calls.empty());

    struct Case {
        const char* extra;
        int bitrate;
    };
    const Case cases[] = {{"", 4500}, {R"(,"bitrate_kbps":800)", 1500}, {R"(,"bitrate_kbps":9000)", 6000}};
    for (const auto& c : cases) {
        json reply =
            send(std::string(R"({"cmd":"stream_start","whip_url":"https://h.example/whip/streamkey9","bearer":"tok")") +
                 c.extra + "}");
        EXPECT_EQ(reply.dump(), "{\"bitrate_kbps\":" + std::to_string(c.bitrate) + ",\"type\":\"stream_started\"}");
    }
    // Each start replaced the running stream.
    EXPECT_EQ(obs_.calls_starting("release_output").size(), 2u);
    EXPECT_EQ(error_of(R"({"cmd":"start","output_path":"/r/a.mp4"})"),
              "Transmitindo: a gravação não roda junto com a transmissão");
    for (const auto& l : log_lines_) {
        EXPECT_EQ(l.find("tok"), std::string::npos) << l;
        EXPECT_EQ(l.find("streamkey9"), std::string::npos) << l;
    }
    EXPECT_TRUE(logged("Stream started -> https://h.example/***"));
}

TEST_F(RecorderEngineTest, StreamPipelineInGameMode) {
    start_up();
    host_.set_window(0, 0, 2560, 1440);
    send(R"({"cmd":"configure","resolution":"native"})");
    obs_.calls.clear();
    send(R"({"cmd":"stream_start","whip_url":"https://h.example/whip","bearer":"tok","captura":"outra"})");
    const auto& c = obs_.calls;
    EXPECT_THAT(c[0], HasSubstr("create_source window_capture yonu_window_capture_s1"));
    EXPECT_EQ(c[1], R"(update_source yonu_window_capture_s1 {"cursor":false})");
    EXPECT_THAT(c, Contains("create_scene yonu_stream_scene_s1"));
    EXPECT_THAT(c, Contains("reset_video base=2560x1440 output=1920x1080 fps=30/1 adapter=1 module=libobs-opengl"));
    EXPECT_THAT(
        c,
        Contains(
            R"(create_source game_capture yonu_game_hook_s1 {"allow_transparency":false,"anti_cheat_hook":true,"capture_cursor":false,"capture_mode":"window","priority":2,"window":"League of Legends (TM) Client:RiotWindowClass:League of Legends.exe"})"));
    EXPECT_THAT(c, Contains("item_set_bounds item:yonu_game_hook_s1 2560x1440"));
    EXPECT_THAT(
        c,
        Contains(
            R"(create_video_encoder obs_x264 yonu_stream_video_s1 {"bitrate":4500,"keyint_sec":1,"preset":"veryfast","profile":"high","rate_control":"CBR","repeat_headers":true,"tune":"zerolatency","x264opts":"bframes=0"})"));
    EXPECT_THAT(c, Contains(R"(create_audio_encoder ffmpeg_opus yonu_stream_audio_s1 mix=0 {"bitrate":128})"));
    EXPECT_THAT(
        c,
        Contains(
            R"(create_service whip_custom yonu_whip_service_s1 {"bearer_token":"tok","server":"https://h.example/whip"})"));
    EXPECT_THAT(c, Contains("create_output whip_output yonu_whip_output_s1 {}"));
    EXPECT_THAT(c, Contains("output_set_service yonu_whip_output_s1 yonu_whip_service_s1"));
    EXPECT_THAT(c, Contains("output_set_audio_encoder yonu_whip_output_s1 yonu_stream_audio_s1 0"));
    EXPECT_EQ(engine().state().settings.resolution, "native");

    obs_.stats = OutputStats{123456, 300, 2};
    obs_.skipped = 5;
    FakeObject* capture = obs_.find("yonu_window_capture_s1");
    capture->width = 2560;
    EXPECT_EQ(
        send(R"({"cmd":"stream_status"})").dump(),
        R"({"adaptador":1,"ativo":true,"atrasados":5,"bytes":123456,"hook":0,"janela":2560,"perdidos":2,"quadros":300,"type":"stream_status"})");
    send(R"({"cmd":"stream_status"})");
    int width_logs = 0;
    for (const auto& l : log_lines_) {
        if (l.rfind("Captura: ", 0) == 0) ++width_logs;
        EXPECT_EQ(l.find("Received: {\"cmd\":\"stream_status\"}"), std::string::npos);
    }
    EXPECT_EQ(width_logs, 1);
    EXPECT_TRUE(logged("Captura: jogo(hook)=0px tela/janela=2560px de largura"));

    // A stream still making its connection is active; one that is neither
    // connected nor connecting is not.
    FakeObject* output = obs_.find("yonu_whip_output_s1");
    for (auto [active, connecting, ativo] :
         {std::tuple{false, true, true}, {false, false, false}, {true, false, true}}) {
        output->active = active;
        output->connecting = connecting;
        EXPECT_EQ(send(R"({"cmd":"stream_status"})")["ativo"], ativo) << active << connecting;
    }
    obs_.last_error = "peer gone";
    output->on_stop(-2);
    EXPECT_EQ(lines_.back(), "{\"code\":-2,\"message\":\"peer gone\",\"type\":\"stream_error\"}\n");
    EXPECT_TRUE(engine().state().streaming);

    obs_.calls.clear();
    EXPECT_EQ(send(R"({"cmd":"stream_stop"})").dump(), R"({"type":"stream_stopped"})");
    EXPECT_THAT(obs_.calls, ElementsAre("output_stop yonu_whip_output_s1", "release_output yonu_whip_output_s1",
                                        "release_service yonu_whip_service_s1", "remove_source yonu_game_hook_s1",
                                        "release_source yonu_game_hook_s1", "release_encoder yonu_stream_video_s1",
                                        "release_encoder yonu_stream_audio_s1", "set_output_source 1 null",
                                        "remove_source yonu_game_audio_s1", "release_source yonu_game_audio_s1",
                                        "set_output_source 0 null", "remove_source yonu_stream_scene_s1/source",
                                        "release_scene yonu_stream_scene_s1", "remove_source yonu_window_capture_s1",
                                        "release_source yonu_window_capture_s1"));
    EXPECT_FALSE(engine().state().streaming);
    obs_.calls.clear();
    EXPECT_EQ(send(R"({"cmd":"stream_stop"})").dump(), R"({"type":"stream_stopped"})");
    EXPECT_TRUE(obs_.calls.empty());
}

// A stream whose output never stops, not even when forced, is left running
// with what feeds it, as the file's output is; libobs stays up under it.
TEST_F(RecorderEngineTest, AStreamThatNeverStopsIsLeftRunningWithItsEncoders) {
    start_up();
    send(R"({"cmd":"stream_start","whip_url":"https://h.example/whip","bearer":"tok"})");
    obs_.output_stops = false;
    obs_.output_force_stops = false;
    obs_.calls.clear();
    EXPECT_EQ(send(R"({"cmd":"stream_stop"})").dump(), R"({"type":"stream_stopped"})");
    EXPECT_THAT(obs_.calls, Contains("output_force_stop yonu_whip_output_s1"));
    EXPECT_THAT(obs_.calls, Not(Contains("release_output yonu_whip_output_s1")));
    EXPECT_THAT(obs_.calls, Not(Contains(HasSubstr("release_encoder yonu_stream_"))));
    EXPECT_EQ(obs_.released_while_active, 0);
    EXPECT_TRUE(engine().output_left_running());
    engine().shut_down();
    EXPECT_THAT(obs_.calls, Not(Contains("shutdown")));
    EXPECT_TRUE(logged("OBS not shut down: an output never stopped"));
}

TEST_F(RecorderEngineTest, StreamFailuresTearDown) {
    start_up();
    obs_.missing_types = {"whip_custom", "game_capture", "ffmpeg_opus"};
    EXPECT_EQ(error_of(R"({"cmd":"stream_start","whip_url":"https://h/w","bearer":"t","captura":"janela"})"),
              "Não deu pra iniciar a transmissão");
    EXPECT_TRUE(logged("Stream: whip_custom/whip_output indisponível (obs-webrtc carregado?)"));
    EXPECT_TRUE(logged("WARNING: ffmpeg_opus indisponível, stream sem áudio"));
    EXPECT_THAT(obs_.calls, Contains(R"(update_source yonu_window_capture_s1 {"cursor":false,"method":1})"));
    EXPECT_THAT(obs_.calls, Contains("release_source yonu_window_capture_s1"));
    EXPECT_FALSE(engine().state().streaming);
    EXPECT_EQ(engine().state().stream_output, nullptr);

    obs_.missing_types = {"monitor_capture"};
    EXPECT_EQ(error_of(R"({"cmd":"stream_start","whip_url":"https://h/w","bearer":"t","captura":"tela"})"),
              "Não deu pra iniciar a transmissão");
    EXPECT_TRUE(logged("Stream: não deu pra criar a captura (tela)"));

    obs_.missing_types = {};
    obs_.output_start_ok = false;
    EXPECT_EQ(error_of(R"({"cmd":"stream_start","whip_url":"https://h/w","bearer":"t"})"),
              "Não deu pra iniciar a transmissão");
    EXPECT_TRUE(logged("Stream: obs_output_start falhou: unknown"));
    EXPECT_EQ(engine().state().capture, nullptr);
}

TEST_F(RecorderEngineTest, ScreenModeFollowsTheGameWindow) {
    start_up();
    send(R"({"cmd":"stream_start","whip_url":"https://h/w","bearer":"t","captura":"tela"})");
    EXPECT_THAT(obs_.calls,
                Contains(R"(create_source monitor_capture yonu_tela_s1 {"capture_cursor":false,"method":1})"));
    EXPECT_TRUE(logged("Tela: sem janela do spec, imagem escondida"));
    EXPECT_THAT(obs_.calls, Contains("item_set_visible item:yonu_tela_s1 false"));

    host_.set_window(100, 50, 1280, 720);
    send(R"({"cmd":"stream_status"})");
    EXPECT_TRUE(logged("Tela: janela do spec achada"));
    EXPECT_THAT(obs_.calls, Contains("item_set_crop item:yonu_tela_s1 100,50,540,310"));
    EXPECT_TRUE(logged("Tela recortada no jogo: esq=100 cima=50 dir=540 baixo=310"));
    obs_.calls.clear();
    send(R"({"cmd":"stream_status"})");
    EXPECT_TRUE(obs_.calls_starting("item_set_crop").empty());
    host_.window->minimized = true;
    send(R"({"cmd":"stream_status"})");
    EXPECT_THAT(obs_.calls, Contains("item_set_visible item:yonu_tela_s1 false"));
}

TEST_F(RecorderEngineTest, LogsCommandsWithTheBearerMasked) {
    start_up();
    engine().handle_line(R"({"cmd":"stream_start","whip_url":"http://h/w","bearer":"secret-token"})");
    engine().handle_line(R"({"cmd":"stream_status","bearer":"secret-token"})");
    // A line the reader rejects inside the token: its error quotes what it read.
    engine().handle_line(R"({"cmd":"stream_start","whip_url":"https://h/w","bearer":"secret-token)");
    EXPECT_THAT(lines_.back(), HasSubstr("Invalid JSON: "));
    EXPECT_TRUE(std::any_of(log_lines_.begin(), log_lines_.end(),
                            [](const std::string& l) { return l.rfind("JSON parse error: ", 0) == 0; }));
    bool received = false;
    for (const auto& l : log_lines_) {
        EXPECT_EQ(l.find("secret-token"), std::string::npos);
        if (l.rfind("Received: ", 0) == 0) {
            received = true;
            EXPECT_THAT(l, HasSubstr("\"bearer\":\"***"));
        }
    }
    EXPECT_TRUE(received);
    EXPECT_EQ(std::count_if(log_lines_.begin(), log_lines_.end(),
                            [](const std::string& l) { return l.rfind("Received: ", 0) == 0; }),
              2);
}

}  // namespace
}  // namespace yonu::rec
