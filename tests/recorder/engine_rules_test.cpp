#include "recorder/engine_rules.h"

#include "recorder/engine_host_linux.h"
#include "recorder/obs_type_map.h"
#include "recorder/whip_output.h"

#include <gtest/gtest.h>

namespace yonu::rec {
namespace {

TEST(RecorderEngineRules, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::string data_path;
        int adapter;
    };
    const Case cases[] = {
        {{}, "", 0},
        {{"--adapter", "3"}, "", 3},
        {{"--adapter", "12"}, "", 7},
        {{"--adapter", "-3"}, "", 0},
        {{"--adapter", "abc"}, "", 0},
        {{"--adapter", "99999999999999999999"}, "", 7},
        {{"--data-path", "/opt/obs", "--adapter", "2"}, "/opt/obs", 2},
        {{"--adapter", "2", "--data-path"}, "", 2},  // a name as last argument is ignored
        {{"--Adapter", "2", "x", "--adapter=4"}, "", 0},
    };
    for (const auto& c : cases) {
        const CommandLine cl = parse_command_line(c.args);
        EXPECT_EQ(cl.data_path, c.data_path);
        EXPECT_EQ(cl.adapter, c.adapter) << (c.args.empty() ? "" : c.args.back());
    }
}

TEST(RecorderEngineRules, TargetResolution) {
    struct Case {
        Size base;
        const char* setting;
        Size out;
    };
    const Case cases[] = {
        {{1920, 1080}, "native", {1920, 1080}}, {{2560, 1440}, "1080p", {1920, 1080}},
        {{2560, 1440}, "native", {2560, 1440}}, {{1280, 720}, "720p", {1280, 720}},
        {{3440, 1440}, "1080p", {2580, 1080}},  {{0, 0}, "720p", {1280, 720}},
        {{0, 1080}, "1080p", {1920, 1080}},     {{1921, 1081}, "native", {1920, 1080}},
        {{0, 1080}, "native", {1920, 1080}},    {{2560, 1440}, "4k", {2560, 1440}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(target_resolution(c.base, c.setting), c.out) << c.base.w << "x" << c.base.h << " " << c.setting;
    }
}

TEST(RecorderEngineRules, Bitrates) {
    EXPECT_EQ(recording_bitrate_kbps(20000, {1920, 1080}, 30), 8000);
    EXPECT_EQ(recording_bitrate_kbps(100, {1920, 1080}, 30), 1500);
    EXPECT_EQ(recording_bitrate_kbps(0, {1280, 720}, 30), 2764);
    EXPECT_EQ(recording_bitrate_kbps(0, {1920, 1080}, 30), 6220);
    EXPECT_EQ(recording_bitrate_kbps(0, {1920, 1080}, 0), 1500);
    EXPECT_EQ(recording_bitrate_kbps(-5, {3840, 2160}, 60), 8000);
    EXPECT_EQ(clamp_stream_bitrate(4500), 4500);
    EXPECT_EQ(clamp_stream_bitrate(800), 1500);
    EXPECT_EQ(clamp_stream_bitrate(9000), 6000);
}

TEST(RecorderEngineRules, EncoderChoice) {
    EncoderCaps none;
    EncoderCaps nvenc_tex;
    nvenc_tex.nvenc_tex = true;
    EncoderCaps all{true, true, true, true, true};
    EncoderCaps qsv_only;
    qsv_only.qsv = true;
    EXPECT_EQ(select_video_encoder("auto", none), "obs_x264");
    EXPECT_EQ(select_video_encoder("amf", nvenc_tex), "obs_nvenc_h264_tex");
    EXPECT_EQ(select_video_encoder("amf", all), "h264_texture_amf");
    EXPECT_EQ(select_video_encoder("qsv", all), "obs_qsv11_v2");
    EXPECT_EQ(select_video_encoder("x264", all), "obs_x264");
    EXPECT_EQ(select_video_encoder("nvenc", qsv_only), "obs_qsv11_v2");
    EXPECT_EQ(select_video_encoder("whatever", all), "obs_nvenc_h264_tex");
    EXPECT_EQ(encoder_caps_to_json(nvenc_tex).dump(),
              R"({"amf":false,"nvenc":true,"nvenc_jim":false,"nvenc_tex":true,"qsv":false,"x264":true})");
}

TEST(RecorderEngineRules, ReadInt32) {
    using nlohmann::json;
    EXPECT_EQ(read_int32(json(12.9)), 12);
    EXPECT_EQ(read_int32(json(-12.9)), -12);
    EXPECT_EQ(read_int32(json(true)), 1);
    EXPECT_EQ(read_int32(json(false)), 0);
    EXPECT_EQ(read_int32(json(1e30)), 2147483647);
    EXPECT_EQ(read_int32(json(-5000000000LL)), -2147483647 - 1);
    EXPECT_THROW(read_int32(json("5")), json::type_error);
}

TEST(RecorderEngineRules, ProtocolLineIsCompactSortedRawUtf8) {
    nlohmann::json j{{"type", "error"}, {"message", "Transmitindo: a gravação"}, {"a", 1}};
    EXPECT_EQ(protocol_line(j), "{\"a\":1,\"message\":\"Transmitindo: a gravação\",\"type\":\"error\"}");
}

TEST(RecorderEngineRules, MasksBearerAndUrlSecrets) {
    const std::string line =
        R"({"cmd":"stream_start","whip_url":"https://user:pw@ingest.example.com:8443/whip/streamkey?token=abc","bearer":"s3cr\"et"})";
    const std::string masked = mask_command_for_log(line);
    EXPECT_EQ(masked.find("s3cr"), std::string::npos);
    EXPECT_EQ(masked.find("streamkey"), std::string::npos);
    EXPECT_EQ(masked.find("pw"), std::string::npos);
    EXPECT_NE(masked.find("\"bearer\":\"***\""), std::string::npos);
    EXPECT_NE(masked.find("https://***@ingest.example.com:8443/***"), std::string::npos);

    // A bearer before a decoy "bearer" text inside another value, and spaced keys.
    const std::string tricky = R"({"note":"\"bearer\":\"x\"", "bearer" : "tok1"})";
    EXPECT_EQ(mask_command_for_log(tricky).find("tok1"), std::string::npos);
    // Broken JSON still loses every token.
    const std::string broken = R"({"bearer": "tokA", "x": {"bearer":"tokB" )";
    const std::string masked_broken = mask_command_for_log(broken);
    EXPECT_EQ(masked_broken.find("tokA"), std::string::npos);
    EXPECT_EQ(masked_broken.find("tokB"), std::string::npos);

