// End to end under the test session's X display: a window titled like the
// game's client, recorded once by the real yonu-recorder and once by the
// real FFmpeg fallback, then given a sidecar and a thumbnail; and streamed
// by the real engine to the loopback WHIP peer behind a slow link.
// Skips when there is no display or the programs are not built.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/clip_test_support.h"
#include "desktop/browser/local_http_server.h"
#include "desktop/clips/clip_generator.h"
#include "desktop/recording/recorder.h"
#include "desktop/recording/recording_store.h"
#include "desktop/shell/recording_finish.h"
#include "desktop/util/debug_log.h"
#include "peers/whip/whip_peer_process.h"
#include "recording/full_disk.h"
#include "recording/game_window.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace yonu;

namespace {

// The programs' own time-outs, stretched (threefold unless told): a sanitized
// libobs start-up on a busy test machine can take longer than the 10 s the
// desktop program grants a healthy engine. Timestamps stay real.
class PatientClock final : public platform::Clock {
public:
    explicit PatientClock(int stretch = 3) : stretch_(stretch) {}
    SteadyTime now() override { return base_ + (std::chrono::steady_clock::now() - base_) / stretch_; }
    SystemTime system_now() override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                  std::function<bool()> const& pred) override {
        return cv.wait_for(lock, timeout * stretch_, pred);
    }

private:
    int stretch_;
    SteadyTime base_ = std::chrono::steady_clock::now();
};

class RecordingEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char const* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no DISPLAY (run under scripts/test or Xvfb)";
        ffmpeg = std::string(YONU_BIN_DIR) + "/ffmpeg";
        if (!fs::exists(ffmpeg)) GTEST_SKIP() << "no ffmpeg beside the programs";
        ASSERT_TRUE(window.open());
        root = fs::temp_directory_path() / ("yonu_engine_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        set_debug_log_path_for_tests((root / "debug.log").string());
        recorder = std::make_unique<Recorder>(std::make_shared<PatientClock>());
        RecordingConfig cfg;
        cfg.outputDir = (root / "recordings").string();
        cfg.watermarkEnabled = false;
        recorder->apply_config(cfg);
        recorder->set_ffmpeg_exe(ffmpeg);
    }
    void TearDown() override {
        recorder.reset();
        set_debug_log_path_for_tests("");
        if (!root.empty()) fs::remove_all(root);
    }
    std::string log_text() const {
        std::ifstream f(root / "debug.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Records two seconds, writes the sidecar and the thumbnail, and checks
    // that the library sees all three.
    void record_and_file(bool expect_fallback) {
        std::string out;
        ASSERT_TRUE(recorder->start(out)) << recorder->last_error() << "\n" << log_text();
        EXPECT_EQ(recorder->ffmpeg_active(), expect_fallback) << log_text();
        // A recorder writes its file's header once the first frame is in; on a
        // loaded machine that can take longer than the recording itself, and a
        // stop before it leaves a file without a picture.
        for (int i = 0; i < 300; ++i) {
            std::error_code ec;
            if (fs::file_size(out, ec) > 0 && !ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ASSERT_TRUE(recorder->stop());
        ASSERT_TRUE(fs::exists(out)) << log_text();
        EXPECT_GT(fs::file_size(out), 0u);
        EXPECT_GE(recorder->duration_ms.load(), 2000);

        RecordingStore store((root / "recordings").string());
        std::string sidecar =
            store.write_sidecar(out, 4242, "BR1", "Nome", "BR1", "", "Ahri", recorder->start_ms + recorder->duration_ms,
                                recorder->duration_ms, json::array(), json::array(), json::array(), json::object());
        ASSERT_FALSE(sidecar.empty());
        std::string jpg = out.substr(0, out.rfind('.')) + ".jpg";
        EXPECT_TRUE(ClipGenerator::extract_thumbnail(ffmpeg, out, jpg, 0)) << log_text();
        auto found = store.find_match_by_game_id(4242);
        EXPECT_EQ(found.path, out);
        EXPECT_EQ(found.thumbPath, jpg);
        EXPECT_EQ(found.matchId, "BR1_4242");
    }

    std::string ffmpeg;
    yonu::test::GameWindow window;
    fs::path root;
    std::unique_ptr<Recorder> recorder;
};

TEST_F(RecordingEngineTest, RealEngineRecordsTheGameWindow) {
    std::string engine = std::string(YONU_BIN_DIR) + "/yonu-recorder";
    ASSERT_TRUE(fs::exists(engine)) << "yonu-recorder is not built";
    recorder->set_exe_dir(YONU_BIN_DIR);
    ASSERT_TRUE(recorder->initialize("")) << log_text();
    // libobs that cannot start is the regression this test is here for: the
    // fallback would record the match without it.
    ASSERT_EQ(log_text().find("OBS NOT initialized"), std::string::npos) << "libobs did not start:\n" << log_text();
    record_and_file(false);
    recorder->shutdown();
    EXPECT_FALSE(recorder->initialized);
}

TEST_F(RecordingEngineTest, RefusedStartIsRecordedByFfmpeg) {
    std::string fake = std::string(YONU_BIN_DIR) + "/fake-recorder";
    if (!fs::exists(fake)) GTEST_SKIP() << "fake-recorder is not built";
    fs::path bin = root / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fake, bin / "yonu-recorder");
    std::ofstream(bin / "scenario.json")
        << json{{"replies",
                 {{"start", {json::array({{{"line", {{"type", "error"}, {"message", "OBS not initialized"}}}}})}}}}}
               .dump();
    recorder->set_exe_dir(bin.string());
    record_and_file(true);
    EXPECT_NE(log_text().find("[Yonu] Recording started (ffmpeg fallback): "), std::string::npos);
}

// The pt_BR videos folder with a blank in the name below it: a match is
// recorded there by the real engine, cut into a clip, found by the library
// and played back from the loopback video server's address.
TEST_F(RecordingEngineTest, AFolderWithAccentsAndBlanksRecordsCutsListsAndPlays) {
    if (!fs::exists(std::string(YONU_BIN_DIR) + "/yonu-recorder")) GTEST_SKIP() << "yonu-recorder is not built";
    fs::path const folder = root / "Vídeos" / "Meus jogos";
    RecordingConfig cfg;
    cfg.outputDir = folder.string();
    cfg.watermarkEnabled = false;
    recorder->apply_config(cfg);
    recorder->set_exe_dir(YONU_BIN_DIR);
    ASSERT_TRUE(recorder->initialize("")) << log_text();

    std::string out;
    ASSERT_TRUE(recorder->start(out)) << recorder->last_error() << "\n" << log_text();
    EXPECT_FALSE(recorder->ffmpeg_active()) << log_text();
    EXPECT_EQ(fs::path(out).parent_path(), folder);
    for (int i = 0; i < 300; ++i) {
        std::error_code ec;
        if (fs::file_size(out, ec) > 0 && !ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(recorder->stop()) << log_text();
    RecordingStore store(folder.string());
    ASSERT_FALSE(store
                     .write_sidecar(out, 4242, "BR1", "Jogador", "BR1", "", "Ahri",
                                    recorder->start_ms + recorder->duration_ms, recorder->duration_ms, json::array())
                     .empty());

    ClipCutInput in;
    in.videoPath = out;
    in.outDir = store.clips_dir();
    in.ffmpegPath = ffmpeg;
    in.startMs = 500;
    in.endMs = 3000;
    in.durationMs = recorder->duration_ms;
    in.gameId = 4242;
    in.platformId = "BR1";
    ClipGenerated const clip = ClipGenerator::cut_single(in);
    ASSERT_FALSE(clip.videoPath.empty()) << log_text();

    auto const clips = store.list_clips();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].path, clip.videoPath);
    EXPECT_EQ(clips[0].gameId, 4242);
    EXPECT_EQ(store.find_match_by_game_id(4242).path, out);

    LocalHttpServer& server = g_local_http_server();
    server.set_root_provider([&store] { return store.dir(); });
    ASSERT_TRUE(server.start());
    std::string const url = build_local_file_url(clips[0].path);
    EXPECT_EQ(url.rfind(server.base_url() + "/videos/", 0), 0u) << url;
    std::string const probe_out = (root / "probe.txt").string();
    std::string const cmd =
        "/usr/bin/ffprobe -v error -select_streams v:0 -show_entries stream=codec_name "
        "-show_entries format=duration -of default=nw=1 '" +
        url + "' > '" + probe_out + "' 2>&1";
    int const rc = std::system(cmd.c_str());
    server.stop();
    std::ifstream pf(probe_out);
    std::string const probed((std::istreambuf_iterator<char>(pf)), {});
    EXPECT_EQ(rc, 0) << probed;
    EXPECT_NE(probed.find("codec_name=vp9"), std::string::npos) << probed;
    auto const at = probed.find("duration=");
    ASSERT_NE(at, std::string::npos) << probed;
    EXPECT_GT(std::strtod(probed.c_str() + at + 9, nullptr), 2.0) << probed;
}

// The engine writes only the tracks it made, in slot order and without
// gaps: with the allies' voice and the coach but no microphone, the file's
// streams are the mix, the game, the voice and the coach (slots 0, 1, 3, 4).
// The sidecar is written as a finished match's is; a clip, a montage's mix
// and its stems then hold exactly the slots chosen, each told by its tone,
// and the missing microphone is refused before FFmpeg runs.
TEST_F(RecordingEngineTest, ClipsOfTheEnginesFileTakeTheTracksChosenByTheirSlots) {
    if (!fs::exists(std::string(YONU_BIN_DIR) + "/yonu-recorder")) GTEST_SKIP() << "yonu-recorder is not built";
    RecordingConfig cfg;
    cfg.outputDir = (root / "recordings").string();
    cfg.watermarkEnabled = false;
    cfg.multitrackAudio = true;
    cfg.captureDiscord = true;
    cfg.captureCoach = true;
    recorder->apply_config(cfg);
    recorder->set_exe_dir(YONU_BIN_DIR);
    ASSERT_TRUE(recorder->initialize("")) << log_text();

    // The game at 440 Hz, the voice chat at 1000 Hz, the coach at 600 Hz.
    std::string const programs = std::string(YONU_BIN_DIR) + "/game-window/";
    std::vector<std::unique_ptr<platform::ChildProcess>> players;
    for (auto const& [program, hz] : std::vector<std::pair<std::string, std::string>>{
             {"League of Legends.exe", "440"}, {"Discord", "1000"}, {"yonu", "600"}}) {
        auto& player = players.emplace_back(std::make_unique<platform::ChildProcess>());
        platform::SpawnOptions opt;
        opt.argv = {programs + program, "--no-window", "--tone-hz", hz};
        opt.stdout_mode = platform::StreamMode::Pipe;
        ASSERT_TRUE(player->start(opt)) << program;
        std::string line;
        ASSERT_EQ(player->read_stdout_line(line, std::chrono::seconds(10)), platform::PipeRead::Data) << program;
        ASSERT_EQ(line, "playing") << program;
    }

    std::string out;
    ASSERT_TRUE(recorder->start(out)) << recorder->last_error() << "\n" << log_text();
    ASSERT_FALSE(recorder->ffmpeg_active()) << log_text();
    for (int i = 0; i < 300; ++i) {
        std::error_code ec;
        if (fs::file_size(out, ec) > 0 && !ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(6));
    ASSERT_TRUE(recorder->stop()) << log_text();
    for (auto& player : players) player->terminate();
    ASSERT_EQ(recorder->audio_tracks_made(), (std::vector<int>{0, 1, 3, 4})) << log_text();

    std::string const described =
        yonu::test::tool_output({"sh", "-c", "\"$0\" -hide_banner -i \"$1\" 2>&1", ffmpeg, out});
    VideoFacts const facts = parse_video_facts(described);
    ASSERT_EQ(facts.audio_streams, 4) << described;
    RecordingStore store((root / "recordings").string());
    json const tracks = audio_tracks_in_file(audio_tracks_json(true, false, true, false, true), facts.audio_streams,
                                             recorder->audio_tracks_made());
    ASSERT_FALSE(store
                     .write_sidecar(out, 4343, "BR1", "Jogador", "BR1", "", "Ahri", recorder->start_ms,
                                    facts.duration_ms, json::array(), tracks)
                     .empty());

    struct Case {
        std::vector<int32_t> slots;
        std::vector<double> tones;
    };
    int n = 0;
    for (Case const& c : {Case{{3}, {1000}}, Case{{4, 1}, {600, 440}}}) {
        ClipCutInput in;
        in.videoPath = out;
        in.outDir = store.clips_dir();
        in.ffmpegPath = ffmpeg;
        in.startMs = 1500;
        in.endMs = 5000;
        in.durationMs = facts.duration_ms;
        in.gameId = 4343;
        in.remixTracks = c.slots;
        in.remixSeparate = true;
        in.outputName = "slots" + std::to_string(n++);
        ClipGenerated const clip = ClipGenerator::cut_single(in);
        ASSERT_FALSE(clip.videoPath.empty()) << in.outputName << "\n" << log_text();
        std::string const streams = yonu::test::probe_streams(clip.videoPath);
        EXPECT_EQ(std::count(streams.begin(), streams.end(), '\n'), 1 + static_cast<long>(c.tones.size()))
            << in.outputName << "\n"
            << streams;
        for (std::size_t i = 0; i < c.tones.size(); ++i)
            EXPECT_NEAR(yonu::test::tone_hz(clip.videoPath, static_cast<int>(i)), c.tones[i], 30)
                << in.outputName << " stream " << i;
    }

    ClipCutInput mic;
    mic.videoPath = out;
    mic.outDir = store.clips_dir();
    mic.ffmpegPath = ffmpeg;
    mic.startMs = 1500;
    mic.endMs = 5000;
    mic.durationMs = facts.duration_ms;
    mic.remixTracks = {2};
    mic.outputName = "mic";
    EXPECT_TRUE(ClipGenerator::cut_single(mic).videoPath.empty());
    EXPECT_NE(log_text().find("a gravacao nao tem a trilha de audio 2"), std::string::npos) << log_text();

    MontageCutInput m;
    m.videoPath = out;
    m.outDir = store.clips_dir();
    m.ffmpegPath = ffmpeg;
    m.segments = {{1500, 3500}, {4000, 5500}};
    m.durationMs = facts.duration_ms;
    m.gameId = 4343;
    m.remixTracks = {4};
    m.stems = {{3, "Voz"}, {4, "Coach"}};
    ClipGenerated const montage = ClipGenerator::cut_montage(m);
    ASSERT_FALSE(montage.videoPath.empty()) << log_text();
    EXPECT_NEAR(yonu::test::tone_hz(montage.videoPath, 0), 600, 30);
    ASSERT_EQ(montage.stemFiles.size(), 2u) << log_text();
    EXPECT_NEAR(yonu::test::tone_hz(montage.stemFiles[0], 0), 1000, 30) << montage.stemFiles[0];
    EXPECT_NEAR(yonu::test::tone_hz(montage.stemFiles[1], 0), 600, 30) << montage.stemFiles[1];
}

// A disk that fills up mid-recording (the file-size limit the engine starts
// under stands in for it): the engine's muxer fails, the program hears
// "muxer_error", which ends the recording and goes on to the page, and what
// was written before stays a playable file.
TEST_F(RecordingEngineTest, AFullDiskEndsTheRecordingWithAMuxerErrorAndAPlayableFile) {
    if (!fs::exists(std::string(YONU_BIN_DIR) + "/yonu-recorder")) GTEST_SKIP() << "yonu-recorder is not built";
    test::HeardErrors heard_errors;
    heard_errors.listen_to(*recorder);
    auto& m = heard_errors.m;
    auto& cv = heard_errors.cv;
    auto& errors = heard_errors.errors;
    recorder->set_exe_dir(YONU_BIN_DIR);

    // Only the engine and what it starts get the limit.
    constexpr rlim_t kLimit = rlim_t{512} * 1024;
    ASSERT_TRUE(test::with_file_size_limit(kLimit, [&] { return recorder->initialize(""); })) << log_text();

    std::string out;
    ASSERT_TRUE(recorder->start(out)) << recorder->last_error() << "\n" << log_text();
    // The program hears the engine's unsolicited lines when it next talks to
    // it; asking for the encoders is such a talk.
    auto const heard = [&] {
        return std::any_of(errors.begin(), errors.end(),
                           [](std::string const& e) { return e.rfind("muxer_error ended: ", 0) == 0; });
    };
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < limit) {
        recorder->probe_encoders();
        std::unique_lock<std::mutex> lock(m);
        got = cv.wait_for(lock, std::chrono::milliseconds(500), heard);
    }
    {
        std::lock_guard<std::mutex> lock(m);
        std::string all;
        for (auto const& e : errors) all += e + "; ";
        ASSERT_TRUE(got) << all << "\n" << log_text();
    }
    EXPECT_FALSE(recorder->recording.load());
    EXPECT_NE(log_text().find("[Yonu] Recording marked stopped after muxer_error."), std::string::npos);
    EXPECT_LE(fs::file_size(out), kLimit);

    // What was written plays: ffprobe reads a video stream of some length.
    std::string const probe_out = root.string() + "/probe.txt";
    std::string const cmd =
        "/usr/bin/ffprobe -v error -select_streams v:0 -show_entries stream=codec_name "
        "-show_entries format=duration -of default=nw=1 '" +
        out + "' > '" + probe_out + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream pf(probe_out);
    std::string const probed((std::istreambuf_iterator<char>(pf)), {});
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
    auto const at = probed.find("duration=");
    ASSERT_NE(at, std::string::npos) << probed;
    EXPECT_GT(std::strtod(probed.c_str() + at + 9, nullptr), 0.5) << probed;
}

// The real engine streaming to the loopback WHIP peer started with
// `peer_args`, the watchdog's words collected as they come.
class StreamingEngineTest : public RecordingEngineTest {
protected:
    void SetUp() override {
        RecordingEngineTest::SetUp();
        if (IsSkipped()) return;
        if (!fs::exists(std::string(YONU_BIN_DIR) + "/yonu-recorder")) GTEST_SKIP() << "yonu-recorder is not built";
    }
    void TearDown() override {
        if (recorder) recorder->stop_stream();
        ::unsetenv("YONU_WHIP_CA_FILE");
        RecordingEngineTest::TearDown();
    }
    void stream_to_peer(std::vector<std::string> const& peer_args) {
        peer = yonu::test::WhipPeerProcess::start(root, peer_args);
        ASSERT_FALSE(peer.url.empty());
        ::setenv("YONU_WHIP_CA_FILE", peer.cert.c_str(), 1);
        recorder->set_stream_callback([this](std::string const& w) {
            std::lock_guard<std::mutex> lock(m);
            words.push_back(w);
            cv.notify_all();
        });
        recorder->set_exe_dir(YONU_BIN_DIR);
        recorder->start_stream(peer.url, yonu::test::WhipPeerProcess::kToken, "janela", 0);
    }
    bool heard(std::string const& word, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, limit, [&] { return std::find(words.begin(), words.end(), word) != words.end(); });
    }
    std::string seen() {
        std::lock_guard<std::mutex> lock(m);
        std::string all;
        for (auto const& w : words) all += w + "; ";
        return all;
    }

    yonu::test::WhipPeerProcess peer;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> words;
};

// The watchdog's "rede-ruim" from the engine's own figures: a peer behind a
// link far slower than the stream loses most of what is sent, its receiver
// reports say so, and the dropped frames outgrow 5 % of each check's frames.
TEST_F(StreamingEngineTest, AStreamThroughASlowLinkIsABadNetwork) {
    ASSERT_NO_FATAL_FAILURE(stream_to_peer({"--rate-kbps", "1000"}));
    bool const bad = heard("rede-ruim", std::chrono::seconds(50));
    recorder->stop_stream();
    std::string const all = seen();
    ASSERT_TRUE(bad) << all << "\n" << log_text();
    EXPECT_EQ(all.rfind("ligando; no-ar; ", 0), 0u) << all;  // it went live first: the link, not the start, is bad
    EXPECT_TRUE(all.ends_with("parada; ")) << all;
    EXPECT_NE(log_text().find("[Yonu] Stream: rede-ruim"), std::string::npos);
}

// An ingest server slow to answer the offer: the stream is still connecting
// at the watchdog's first checks (2 s on its clock, 6 s here) and must be
// left to connect, not torn down and started again.
TEST_F(StreamingEngineTest, AStreamStillConnectingIsLeftToConnect) {
    ASSERT_NO_FATAL_FAILURE(stream_to_peer({"--answer-delay-ms", "7000"}));
    bool received = false;
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!received && std::chrono::steady_clock::now() < limit) {
        auto line = peer.process->read_line(std::chrono::seconds(5));
        received = line && line->rfind("received ", 0) == 0;
    }
    // Two more checks of the live stream.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    recorder->stop_stream();
    ASSERT_TRUE(received) << seen() << "\n" << log_text();
    EXPECT_EQ(seen(), "ligando; no-ar; parada; ") << log_text();
    EXPECT_EQ(log_text().find("[Yonu] Stream caiu"), std::string::npos) << log_text();
}

}  // namespace