    // The reader's quote of the token it stopped in stays out of lines with secrets.
    const std::string reader = "parse error: invalid string: missing closing quote; last read: '\"tokC'";
    EXPECT_EQ(parse_error_for_log(R"({"bearer":"tokC)", reader), "parse error: invalid string: missing closing quote");
    EXPECT_EQ(parse_error_for_log(R"({"whip_url":"https://h/k)", reader),
              "parse error: invalid string: missing closing quote");
    EXPECT_EQ(parse_error_for_log("[1,", reader), reader);

    EXPECT_EQ(redact_url("https://h.example"), "https://h.example");
    EXPECT_EQ(redact_url("https://h.example/"), "https://h.example/***");
    EXPECT_TRUE(mentions_stream_status(R"({"cmd":"stream_status"})"));
    EXPECT_FALSE(mentions_stream_status(R"({"cmd":"stream_start"})"));
}

TEST(RecorderEngineRules, MeterEntries) {
    EXPECT_EQ(meter_entry("jogo", -200.0f), "jogo=sem dados");
    EXPECT_EQ(meter_entry("jogo", -190.0f), "jogo=sem dados");
    EXPECT_EQ(meter_entry("mic", -75.2f), "mic=silêncio (-75 dB)");
    EXPECT_EQ(meter_entry("mic", -60.0f), "mic=silêncio (-60 dB)");
    EXPECT_EQ(meter_entry("voz:LeagueClient.exe", -12.34f), "voz:LeagueClient.exe=-12.3 dB");
    EXPECT_LE(meter_entry(std::string(100, 'n'), -1.0f).size(), 63u);
}

TEST(RecorderEngineRules, VoiceProcessSetting) {
    EXPECT_EQ(split_voice_process_setting(" RiotClientServices.exe ,, \tLeagueClient.exe\t"),
              (std::vector<std::string>{"RiotClientServices.exe", "LeagueClient.exe"}));
    EXPECT_TRUE(split_voice_process_setting(" , ").empty());
}

TEST(RecorderEngineRules, RiotProcessNames) {
    EXPECT_FALSE(e_processo_riot("League of Legends.exe"));
    EXPECT_FALSE(e_processo_riot("league of legends.EXE"));
    EXPECT_TRUE(e_processo_riot("LeagueClient.exe"));
    EXPECT_TRUE(e_processo_riot("RiotClientServices.exe"));
    EXPECT_TRUE(e_processo_riot("vivoxvoiceservice.exe"));
    EXPECT_FALSE(e_processo_riot("riotlower.exe"));
    EXPECT_TRUE(mesmo_nome("LeagueClient.EXE", "leagueclient.exe"));
    EXPECT_FALSE(mesmo_nome("LeagueClient.exe", "LeagueClient.ex"));
}

TEST(RecorderEngineRules, VoiceTargetFilter) {
    struct Case {
        const char* what;
        std::vector<Processo> snapshot;
        std::vector<std::string> names;
        std::vector<std::string> expected;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"client is the game's parent, a second vendor process is not",
         {{10, 1, "LeagueClient.exe"}, {20, 10, "League of Legends.exe"}, {30, 1, "RiotVoice.exe"}},
         {"LeagueClient.exe", "RiotVoice.exe"},
         {"RiotVoice.exe"},
         {"Voz: LeagueClient.exe descartado (a árvore dele contém o jogo)"}},
        {"only the game's parent",
         {{10, 1, "LeagueClient.exe"}, {20, 10, "league of legends.exe"}},
         {"LeagueClient.exe"},
         {"LeagueClient.exe"},
         {"Voz: todo alvo disponível contém o processo do jogo; o som do jogo pode entrar duas vezes"}},
        {"child of another target is dropped",
         {{10, 1, "RiotClientServices.exe"}, {11, 10, "LeagueClientUxRender.exe"}},
         {"RiotClientServices.exe", "LeagueClientUxRender.exe"},
         {"RiotClientServices.exe"},
         {"Voz: LeagueClientUxRender.exe descartado (já vem junto de outro alvo)"}},
        {"five names give three",
         {{1, 0, "RiotA"}, {2, 0, "RiotB"}, {3, 0, "RiotC"}, {4, 0, "RiotD"}, {5, 0, "RiotE"}},
         {"RiotA", "RiotB", "RiotC", "RiotD", "RiotE"},
         {"RiotA", "RiotB", "RiotC"},
         {}},
        {"a parent loop stops after 24 steps", {{7, 8, "RiotA"}, {8, 7, "RiotB"}}, {"RiotA"}, {"RiotA"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        EXPECT_EQ(filtrar_alvos(c.names, c.snapshot, log), c.expected) << c.what;
        EXPECT_EQ(log, c.log) << c.what;
    }
}

TEST(RecorderEngineRules, RiotProcessLog) {
    EXPECT_EQ(describe_riot_processes({{1, 0, "bash"}}), "nenhum");
    EXPECT_EQ(describe_riot_processes({{10, 1, "LeagueClient.exe"}, {20, 10, "League of Legends.exe"}, {1, 0, "init"}}),
              "LeagueClient.exe(10 pai=init) · League of Legends.exe(20 pai=LeagueClient.exe)");
    EXPECT_EQ(describe_riot_processes({{10, 99, "RiotX"}}), "RiotX(10 pai=?)");
}

TEST(RecorderEngineRules, ProcessNamesFromCommandLines) {
    using namespace std::string_literals;
    EXPECT_EQ(process_name_from_cmdline("C:\\Riot Games\\League of Legends\\LeagueClient.exe\0--x\0"s),
              "LeagueClient.exe");
    EXPECT_EQ(process_name_from_cmdline("/usr/bin/pulseaudio\0--daemonize=no\0"s), "pulseaudio");
    EXPECT_EQ(process_name_from_cmdline(""), "");
}

TEST(RecorderEngineRules, PluginIdsMapToThisPlatform) {
    EXPECT_EQ(platform_type_id("window_capture"), "yonu_game_window_capture");
    EXPECT_EQ(platform_type_id("monitor_capture"), "xshm_input");
    EXPECT_EQ(platform_type_id("wasapi_output_capture"), "pulse_output_capture");
    EXPECT_EQ(platform_type_id("wasapi_input_capture"), "yonu_process_audio_capture");
    EXPECT_EQ(platform_type_id("wasapi_process_output_capture"), "yonu_process_audio_capture");
    EXPECT_EQ(platform_type_id("game_capture"), "");
    EXPECT_EQ(platform_type_id("image_source"), "image_source");
}

TEST(RecorderEngineRules, CropToWindow) {
    EXPECT_EQ(crop_to_window(100, 50, 1380, 770, 1920, 1080), (Crop{100, 50, 540, 310}));
    EXPECT_EQ(crop_to_window(-10, -5, 2000, 1100, 1920, 1080), (Crop{0, 0, 0, 0}));
}

}  // namespace
}  // namespace yonu::rec

namespace yonu::rec {
namespace {

// The bearer goes with the teardown DELETE only to the endpoint's own origin.
TEST(WhipResourceUrl, StaysOnTheEndpointsOrigin) {
    const std::string endpoint = "https://Ingest.example.com:8443/whip/room?x=1";
    const std::pair<const char*, const char*> cases[] = {
        {"/whip/resource/7", "https://Ingest.example.com:8443/whip/resource/7"},
        {"https://ingest.example.com:8443/r/7", "https://ingest.example.com:8443/r/7"},
        {"https://other.example.com/r/7", ""},
        {"https://ingest.example.com/r/7", ""},          // another port
        {"https://ingest.example.com:8443@evil/r", ""},  // user information
        {"http://ingest.example.com:8443/r/7", ""},      // not https
        {"//other.example.com/r/7", ""},                 // scheme-relative: another host
        {"resource/7", ""},
        {"", ""},
    };
    for (const auto& [location, expected] : cases) {
        EXPECT_EQ(whip_resource_url(endpoint, location), expected) << location;
    }
}

// Lost packets the peer reports become the same share of the frames sent,
// only for the video stream, and the figure never goes back.
TEST(WhipLinkLoss, CountsTheFramesWorthOfPacketsThePeerLost) {
    constexpr std::uint32_t kVideo = 0xA1, kSound = 0xB2;
    // 300 packets of the video stream, 5 to a frame: 60 frames.
    auto sent_60_frames = [](WhipLinkLoss& loss) {
        for (int i = 1; i <= 300; ++i) loss.sent(kVideo, i % 5 == 0);
    };
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::int32_t>> reports;
        std::int64_t frames_lost;
    };
    const Case cases[] = {
        {"no report", {}, 0},
        {"30 of 300 packets", {{kVideo, 30}}, 6},
        {"reports grow", {{kVideo, 10}, {kVideo, 150}}, 30},
        {"a lower count later keeps the higher", {{kVideo, 150}, {kVideo, 20}}, 30},
        {"duplicates (negative) count nothing", {{kVideo, -4}}, 0},
        {"the sound stream's losses are not frames", {{kSound, 200}}, 0},
        {"more lost than sent is all of it", {{kVideo, 900}}, 60},
    };
    for (const auto& c : cases) {
        WhipLinkLoss loss;
        sent_60_frames(loss);
        for (const auto& [ssrc, lost] : c.reports) loss.reported(ssrc, lost);
        EXPECT_EQ(loss.frames_lost(), c.frames_lost) << c.what;
    }

    // A report before any packet went out, then a new SSRC mid-stream: its
    // own count adds to what the first one lost; reset forgets it all.
    WhipLinkLoss loss;
    loss.reported(kVideo, 50);
    EXPECT_EQ(loss.frames_lost(), 0);
    sent_60_frames(loss);
    loss.reported(kVideo, 30);
    for (int i = 1; i <= 100; ++i) loss.sent(0xC3, i % 10 == 0);
    loss.reported(0xC3, 50);
    EXPECT_EQ(loss.frames_lost(), 6 + 5);
    loss.reset();
    EXPECT_EQ(loss.frames_lost(), 0);
}

}  // namespace
}  // namespace yonu::rec
