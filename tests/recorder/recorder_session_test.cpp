// The real yonu-recorder on libobs, under the test session's X display and
// PulseAudio: start-up without a display, a recording of a window that looks
// like the game's, and a recording cut short by SIGKILL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/whip/whip_peer_process.h"
#include "platform/process.h"
#include "recorder/child_process.h"
#include "recorder/temp_dir.h"
#include "recorder/wm_desktop.h"

namespace yonu::rec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::TempDir;
using testing::WindowManager;
using testing::WmDesktop;

const std::string kEngine = std::string(YONU_BIN_DIR) + "/yonu-recorder";
const std::string kFakeGame = std::string(YONU_BIN_DIR) + "/yonu_fake_game_window";

std::string run_and_capture(const std::vector<std::string>& argv) {
    ChildProcess p(argv, {}, false);
    std::string all;
    while (auto line = p.read_line(30s)) all += *line + "\n";
    p.wait_exit(10s);
    return all;
}

bool have_session(std::string& why) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        why = "no DISPLAY (run under scripts/test or scripts/lib/display.sh)";
        return false;
    }
    if (std::system("pactl info >/dev/null 2>&1") != 0) {
        why = "no PulseAudio server";
        return false;
    }
    return true;
}

json next_json(ChildProcess& p, std::chrono::milliseconds timeout = 60s) {
    auto line = p.read_line(timeout);
    if (!line) return json();
    return json::parse(*line, nullptr, false);
}

// What a shell command line prints on standard output.
std::string shell_output(const std::string& cmd) {
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
    return out;
}

// libobs' muxer helper of the engine `engine` (its grandchild, started
// through a shell) runs with the engine's wake-up library loaded.
// The engine's muxer helper, once it runs, has the wake-up library mapped.
// libobs starts the helper as the output starts, and the helper's name and
// its preloaded library appear only as its exec and its loader get that far:
// a loaded machine may answer "started" before either, so the helper is
// looked for until a deadline.
::testing::AssertionResult muxer_helper_has_the_wake_library(pid_t engine) {
    enum class Seen { none, without_library, with_library };
    std::uint32_t without = 0;
    const auto look = [&] {
        Seen seen = Seen::none;
        std::vector<std::uint32_t> below = {static_cast<std::uint32_t>(engine)};
        for (int level = 0; level < 2; ++level) {
            std::vector<std::uint32_t> next;
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                const auto pid = static_cast<std::uint32_t>(std::stoul(name));
                const auto parent = platform::process_parent_id(pid);
                if (!parent || std::find(below.begin(), below.end(), *parent) == below.end()) continue;
                next.push_back(pid);
                std::ifstream comm(entry.path() / "comm");
                std::string command;
                std::getline(comm, command);
                if (command != "obs-ffmpeg-mux") continue;
                std::ifstream maps(entry.path() / "maps");
                const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
                if (mapped.find("/libyonu-muxer-wake.so") != std::string::npos) return Seen::with_library;
                seen = Seen::without_library;
                without = pid;
            }
            below = std::move(next);
        }
        return seen;
    };
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    Seen seen = Seen::none;
    while ((seen = look()) != Seen::with_library && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    if (seen == Seen::with_library) return ::testing::AssertionSuccess();
    if (seen == Seen::without_library) {
        return ::testing::AssertionFailure() << "the muxer helper " << without << " runs without the library";
    }
    return ::testing::AssertionFailure() << "no muxer helper below the engine";
}

struct Probe {
    std::string video_codec, audio_codec;
    int width = 0, height = 0;
    double duration = 0;
};

Probe probe(const fs::path& file) {
    const std::string out =
        run_and_capture({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                         "stream=codec_name,codec_type,width,height:format=duration", "-of", "json", file.string()});
    Probe p;
    json j = json::parse(out, nullptr, false);
    if (j.is_discarded()) return p;
    for (const auto& s : j.value("streams", json::array())) {
        if (s.value("codec_type", "") == "video") {
            p.video_codec = s.value("codec_name", "");
            p.width = s.value("width", 0);
            p.height = s.value("height", 0);
        }
        if (s.value("codec_type", "") == "audio") p.audio_codec = s.value("codec_name", "");
    }
    p.duration = std::atof(j["format"].value("duration", "0").c_str());
    return p;
}

// The mean level of audio track `track` around `hz` (two narrow band-pass
// filters), in dB; -999 when unreadable.
double band_mean_db(const fs::path& file, int track, int hz) {
    const std::string band = "bandpass=f=" + std::to_string(hz) + ":width_type=q:w=8";
    const std::string cmd = std::string(YONU_BIN_DIR) + "/ffmpeg -hide_banner -nostats -i '" + file.string() +
                            "' -map 0:a:" + std::to_string(track) + " -af " + band + "," + band +
                            ",volumedetect -f null - 2>&1";
    const std::string out = shell_output(cmd);
    const std::size_t at = out.find("mean_volume: ");
    return at == std::string::npos ? -999 : std::atof(out.c_str() + at + 13);
}

// The loudest sample of the first audio track, in dB (-999 when unreadable).
// The frames of a recording scaled to 64 x 36 (nearest pixel, no blending)
// as raw RGB, 3 bytes a pixel.
std::string rgb_frames(const fs::path& file) {
    const std::string cmd = std::string(YONU_BIN_DIR) + "/ffmpeg -v error -i '" + file.string() +
                            "' -vf scale=64:36:flags=neighbor -pix_fmt rgb24 -f rawvideo - 2>/dev/null";
    return shell_output(cmd);
}

constexpr std::size_t kFrameBytes = std::size_t{64} * 36 * 3;

// Share of a frame's pixels within `tolerance` of the colour.
double share_of_colour(const std::string& frames, std::size_t frame, int r, int g, int b, int tolerance = 40) {
    int hits = 0;
    const std::size_t at = frame * kFrameBytes;
    for (std::size_t i = at; i + 2 < at + kFrameBytes && i + 2 < frames.size(); i += 3) {
        const int pr = static_cast<unsigned char>(frames[i]), pg = static_cast<unsigned char>(frames[i + 1]),
                  pb = static_cast<unsigned char>(frames[i + 2]);
        hits += std::abs(pr - r) <= tolerance && std::abs(pg - g) <= tolerance && std::abs(pb - b) <= tolerance;
    }
    return static_cast<double>(hits) / (64.0 * 36.0);
}

double max_volume_db(const fs::path& file) {
    const std::string cmd = std::string(YONU_BIN_DIR) + "/ffmpeg -hide_banner -nostats -i '" + file.string() +
                            "' -map 0:a:0 -af volumedetect -f null - 2>&1";
    const std::string out = shell_output(cmd);
    const std::size_t at = out.find("max_volume: ");
    return at == std::string::npos ? -999 : std::atof(out.c_str() + at + 12);
}

TEST(RecorderProgram, WithoutADisplayReportsTheFailedStartUpAndExitsZero) {
    TempDir tmp;
    ChildProcess engine({kEngine}, {{"DISPLAY", ""}, {"XDG_DATA_HOME", tmp.path().string()}}, false);
    ASSERT_TRUE(engine.started());
    EXPECT_EQ(engine.read_line(30s).value_or(""), R"({"message":"OBS initialization failed","type":"error"})");
    EXPECT_EQ(
        engine.read_line(30s).value_or(""),
        R"({"encoders":{"amf":false,"nvenc":false,"nvenc_jim":false,"nvenc_tex":false,"qsv":false,"x264":true},"initialized":false,"type":"ready"})");
    EXPECT_EQ(engine.read_line(5s), std::nullopt);
    EXPECT_EQ(engine.wait_exit(30s), 0);
}

TEST(RecorderProgram, AnswersTheProtocolExamples) {
    TempDir tmp;
    ChildProcess engine({kEngine, "--adapter", "12"}, {{"DISPLAY", ""}, {"XDG_DATA_HOME", tmp.path().string()}});
    ASSERT_TRUE(engine.started());
    ASSERT_EQ(next_json(engine).value("type", ""), "error");
    ASSERT_EQ(next_json(engine).value("type", ""), "ready");
    const std::pair<const char*, const char*> exchanges[] = {
        {"[1,2]", R"({"message":"Missing or invalid 'cmd' field","type":"error"})"},
        {R"({"cmd":"x"})", R"({"message":"Unknown command: x","type":"error"})"},
        {R"({"cmd":"stream_start","whip_url":"http://127.0.0.1/whip","bearer":"b"})",
         R"({"message":"OBS not initialized","type":"error"})"},
        {R"({"cmd":"stream_status"})",
         R"({"adaptador":7,"ativo":false,"atrasados":0,"bytes":0,"hook":0,"janela":0,"perdidos":0,"quadros":0,"type":"stream_status"})"},
        {R"({"cmd":"quit"})", R"({"type":"quitting"})"},
    };
    for (const auto& [in, out] : exchanges) {
        ASSERT_TRUE(engine.write_line(in));
        EXPECT_EQ(engine.read_line(30s).value_or(""), out) << in;
    }
    EXPECT_EQ(engine.wait_exit(30s), 0);
}

class RecorderRecordingSession : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!have_session(why)) GTEST_SKIP() << why;
        if (with_game()) {
            game_ =
                std::make_unique<ChildProcess>(std::vector<std::string>{kFakeGame, "--x", "96", "--y", "64", "--width",
                                                                        "640", "--height", "360", "--tone"},
                                               std::map<std::string, std::string>{}, false);
            ASSERT_EQ(game_->read_line(10s).value_or(""), "mapped");
        }
        engine_ =
            std::make_unique<ChildProcess>(std::vector<std::string>{kEngine},
                                           std::map<std::string, std::string>{{"XDG_DATA_HOME", tmp_.path().string()}});
        json ready = next_json(*engine_);
        ASSERT_EQ(ready.value("type", ""), "ready") << ready.dump();
        ASSERT_EQ(ready.value("initialized", false), true);
    }

    virtual bool with_game() const { return true; }

    json command(const std::string& line) {
        EXPECT_TRUE(engine_->write_line(line));
        return next_json(*engine_);
    }

    // Records `seconds` into `file`; false (with the failure) when any step fails.
    ::testing::AssertionResult record(const fs::path& file, std::chrono::milliseconds length,
                                      const std::function<void()>& meanwhile = {}) {
        json started = command(json{{"cmd", "start"}, {"output_path", file.string()}}.dump());
        if (started.value("type", "") != "started") return ::testing::AssertionFailure() << started.dump();
        if (auto helper = muxer_helper_has_the_wake_library(engine_->pid()); !helper) return helper;
        if (meanwhile) meanwhile();
        std::this_thread::sleep_for(length);
        json stopped = command(R"({"cmd":"stop"})");
        if (stopped.value("type", "") != "stopped") return ::testing::AssertionFailure() << stopped.dump();
        return ::testing::AssertionSuccess();
    }

    TempDir tmp_;
    std::unique_ptr<ChildProcess> game_;
    std::unique_ptr<ChildProcess> engine_;
};

TEST_F(RecorderRecordingSession, RecordsTheGameWindowWithSound) {
    const fs::path watermark = tmp_.path() / "yonu-watermark.png";
    run_and_capture({std::string(YONU_BIN_DIR) + "/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                     "color=c=white:s=832x274", "-frames:v", "1", watermark.string()});
    EXPECT_EQ(command(R"({"cmd":"configure","watermark_path":")" + watermark.string() + R"("})").value("type", ""),
              "configured");
    const fs::path file = tmp_.path() / "recordings" / "yonu_test.mp4";
    json started = command(R"({"cmd":"start","output_path":")" + file.string() + R"("})");
    ASSERT_EQ(started.value("type", ""), "started") << started.dump();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(command(R"({"cmd":"status"})").value("recording", false), true);
    json stopped = command(R"({"cmd":"stop"})");
    EXPECT_EQ(stopped.value("type", ""), "stopped") << stopped.dump();
    EXPECT_EQ(command(R"({"cmd":"quit"})").value("type", ""), "quitting");
    EXPECT_EQ(engine_->wait_exit(30s), 0);

    const Probe p = probe(file);
    EXPECT_EQ(p.video_codec, "h264");
    EXPECT_EQ(p.audio_codec, "aac");
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 360);
    EXPECT_GT(p.duration, 1.5);  // about 3 s; a loaded machine renders late frames as lagged
    EXPECT_LT(p.duration, 6.0);
    // The tone reaches the track through the desktop capture.
    EXPECT_GT(max_volume_db(file), -30.0);
}

TEST_F(RecorderRecordingSession, AFileCutShortBySigkillStaysReadable) {
    const fs::path file = tmp_.path() / "yonu_killed.mp4";
    ASSERT_EQ(command(R"({"cmd":"start","output_path":")" + file.string() + R"("})").value("type", ""), "started");
    std::this_thread::sleep_for(3s);
    engine_->kill_hard();
    std::this_thread::sleep_for(500ms);
    const Probe p = probe(file);
    EXPECT_EQ(p.video_codec, "h264");
    EXPECT_EQ(p.width, 640);
    EXPECT_GT(p.duration, 1.0);
}

// Processes (other than this test) whose command line names the file: the
// engine and libobs' muxer helper, while they are writing it.
std::vector<std::string> processes_naming(const fs::path& file) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
        // A process reaped mid-read fails the read (ESRCH): it names nothing.
        std::string cmdline;
        int err = 0;
        if (!platform::read_proc_file((it->path() / "cmdline").string(), cmdline, err)) continue;
        if (cmdline.find(file.string()) != std::string::npos) found.push_back(pid + ": " + cmdline);
    }
    return found;
}

// The program driving the engine dies mid-recording: both ends of its pipes
// close. The engine finishes the file and exits, and nothing of it stays
// behind capturing.
TEST_F(RecorderRecordingSession, AnEngineWhoseProgramDiedFinishesTheFileAndExits) {
    const fs::path file = tmp_.path() / "yonu_orphaned.mp4";
    ASSERT_EQ(command(R"({"cmd":"start","output_path":")" + file.string() + R"("})").value("type", ""), "started");
    for (int i = 0; i < 300 && !(fs::exists(file) && fs::file_size(file) > 0); ++i) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(2s);
    ASSERT_FALSE(processes_naming(file).empty()) << "the muxer helper is not seen writing the file";
    engine_->close_pipes();
    EXPECT_EQ(engine_->wait_exit(60s), 0);
    // The helper finishes on its own once the engine is gone.
    std::vector<std::string> left = processes_naming(file);
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        left = processes_naming(file);
    }
    EXPECT_TRUE(left.empty()) << left.front();
    const Probe p = probe(file);
    EXPECT_EQ(p.video_codec, "h264");
    EXPECT_EQ(p.width, 640);
    EXPECT_GT(p.duration, 1.5);
}

// The loopback WHIP peer, and an engine that trusts its certificate and
// notices a silent peer after 2 s instead of 10. `peer_args` go to the peer.
class RecorderStreamingSession : public RecorderRecordingSession {
protected:
    void start_peer(const std::vector<std::string>& peer_args = {}) {
        peer_ = yonu::test::WhipPeerProcess::start(tmp_.path(), peer_args);
        ASSERT_FALSE(peer_.url.empty());
        engine_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{kEngine},
            std::map<std::string, std::string>{{"XDG_DATA_HOME", tmp_.path().string()},
                                               {"YONU_WHIP_CA_FILE", peer_.cert.string()},
                                               {"YONU_WHIP_PEER_TIMEOUT_MS", "2000"}});
        ASSERT_EQ(next_json(*engine_).value("initialized", false), true);
    }

    yonu::test::WhipPeerProcess peer_;
};

// The peer takes 3 s to answer each offer, as a slow ingest server would.
TEST_F(RecorderStreamingSession, StreamsToTheWhipPeerAndReportsItsDeath) {
    ASSERT_NO_FATAL_FAILURE(start_peer({"--answer-delay-ms", "3000"}));
    ChildProcess& peer = *peer_.process;
    const std::string& url = peer_.url;

    // A wrong token: the peer refuses the offer and the stream ends at once.
    EXPECT_EQ(command(R"({"cmd":"stream_start","whip_url":")" + url + R"(","bearer":"wrong"})").value("type", ""),
              "stream_started");
    json refused = next_json(*engine_, 30s);
    EXPECT_EQ(refused.value("type", ""), "stream_error");
    EXPECT_EQ(refused.value("message", ""), "WHIP endpoint answered HTTP 401");
    EXPECT_EQ(command(R"({"cmd":"stream_status"})").value("ativo", true), false);

    json started =
        command(R"({"cmd":"stream_start","whip_url":")" + url + R"(","bearer":"t0k3n","bitrate_kbps":2000})");
    ASSERT_EQ(started.dump(), R"({"bitrate_kbps":2000,"type":"stream_started"})");
    EXPECT_EQ(command(R"({"cmd":"start","output_path":"/tmp/never.mp4"})").value("message", ""),
              "Transmitindo: a gravação não roda junto com a transmissão");
    // Active from the start, while the peer is still answering.
    std::int64_t first = 0;
    for (int i = 0; i < 60 && first == 0; ++i) {
        json status = command(R"({"cmd":"stream_status"})");
        EXPECT_TRUE(status.value("ativo", false)) << status.dump();
        first = status.value("bytes", 0);
        if (first == 0) std::this_thread::sleep_for(250ms);
    }
    ASSERT_GT(first, 0);
    std::this_thread::sleep_for(1s);
    json later = command(R"({"cmd":"stream_status"})");
    EXPECT_GT(later.value("bytes", 0), first);
    EXPECT_GT(later.value("quadros", 0), 0);
    EXPECT_EQ(later.value("janela", 0), 640);
    // The media really arrives at the peer.
    bool received = false;
    while (auto line = peer.read_line(3s)) {
        if (line->rfind("received ", 0) == 0) {
            received = true;
            break;
        }
    }
    EXPECT_TRUE(received);

    peer.kill_hard();
    json lost = next_json(*engine_, 30s);
    EXPECT_EQ(lost.value("type", ""), "stream_error") << lost.dump();
    EXPECT_NE(lost.value("code", 0), 0);
    EXPECT_EQ(command(R"({"cmd":"stream_stop"})").value("type", ""), "stream_stopped");
    EXPECT_EQ(command(R"({"cmd":"quit"})").value("type", ""), "quitting");
    EXPECT_EQ(engine_->wait_exit(30s), 0);
}

// Stopped while the peer is still answering: the engine waits for nothing
// and stays usable.
TEST_F(RecorderStreamingSession, AStreamStoppedWhileConnectingEndsCleanly) {
    ASSERT_NO_FATAL_FAILURE(start_peer({"--answer-delay-ms", "4000"}));
    const std::string start = R"({"cmd":"stream_start","whip_url":")" + peer_.url + R"(","bearer":"t0k3n"})";
    ASSERT_EQ(command(start).value("type", ""), "stream_started");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(command(R"({"cmd":"stream_stop"})").value("type", ""), "stream_stopped");
    EXPECT_EQ(command(R"({"cmd":"stream_status"})").value("ativo", true), false);
    ASSERT_EQ(command(start).value("type", ""), "stream_started");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(command(start).value("type", ""), "stream_started");  // a new target while connecting
    EXPECT_EQ(command(R"({"cmd":"quit"})").value("type", ""), "quitting");
    EXPECT_EQ(engine_->wait_exit(30s), 0);
}

// A peer behind a link a third as fast as the stream: what the link loses
// reaches "perdidos" through the peer's receiver reports, while the stream
// itself stays up.
TEST_F(RecorderStreamingSession, ASlowLinkShowsAsDroppedFrames) {
    ASSERT_NO_FATAL_FAILURE(start_peer({"--rate-kbps", "500"}));
    ASSERT_EQ(
        command(R"({"cmd":"stream_start","whip_url":")" + peer_.url + R"(","bearer":"t0k3n","bitrate_kbps":1500})")
            .value("type", ""),
        "stream_started");
    json status;
    for (int i = 0; i < 120; ++i) {
        std::this_thread::sleep_for(250ms);
        status = command(R"({"cmd":"stream_status"})");
        if (status.value("perdidos", 0) > 0) break;
    }
    EXPECT_TRUE(status.value("ativo", false)) << status.dump();
    EXPECT_GT(status.value("perdidos", 0), 0) << status.dump();
    EXPECT_LT(status.value("perdidos", 0), status.value("quadros", 0)) << status.dump();
    EXPECT_EQ(command(R"({"cmd":"stream_stop"})").value("type", ""), "stream_stopped");
    EXPECT_EQ(command(R"({"cmd":"quit"})").value("type", ""), "quitting");
    EXPECT_EQ(engine_->wait_exit(30s), 0);
}

// A window of the user's, painted one grey all over the screen.
ChildProcess private_window() {
    return ChildProcess({kFakeGame, "--shape", "title", "--title", "PRIVATE", "--x", "0", "--y", "0", "--width", "1920",
                         "--height", "1080", "--solid", "808080"},
                        {}, false);
}

class RecorderPrivacySession : public RecorderRecordingSession {
protected:
    bool with_game() const override { return false; }
};

TEST_F(RecorderPrivacySession, WithoutTheGameWindowTheRecordingIsBlack) {
    ChildProcess user = private_window();
    ASSERT_EQ(user.read_line(10s).value_or(""), "mapped");
    const fs::path file = tmp_.path() / "yonu_black.mp4";
    ASSERT_TRUE(record(file, 4s));
    const std::string frames = rgb_frames(file);
    ASSERT_GE(frames.size(), kFrameBytes * 30);
    for (std::size_t f = 0; f < frames.size() / kFrameBytes; ++f) {
        ASSERT_EQ(share_of_colour(frames, f, 0, 0, 0, 24), 1.0) << "frame " << f << " shows something";
    }
}

TEST_F(RecorderRecordingSession, AMovingGameWindowStaysInFrameAndNothingBesideItShows) {
    // The user's grey window fills the screen behind the game's.
    game_.reset();
    ChildProcess user = private_window();
    ASSERT_EQ(user.read_line(10s).value_or(""), "mapped");
    ChildProcess game({kFakeGame, "--x", "100", "--y", "100", "--width", "320", "--height", "240"});
    ASSERT_EQ(game.read_line(10s).value_or(""), "mapped");
    const fs::path file = tmp_.path() / "yonu_moving.mp4";
    ASSERT_TRUE(record(file, 2s, [&] {
        std::this_thread::sleep_for(1500ms);
        game.write_line("move 400 100");
        ASSERT_EQ(game.read_line(10s).value_or(""), "ok");
    }));
    const Probe p = probe(file);
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    const std::string frames = rgb_frames(file);
    const std::size_t count = frames.size() / kFrameBytes;
    ASSERT_GE(count, 60u);
    // No frame shows the grey window; the last second (after the move) shows
    // the game's bars, not black.
    for (std::size_t f = 0; f < count; ++f) {
        EXPECT_LT(share_of_colour(frames, f, 128, 128, 128, 20), 0.02) << "frame " << f;
    }
    EXPECT_LT(share_of_colour(frames, count - 1, 0, 0, 0, 24), 0.3) << "the last frame is black";
}

// The picture keeps the size it started with: a window grown since (here
// twice as wide) is scaled down to fit whole, its shape kept; one shrunk is
// padded with black at the right and the bottom; one gone is black. The
// rest of the screen never shows.
TEST_F(RecorderRecordingSession, AResizedOrHiddenGameWindowIsFittedPaddedOrBlack) {
    game_.reset();
    ChildProcess user = private_window();
    ASSERT_EQ(user.read_line(10s).value_or(""), "mapped");
    ChildProcess game({kFakeGame, "--x", "100", "--y", "100", "--width", "320", "--height", "240"});
    ASSERT_EQ(game.read_line(10s).value_or(""), "mapped");
    const fs::path file = tmp_.path() / "yonu_resized.mp4";
    ASSERT_TRUE(record(file, 1s, [&] {
        for (const char* step : {"resize 640 240", "resize 160 120", "unmap"}) {
            std::this_thread::sleep_for(1s);
            game.write_line(step);
            ASSERT_EQ(game.read_line(10s).value_or(""), "ok") << step;
        }
    }));
    const Probe p = probe(file);
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    const std::string frames = rgb_frames(file);
    const std::size_t count = frames.size() / kFrameBytes;
    ASSERT_GE(count, 90u);
    // A pixel of the 64 x 36 frame; dark within the encoder's noise.
    const auto dark = [&](std::size_t f, int col, int row) {
        const std::size_t at = f * kFrameBytes + (static_cast<std::size_t>(row) * 64 + col) * 3;
        for (int i = 0; i < 3; ++i) {
            if (static_cast<unsigned char>(frames[at + i]) > 24) return false;
        }
        return true;
    };
    const auto same = [&](std::size_t f, int col_a, int col_b, int row) {
        const std::size_t a = f * kFrameBytes + (static_cast<std::size_t>(row) * 64 + col_a) * 3;
        const std::size_t b = f * kFrameBytes + (static_cast<std::size_t>(row) * 64 + col_b) * 3;
        for (int i = 0; i < 3; ++i) {
            if (std::abs(static_cast<unsigned char>(frames[a + i]) - static_cast<unsigned char>(frames[b + i])) > 40)
                return false;
        }
        return true;
    };
    bool fitted = false, padded = false;
    for (std::size_t f = 0; f < count; ++f) {
        EXPECT_LT(share_of_colour(frames, f, 128, 128, 128, 20), 0.02) << "frame " << f;
        // Grown: all seven bars across the width (the first ends before
        // column 11, the last reaches the right edge), in the top half;
        // black below. Cut, the picture would show the first three and a
        // half bars, down to the bottom.
        bool lower_black = true;
        for (int row = 19; row < 36 && lower_black; ++row) {
            for (int col = 0; col < 64 && lower_black; ++col) lower_black = dark(f, col, row);
        }
        fitted = fitted || (lower_black && !dark(f, 1, 2) && !dark(f, 62, 2) && !same(f, 1, 11, 2));
        // Shrunk: the window's quarter at the top left, black elsewhere.
        bool rest_black = true;
        for (int row = 0; row < 36 && rest_black; ++row) {
            for (int col = 0; col < 64 && rest_black; ++col) {
                if (col >= 34 || row >= 19) rest_black = dark(f, col, row);
            }
        }
        padded = padded || (rest_black && !dark(f, 2, 2));
    }
    EXPECT_TRUE(fitted) << "no frame shows the whole grown window fitted into the picture";
    EXPECT_TRUE(padded) << "no frame shows the shrunk window padded with black";
    EXPECT_EQ(share_of_colour(frames, count - 1, 0, 0, 0, 24), 1.0)
        << "the window gone, the last frame shows something";
}

TEST_F(RecorderRecordingSession, HostileFolderNamesRecordPlayableFilesAndRunNothing) {
    for (const std::string folder : {"a$(touch X)", "b\"c", "d`e", "f\\g"}) {
        const fs::path file = tmp_.path() / folder / "yonu_hostile.mp4";
        ASSERT_TRUE(record(file, 1500ms)) << folder;
        const Probe p = probe(file);
        EXPECT_EQ(p.video_codec, "h264") << folder;
        EXPECT_GT(p.duration, 0.5) << folder;
        EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1) << folder;
    }
    EXPECT_FALSE(fs::exists("X"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "X"));
}

// Each track holds its own program's sound only: the game (440 Hz, found by
// its window and executable) on "Jogo", the vendor's voice process (1000 Hz,
// started after the recording began) on "Voz de aliados".
TEST_F(RecorderPrivacySession, EachProgramsSoundGoesToItsOwnTrackOnly) {
    ChildProcess game({std::string(YONU_BIN_DIR) + "/game-window/League of Legends.exe", "--tone-hz", "440"}, {},
                      false);
    ASSERT_EQ(game.read_line(10s).value_or(""), "mapped");
    EXPECT_EQ(command(R"({"cmd":"configure","multitrack_audio":true,"capture_voice":true,)"
                      R"("voice_process":"LeagueClient.exe","watermark_enabled":false})")
                  .value("type", ""),
              "configured");
    const fs::path file = tmp_.path() / "yonu_tracks.mp4";
    std::unique_ptr<ChildProcess> voice;
    ASSERT_TRUE(record(file, 4s, [&] {
        voice = std::make_unique<ChildProcess>(
            std::vector<std::string>{std::string(YONU_BIN_DIR) + "/game-window/LeagueClient.exe", "--no-window",
                                     "--tone-hz", "1000"},
            std::map<std::string, std::string>{}, false);
        ASSERT_EQ(voice->read_line(10s).value_or(""), "playing");
    }));
    // Tracks: 0 Mix, 1 Jogo, 2 Voz de aliados.
    EXPECT_GT(band_mean_db(file, 1, 440), -25.0);
    EXPECT_LT(band_mean_db(file, 1, 1000), -40.0);
    EXPECT_GT(band_mean_db(file, 2, 1000), -25.0);
    EXPECT_LT(band_mean_db(file, 2, 440), -40.0);
}

// The game dies mid-recording (SIGKILL: its window and its sound stream go
// at once) and the stop comes after: the engine still answers it with a file
// that plays, records again, and exits when its input closes.
TEST_F(RecorderPrivacySession, AGameKilledMidRecordingStillStopsWithAPlayableFile) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ChildProcess game({std::string(YONU_BIN_DIR) + "/game-window/League of Legends.exe", "--width", "640",
                           "--height", "360", "--tone-hz", "440"},
                          {}, false);
        ASSERT_EQ(game.read_line(10s).value_or(""), "mapped");
        const fs::path file = tmp_.path() / ("yonu_game_died_" + std::to_string(round) + ".mp4");
        json started = command(json{{"cmd", "start"}, {"output_path", file.string()}}.dump());
        ASSERT_EQ(started.value("type", ""), "started") << started.dump();
        std::this_thread::sleep_for(2s);
        game.kill_hard();
        std::this_thread::sleep_for(std::chrono::milliseconds(300 * round));
        ASSERT_TRUE(engine_->write_line(R"({"cmd":"stop"})"));
        json stopped = next_json(*engine_, 30s);
        ASSERT_EQ(stopped.value("type", ""), "stopped") << "no answer to the stop: " << stopped.dump();
        const Probe p = probe(file);
        EXPECT_EQ(p.video_codec, "h264");
        EXPECT_GT(p.duration, 1.0);
    }
    engine_->close_stdin();
    EXPECT_EQ(engine_->wait_exit(30s), 0);
}

// The engine and the windows on an X server of the test's own, with or
// without the Composite extension: the recording takes the game window's own
// picture when the server has it, and cuts the window out of the screen when
// it has not; the log names the way taken.
class RecorderOwnServer : public ::testing::TestWithParam<bool> {
protected:
    virtual bool composite() const { return GetParam(); }

    void SetUp() override {
        std::string why;
        if (!have_session(why)) GTEST_SKIP() << why;
        std::vector<std::string> xvfb = {"/usr/bin/Xvfb", "-displayfd", "1",  "-screen", "0",
                                         "1280x720x24",   "-nolisten",  "tcp"};
        if (!composite()) {
            xvfb.emplace_back("-extension");
            xvfb.emplace_back("Composite");
        }
        server_ = std::make_unique<ChildProcess>(xvfb, std::map<std::string, std::string>{}, false);
        const auto number = server_->read_line(30s);
        ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
        display_ = ":" + *number;
        // The engine's lines, as it also writes them to its standard error:
        // its log file beside the program is shared with the engines other
        // tests run at the same time.
        engine_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{kEngine},
            std::map<std::string, std::string>{{"XDG_DATA_HOME", tmp_.path().string()}, {"DISPLAY", display_}}, true,
            engine_err().string());
        json ready = next_json(*engine_);
        ASSERT_EQ(ready.value("initialized", false), true) << ready.dump();
        ASSERT_EQ(command(R"({"cmd":"configure","watermark_enabled":false})").value("type", ""), "configured");
    }

    void TearDown() override {
        engine_.reset();
        windows_.clear();
        if (server_ && server_->started()) {
            kill(server_->pid(), SIGTERM);
            server_->wait_exit(10s);
        }
    }

    json command(const std::string& line) {
        EXPECT_TRUE(engine_->write_line(line));
        return next_json(*engine_);
    }

    // A fake window on this server; waits until it shows.
    ChildProcess& window(std::vector<std::string> args) {
        args.insert(args.begin(), kFakeGame);
        windows_.push_back(
            std::make_unique<ChildProcess>(args, std::map<std::string, std::string>{{"DISPLAY", display_}}));
        EXPECT_EQ(windows_.back()->read_line(10s).value_or(""), "mapped");
        return *windows_.back();
    }

    ::testing::AssertionResult record(const fs::path& file, std::chrono::milliseconds length,
                                      const std::function<void()>& meanwhile = {}) {
        json started = command(json{{"cmd", "start"}, {"output_path", file.string()}}.dump());
        if (started.value("type", "") != "started") return ::testing::AssertionFailure() << started.dump();
        if (auto helper = muxer_helper_has_the_wake_library(engine_->pid()); !helper) return helper;
        if (meanwhile) meanwhile();
        std::this_thread::sleep_for(length);
        json stopped = command(R"({"cmd":"stop"})");
        if (stopped.value("type", "") != "stopped") {
            return ::testing::AssertionFailure() << stopped.dump() << "\n" << log_text();
        }
        return ::testing::AssertionSuccess();
    }

    fs::path engine_err() const { return tmp_.path() / "engine-stderr.txt"; }

    // What this engine logged.
    std::string log_text() const {
        std::ifstream in(engine_err());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    void expect_only_the_game_recorded(const fs::path& file);

    void expect_path_logged() const {
        const std::string text = log_text();
        const bool own = text.find("Game video: the game window's own picture (X Composite)") != std::string::npos;
        const bool cut =
            text.find(
                "Game video: the game window cut out of the screen, windows over it included (the X server "
                "has no Composite extension)") != std::string::npos;
        EXPECT_EQ(own, composite()) << text;
        EXPECT_EQ(cut, !composite()) << text;
    }

    TempDir tmp_;
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
    std::unique_ptr<ChildProcess> engine_;
    std::vector<std::unique_ptr<ChildProcess>> windows_;
};

// A grey window of another program's: beside and behind the game's always; on
// the server with Composite also over part of it, over all of it and as a
// menu (override-redirect) over it. No frame shows grey; the game's bars and
// the black block running across them do.
void RecorderOwnServer::expect_only_the_game_recorded(const fs::path& file) {
    const auto grey = [](int x, int y, int w, int h) {
        return std::vector<std::string>{"--shape", "title",           "--title",  "PRIVATE",
                                        "--x",     std::to_string(x), "--y",      std::to_string(y),
                                        "--width", std::to_string(w), "--height", std::to_string(h),
                                        "--solid", "808080"};
    };
    window(grey(0, 0, 1280, 720));
    window({"--x", "100", "--y", "100", "--width", "320", "--height", "240"});
    ASSERT_TRUE(record(file, 1s, [&] {
        if (!composite()) return;
        std::this_thread::sleep_for(1s);
        window(grey(250, 150, 300, 200));
        std::this_thread::sleep_for(1s);
        auto menu = grey(180, 180, 120, 120);
        menu.emplace_back("--override-redirect");
        window(menu);
        std::this_thread::sleep_for(1s);
        window(grey(0, 0, 1280, 720));
    }));
    expect_path_logged();
    const Probe p = probe(file);
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    const std::string frames = rgb_frames(file);
    const std::size_t count = frames.size() / kFrameBytes;
    ASSERT_GE(count, composite() ? 90u : 20u);
    std::size_t changes = 0;
    for (std::size_t f = 0; f < count; ++f) {
        EXPECT_LT(share_of_colour(frames, f, 128, 128, 128, 20), 0.02) << "frame " << f << " shows another window";
        EXPECT_LT(share_of_colour(frames, f, 0, 0, 0, 24), 0.5) << "frame " << f << " is not the game's picture";
        if (f > 0 && frames.compare(f * kFrameBytes, kFrameBytes, frames, (f - 1) * kFrameBytes, kFrameBytes) != 0)
            ++changes;
    }
    EXPECT_GT(changes, count / 2) << "the game's picture does not move";
}

// Straight to the encoder.
TEST_P(RecorderOwnServer, OnlyTheGameWindowsOwnPictureIsRecorded) {
    expect_only_the_game_recorded(tmp_.path() / "yonu_own_picture.mp4");
}

// Through the scene, under a watermark (a small blue mark at the bottom left).
TEST_P(RecorderOwnServer, OnlyTheGameWindowsOwnPictureIsRecordedUnderTheWatermark) {
    const fs::path watermark = tmp_.path() / "yonu-watermark.png";
    run_and_capture({std::string(YONU_BIN_DIR) + "/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                     "color=c=blue:s=832x274", "-frames:v", "1", watermark.string()});
    ASSERT_EQ(
        command(json{{"cmd", "configure"}, {"watermark_enabled", true}, {"watermark_path", watermark.string()}}.dump())
            .value("type", ""),
        "configured");
    expect_only_the_game_recorded(tmp_.path() / "yonu_own_picture_scene.mp4");
    EXPECT_EQ(log_text().find("straight to the encoder"), std::string::npos) << "the scene was not drawn";
}

// The game's window closes and its id comes back at once as a grey window of
// another program's, at the same place: nothing of that window is recorded.
// Few frames a second, so that the engine's look at the window is unlikely
// to fall between the two.
TEST_P(RecorderOwnServer, AWindowIdReusedByAnotherProgramIsNotRecorded) {
    ASSERT_EQ(command(R"({"cmd":"configure","fps":4})").value("type", ""), "configured");
    ChildProcess& game = window({"--x", "100", "--y", "100", "--width", "320", "--height", "240", "--print-id"});
    const std::string line = game.read_line(10s).value_or("");
    ASSERT_EQ(line.rfind("window 0x", 0), 0u) << line;
    const std::string id = line.substr(7);
    ChildProcess other({kFakeGame, "--shape", "title", "--title", "PRIVATE", "--x", "100", "--y", "100", "--width",
                        "320", "--height", "240", "--solid", "808080", "--take-id", id},
                       {{"DISPLAY", display_}});
    const fs::path file = tmp_.path() / "yonu_reused.mp4";
    ASSERT_TRUE(record(file, 4s, [&] {
        std::this_thread::sleep_for(1500ms);
        game.kill_hard();
        other.write_line("go");
        ASSERT_EQ(other.read_line(10s).value_or(""), "mapped");
        ASSERT_EQ(other.read_line(10s).value_or(""), line) << "the other window did not get the game window's id";
    }));
    expect_path_logged();
    const std::string frames = rgb_frames(file);
    const std::size_t count = frames.size() / kFrameBytes;
    ASSERT_GE(count, 12u);
    EXPECT_LT(share_of_colour(frames, 0, 0, 0, 0, 24), 0.5) << "the game's picture is missing";
    for (std::size_t f = 0; f < count; ++f) {
        EXPECT_LT(share_of_colour(frames, f, 128, 128, 128, 20), 0.02) << "frame " << f << " shows another window";
    }
}

// A prefix with Wine's virtual desktop: the game's window is a child of
// Wine's desktop window inside a frame, and still the one recorded.
TEST_P(RecorderOwnServer, TheGameWindowInsideWinesVirtualDesktopIsRecorded) {
    window({"--shape", "desktop", "--x", "100", "--y", "100", "--width", "320", "--height", "240"});
    const fs::path file = tmp_.path() / "yonu_virtual_desktop.mp4";
    ASSERT_TRUE(record(file, 2s));
    expect_path_logged();
    const Probe p = probe(file);
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    const std::string frames = rgb_frames(file);
    const std::size_t count = frames.size() / kFrameBytes;
    ASSERT_GE(count, 20u);
    for (std::size_t f = 0; f < count; ++f)
        EXPECT_LT(share_of_colour(frames, f, 0, 0, 0, 24), 0.5) << "frame " << f << " is not the game's picture";
}

// The log says the game's picture is read only once a window is found and
// a frame read from it: a recording with no game window says nothing of the
// kind; the game's window shown mid-way is named, with its process.
TEST_P(RecorderOwnServer, TheLogNamesTheCaptureOnlyOnceAWindowIsRead) {
    const fs::path file = tmp_.path() / "yonu_no_window_yet.mp4";
    std::string pid;
    ASSERT_TRUE(record(file, 1500ms, [&] {
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(log_text().find("Game video: the game window"), std::string::npos) << log_text();
        pid = std::to_string(window({"--x", "100", "--y", "100", "--width", "320", "--height", "240"}).pid());
    }));
    const std::string text = log_text();
    EXPECT_NE(text.find("Game video: looking for the game window"), std::string::npos) << text;
    const std::string named = composite() ? "Game video: the game window's own picture (X Composite): window 0x"
                                          : "Game video: the game window cut out of the screen";
    const std::size_t at = text.find(named);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("of process " + pid + ", 320x240", at), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Servers, RecorderOwnServer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithComposite" : "WithoutComposite";
                         });

// The pointer is drawn over the game's picture only while it is over the
// game's window itself: inside Wine's virtual desktop, a window of another
// program over the game hides it, as it would on the screen.
class RecorderOwnServerWithComposite : public RecorderOwnServer {
protected:
    bool composite() const override { return true; }
};

// Frames at their own size as raw RGB.
std::string rgb_frames_unscaled(const fs::path& file) {
    return shell_output(std::string(YONU_BIN_DIR) + "/ffmpeg -v error -i '" + file.string() +
                        "' -pix_fmt rgb24 -f rawvideo - 2>/dev/null");
}

TEST_F(RecorderOwnServerWithComposite, InWinesDesktopThePointerShowsOnlyOverTheGamesOwnWindow) {
    ChildProcess& game = window({"--shape", "desktop", "--x", "100", "--y", "100", "--width", "320", "--height", "240",
                                 "--solid", "00c000", "--print-id"});
    const std::string id = game.read_line(10s).value_or("");
    ASSERT_EQ(id.rfind("window 0x", 0), 0u) << id;
    ::Display* x = XOpenDisplay(display_.c_str());
    ASSERT_NE(x, nullptr);
    Window root = 0, desktop = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    ASSERT_TRUE(
        XQueryTree(x, static_cast<Window>(std::stoul(id.substr(7), nullptr, 16)), &root, &desktop, &children, &n));
    if (children) XFree(children);
    // Another program's window in Wine's desktop, over the game's lower right.
    // The game's picture of Wine's desktop holds what lies over the game
    // there; painted in the game's own green, only a pointer drawn over it
    // would mark it.
    const Window other = XCreateSimpleWindow(x, desktop, 250, 150, 200, 200, 0, 0, 0x00c000);
    XMapWindow(x, other);
    XWarpPointer(x, None, root, 0, 0, 0, 0, 320, 220);  // over the other window, inside the game's rectangle
    XSync(x, False);
    const fs::path file = tmp_.path() / "yonu_pointer.mp4";
    ASSERT_TRUE(record(file, 1500ms, [&] {
        std::this_thread::sleep_for(1500ms);
        XWarpPointer(x, None, root, 0, 0, 0, 0, 180, 160);  // over the game's own window
        XSync(x, False);
    }));
    XCloseDisplay(x);

    // Pixels that are not the game's green around a point of the picture.
    const std::string frames = rgb_frames_unscaled(file);
    constexpr std::size_t kBytes = std::size_t{320} * 240 * 3;
    const std::size_t count = frames.size() / kBytes;
    ASSERT_GE(count, 60u);
    auto marks_near = [&](std::size_t f, int cx, int cy) {
        int marks = 0;
        for (int y = cy - 12; y <= cy + 12; ++y) {
            for (int x = cx - 12; x <= cx + 12; ++x) {
                const std::size_t at = f * kBytes + (static_cast<std::size_t>(y) * 320 + x) * 3;
                const int r = static_cast<unsigned char>(frames[at]), g = static_cast<unsigned char>(frames[at + 1]),
                          b = static_cast<unsigned char>(frames[at + 2]);
                marks += r > 90 || b > 90 || g < 100;
            }
        }
        return marks;
    };
    // The pointer at (320, 220) on the screen is (220, 120) in the game's
    // picture; at (180, 160), (80, 60). Frames before the game's first
    // picture (black, on a loaded machine) say nothing of the pointer.
    auto green_at = [&](std::size_t f, std::size_t px, std::size_t py) {
        const std::size_t at = f * kBytes + (py * 320 + px) * 3;
        const int r = static_cast<unsigned char>(frames[at]), g = static_cast<unsigned char>(frames[at + 1]),
                  b = static_cast<unsigned char>(frames[at + 2]);
        return r <= 90 && b <= 90 && g >= 100;
    };
    // Drawn whole: green in the corner and just above left of the point (a
    // pointer reaches right and down from where it points).
    auto game_shown = [&](std::size_t f) { return green_at(f, 20, 20) && green_at(f, 200, 100); };
    std::size_t judged = 0;
    for (std::size_t f = 0; f < count / 3; ++f) {
        if (!game_shown(f)) continue;
        ++judged;
        EXPECT_EQ(marks_near(f, 220, 120), 0) << "frame " << f;
    }
    EXPECT_GT(judged, count / 6) << "the game's picture came late";
    std::size_t shown = 0;
    for (std::size_t f = count * 3 / 4; f < count; ++f) shown += marks_near(f, 80, 60) > 10;
    EXPECT_GT(shown, (count - count * 3 / 4) / 2) << "the pointer over the game is not drawn";
}

// The engine under each window manager of the players' desktops, on an X
// server of the test's own: the game in a plain window and inside Wine's
// virtual desktop is recorded, its picture in every frame after the first
// second.
class RecorderUnderWindowManager : public ::testing::TestWithParam<WindowManager> {};

TEST_P(RecorderUnderWindowManager, RecordsTheGameInAPlainWindowAndInWinesDesktop) {
    std::string why;
    if (!have_session(why)) GTEST_SKIP() << why;
    WmDesktop desktop(GetParam());
    ASSERT_EQ(desktop.failure(), "");
    TempDir tmp;
    const fs::path log = tmp.path() / "engine-stderr.txt";
    ChildProcess engine({kEngine}, {{"XDG_DATA_HOME", tmp.path().string()}, {"DISPLAY", desktop.display()}}, true,
                        log.string());
    json ready = next_json(engine);
    ASSERT_EQ(ready.value("initialized", false), true) << ready.dump();
    auto command = [&](const std::string& line) {
        EXPECT_TRUE(engine.write_line(line));
        return next_json(engine);
    };
    auto engine_log = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ASSERT_EQ(command(R"({"cmd":"configure","watermark_enabled":false,"fps":20})").value("type", ""), "configured");
    for (const char* shape : {"riot", "desktop"}) {
        SCOPED_TRACE(shape);
        ChildProcess game({kFakeGame, "--shape", shape, "--x", "100", "--y", "100", "--width", "320", "--height", "240",
                           "--print-id"},
                          {{"DISPLAY", desktop.display()}});
        ASSERT_EQ(game.read_line(20s).value_or(""), "mapped");
        const std::string id = game.read_line(10s).value_or("");
        ASSERT_EQ(id.rfind("window 0x", 0), 0u) << id;
        ASSERT_TRUE(desktop.wait_listed(static_cast<Window>(std::stoul(id.substr(7), nullptr, 16))));
        const fs::path file = tmp.path() / (std::string("yonu_") + shape + ".mp4");
        ASSERT_EQ(command(json{{"cmd", "start"}, {"output_path", file.string()}}.dump()).value("type", ""), "started");
        std::this_thread::sleep_for(3s);
        const json stopped = command(R"({"cmd":"stop"})");
        // A stop that failed shows the engine's account of it (what reached
        // the muxer before and after the forced stop).
        ASSERT_EQ(stopped.value("type", ""), "stopped") << stopped.dump() << "\n" << engine_log();

        const Probe p = probe(file);
        EXPECT_EQ(p.width, 320);
        EXPECT_EQ(p.height, 240);
        const std::string frames = rgb_frames(file);
        const std::size_t count = frames.size() / kFrameBytes;
        ASSERT_GE(count, 40u);
        for (std::size_t f = 20; f < count; ++f) {
            EXPECT_LT(share_of_colour(frames, f, 0, 0, 0, 24), 0.5) << "frame " << f << " is not the game's picture";
        }
    }
    const std::string text = engine_log();
    EXPECT_NE(text.find("Game video: the game window's own picture (X Composite): window 0x"), std::string::npos)
        << text;
}

INSTANTIATE_TEST_SUITE_P(Desktops, RecorderUnderWindowManager, ::testing::ValuesIn(testing::window_managers()),
                         [](const ::testing::TestParamInfo<WindowManager>& info) {
                             return std::string(info.param.name);
                         });

// The voice chat's and the coach's tracks on a Linux desktop: a tone of a
// program named "Discord" (the voice chat's native build) goes to the allies'
// voice track, one of the desktop program "yonu" to the coach's, and one of
// any other program to neither.
TEST_F(RecorderPrivacySession, TheVoiceChatAndTheCoachAreRecordedUnderTheirLinuxNames) {
    EXPECT_EQ(command(R"({"cmd":"configure","multitrack_audio":true,"capture_discord":true,"capture_coach":true,)"
                      R"("watermark_enabled":false})")
                  .value("type", ""),
              "configured");
    const fs::path file = tmp_.path() / "yonu_linux_names.mp4";
    std::vector<std::unique_ptr<ChildProcess>> players;
    ASSERT_TRUE(record(file, 4s, [&] {
        const std::pair<std::string, const char*> programs[] = {
            {std::string(YONU_BIN_DIR) + "/game-window/Discord", "1000"},
            {std::string(YONU_BIN_DIR) + "/game-window/yonu", "600"},
            {kFakeGame, "1500"},
        };
        for (const auto& [program, hz] : programs) {
            players.push_back(
                std::make_unique<ChildProcess>(std::vector<std::string>{program, "--no-window", "--tone-hz", hz},
                                               std::map<std::string, std::string>{}, false));
            ASSERT_EQ(players.back()->read_line(10s).value_or(""), "playing") << program;
        }
    }));
    // Tracks: 0 Mix, 1 Jogo, 2 Voz de aliados, 3 Coach Yonu.
    EXPECT_GT(band_mean_db(file, 2, 1000), -25.0);
    EXPECT_LT(band_mean_db(file, 2, 600), -40.0);
    EXPECT_LT(band_mean_db(file, 2, 1500), -40.0);
    EXPECT_GT(band_mean_db(file, 3, 600), -25.0);
    EXPECT_LT(band_mean_db(file, 3, 1000), -40.0);
    EXPECT_LT(band_mean_db(file, 3, 1500), -40.0);
}

// Programs the coach and the voice chat started are not theirs: a browser
// "yonu" opened for a link (1500 Hz) and a program Discord started (1700 Hz)
// are on neither track, while the coach's own voice (600 Hz) and its web
// engine's sound (800 Hz) are on the coach's.
TEST_F(RecorderPrivacySession, AProgramTheCoachOrTheVoiceChatStartedIsOnNoTrack) {
    EXPECT_EQ(command(R"({"cmd":"configure","multitrack_audio":true,"capture_discord":true,"capture_coach":true,)"
                      R"("watermark_enabled":false})")
                  .value("type", ""),
              "configured");
    const fs::path file = tmp_.path() / "yonu_children.mp4";
    const std::string dir = std::string(YONU_BIN_DIR) + "/game-window/";
    std::vector<std::unique_ptr<ChildProcess>> players;
    ASSERT_TRUE(record(file, 4s, [&] {
        const std::vector<std::string> programs[] = {
            {dir + "yonu", "--no-window", "--tone-hz", "600", "--child", dir + "WebKitWebProcess", "800", "--child",
             kFakeGame, "1500"},
            {dir + "Discord", "--no-window", "--tone-hz", "1000", "--child", kFakeGame, "1700"},
        };
        for (const auto& argv : programs) {
            players.push_back(std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, false));
            ASSERT_EQ(players.back()->read_line(10s).value_or(""), "playing") << argv[0];
        }
    }));
    // Tracks: 0 Mix, 1 Jogo, 2 Voz de aliados, 3 Coach Yonu.
    EXPECT_GT(band_mean_db(file, 2, 1000), -25.0);
    EXPECT_GT(band_mean_db(file, 3, 600), -25.0);
    EXPECT_GT(band_mean_db(file, 3, 800), -25.0);
    for (int track : {2, 3}) {
        for (int hz : {1500, 1700}) EXPECT_LT(band_mean_db(file, track, hz), -40.0) << track << " " << hz;
    }
}

// One command to the engine, and its answer.
json engine_command(ChildProcess& engine, const std::string& line) {
    EXPECT_TRUE(engine.write_line(line));
    return next_json(engine);
}

// The recording stopped and the engine ended: fails, and leaves the engine
// be, when the stop is not acknowledged.
::testing::AssertionResult stop_and_quit(ChildProcess& engine) {
    const json stopped = engine_command(engine, R"({"cmd":"stop"})");
    if (stopped.value("type", "") != "stopped") return ::testing::AssertionFailure() << "the stop: " << stopped.dump();
    EXPECT_EQ(engine_command(engine, R"({"cmd":"quit"})").value("type", ""), "quitting");
    engine.wait_exit(30s);
    return ::testing::AssertionSuccess();
}

// A PulseAudio server of the test's own with two outputs, so that changing
// its default output disturbs no other test.
class OwnSoundServer {
public:
    OwnSoundServer() {
        char pattern[] = "/tmp/yonu-pulse-XXXXXX";
        dir_ = mkdtemp(pattern);
        server_ = "unix:" + (dir_ / "native").string();
        start();
    }
    ~OwnSoundServer() {
        process_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Ended and started again on the same socket, as a restart of the
    // user's sound server does; true once it answers again.
    bool restart() {
        kill(process_->pid(), SIGTERM);
        process_->wait_exit(10s);
        process_.reset();
        start();
        return ready_;
    }
    void start() {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{
                "/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
                "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string(),
                "--load=module-null-sink sink_name=yonu_out_a", "--load=module-null-sink sink_name=yonu_out_b",
                // The microphone: what is played into this sink is heard on its monitor.
                "--load=module-null-sink sink_name=yonu_mic"},
            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", dir_.string()},
                                               {"PULSE_RUNTIME_PATH", (dir_ / "runtime").string()},
                                               {"PULSE_SERVER", ""}},
            false, (dir_ / "pulseaudio.log").string());

        for (int i = 0; i < 100 && !pactl("info"); ++i) std::this_thread::sleep_for(100ms);
        ready_ = pactl("set-default-sink yonu_out_a");
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return server_; }
    bool pactl(const std::string& args) const {
        return std::system(("PULSE_SERVER=" + server_ + " pactl " + args + " >/dev/null 2>&1").c_str()) == 0;
    }
    // Every program's playback stream goes to `sink`.
    bool move_all_to(const std::string& sink) const {
        const std::string list = shell_output("PULSE_SERVER=" + server_ + " pactl list short sink-inputs");
        std::istringstream lines(list);
        bool any = false;
        for (std::string line; std::getline(lines, line);) {
            const std::string index = line.substr(0, line.find('\t'));
            if (index.empty()) continue;
            any = pactl("move-sink-input " + index + " " + sink) || any;
        }
        return any;
    }
    std::string log() const {
        std::ifstream in(dir_ / "pulseaudio.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    fs::path dir_;
    std::string server_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

// The mean level of track `track` around `hz` in [from, from + length) s.
double band_mean_db_between(const fs::path& file, int track, int hz, double from, double length) {
    const std::string band = "bandpass=f=" + std::to_string(hz) + ":width_type=q:w=8";
    const std::string cmd = std::string(YONU_BIN_DIR) + "/ffmpeg -hide_banner -nostats -i '" + file.string() +
                            "' -map 0:a:" + std::to_string(track) + " -af atrim=start=" + std::to_string(from) +
                            ":duration=" + std::to_string(length) + "," + band + "," + band +
                            ",volumedetect -f null - 2>&1";
    const std::string out = shell_output(cmd);
    const std::size_t at = out.find("mean_volume: ");
    return at == std::string::npos ? -999 : std::atof(out.c_str() + at + 13);
}

// The microphone's tone (700 Hz), played into the sound server's "yonu_mic"
// sink, whose monitor the engine records as the microphone.
std::unique_ptr<ChildProcess> microphone_tone(std::map<std::string, std::string> env) {
    env["PULSE_SINK"] = "yonu_mic";
    auto mic = std::make_unique<ChildProcess>(std::vector<std::string>{kFakeGame, "--no-window", "--tone-hz", "700"},
                                              env, false);
    EXPECT_EQ(mic->read_line(10s).value_or(""), "playing");
    return mic;
}

constexpr char kConfigureWithMicrophone[] =
    R"({"cmd":"configure","multitrack_audio":true,"capture_discord":true,"capture_mic":true,)"
    R"("mic_device_id":"yonu_mic.monitor","watermark_enabled":false})";

// Tracks: 0 Mix, 1 Jogo, 2 Microfone, 3 Voz de aliados. Every second of
// [from, to) holds the game's tone in its track, the microphone's in its,
// and the Mix holds the microphone's. The voice chat's is looked for only
// where it plays.
void expect_every_track_holds_its_tone(const fs::path& file, double from, double to, const char* when,
                                       bool voice = true) {
    for (double at = from; at + 1.0 <= to; at += 0.5) {
        EXPECT_GT(band_mean_db_between(file, 1, 440, at, 1.0), -30.0) << "game silent at " << at << " s, " << when;
        EXPECT_GT(band_mean_db_between(file, 2, 700, at, 1.0), -30.0)
            << "microphone silent at " << at << " s, " << when;
        EXPECT_GT(band_mean_db_between(file, 0, 700, at, 1.0), -30.0)
            << "microphone missing from the Mix at " << at << " s, " << when;
        if (voice)
            EXPECT_GT(band_mean_db_between(file, 3, 1000, at, 1.0), -30.0)
                << "voice silent at " << at << " s, " << when;
    }
}

// The sound server moves the game's and the voice chat's streams: first the
// default output changes (the streams follow it), then each stream is moved
// back by hand, as a user choosing an output does. Each track keeps its
// program's tone throughout, with no second of silence.
TEST(RecorderSoundServer, EachTrackFollowsItsProgramWhenTheServerMovesItsStream) {
    std::string why;
    if (!have_session(why)) GTEST_SKIP() << why;
    OwnSoundServer pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    const std::map<std::string, std::string> env{{"PULSE_SERVER", pulse.address()}};
    TempDir tmp;
    std::map<std::string, std::string> engine_env = env;
    engine_env["XDG_DATA_HOME"] = tmp.path().string();
    ChildProcess game({std::string(YONU_BIN_DIR) + "/game-window/League of Legends.exe", "--tone-hz", "440"}, env,
                      false);
    ASSERT_EQ(game.read_line(10s).value_or(""), "mapped");
    ChildProcess voice({std::string(YONU_BIN_DIR) + "/game-window/Discord", "--no-window", "--tone-hz", "1000"}, env,
                       false);
    ASSERT_EQ(voice.read_line(10s).value_or(""), "playing");
    ChildProcess engine({kEngine}, engine_env);
    ASSERT_EQ(next_json(engine).value("initialized", false), true);
    ASSERT_EQ(
        engine_command(
            engine, R"({"cmd":"configure","multitrack_audio":true,"capture_discord":true,"watermark_enabled":false})")
            .value("type", ""),
        "configured");
    const fs::path file = tmp.path() / "yonu_moved.mp4";
    ASSERT_EQ(engine_command(engine, json{{"cmd", "start"}, {"output_path", file.string()}}.dump()).value("type", ""),
              "started");
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(pulse.pactl("set-default-sink yonu_out_b"));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(pulse.move_all_to("yonu_out_a"));
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(stop_and_quit(engine));

    const double length = probe(file).duration;
    ASSERT_GT(length, 5.0);
    // Tracks: 0 Mix, 1 Jogo, 2 Voz de aliados. Every second after the first
    // holds the tone.
    for (double from = 1.0; from + 1.0 <= length - 0.3; from += 0.5) {
        EXPECT_GT(band_mean_db_between(file, 1, 440, from, 1.0), -30.0) << "game silent at " << from << " s";
        EXPECT_GT(band_mean_db_between(file, 2, 1000, from, 1.0), -30.0) << "voice silent at " << from << " s";
    }
}

// The sound server restarts mid-match, on the same socket: each track holds
// its program's tone again within a couple of seconds of its return (the
// programs, as programs do, connect to it again at once).
TEST(RecorderSoundServer, EachTrackHoldsItsProgramAgainAfterTheServerRestarts) {
    std::string why;
    if (!have_session(why)) GTEST_SKIP() << why;
    OwnSoundServer pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    const std::map<std::string, std::string> env{{"PULSE_SERVER", pulse.address()}};
    TempDir tmp;
    std::map<std::string, std::string> engine_env = env;
    engine_env["XDG_DATA_HOME"] = tmp.path().string();
    ChildProcess game({std::string(YONU_BIN_DIR) + "/game-window/League of Legends.exe", "--tone-hz", "440"}, env,
                      false);
    ASSERT_EQ(game.read_line(10s).value_or(""), "mapped");
    ChildProcess voice({std::string(YONU_BIN_DIR) + "/game-window/Discord", "--no-window", "--tone-hz", "1000"}, env,
                       false);
    ASSERT_EQ(voice.read_line(10s).value_or(""), "playing");
    const auto mic = microphone_tone(env);
    ChildProcess engine({kEngine}, engine_env);
    ASSERT_EQ(next_json(engine).value("initialized", false), true);
    ASSERT_EQ(engine_command(engine, kConfigureWithMicrophone).value("type", ""), "configured");
    const fs::path file = tmp.path() / "yonu_restarted.mp4";
    ASSERT_EQ(engine_command(engine, json{{"cmd", "start"}, {"output_path", file.string()}}.dump()).value("type", ""),
              "started");
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(pulse.restart()) << pulse.log();
    const double back = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(stop_and_quit(engine));

    // The file holds the 5 s after the return, less what libobs' audio
    // buffering takes on a loaded machine (up to its maximum, about 1 s,
    // seen reached in a run beside the whole suite).
    const double length = probe(file).duration;
    ASSERT_GT(length, back + 3.5);
    // Before the restart, and from two seconds after the server's return to the end.
    expect_every_track_holds_its_tone(file, 0.8, 1.8, "before the restart");
    expect_every_track_holds_its_tone(file, back + 2.0, length - 0.3, "after the restart");
}

// A socket that takes every connection and never answers: a sound server
// caught starting or going away by a client's connection.
class MuteServer {
public:
    explicit MuteServer(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
        if (ok_)
            thread_ = std::thread([this] {
                for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                    held_.push_back(c);
                    ++count_;
                }
            });
    }
    ~MuteServer() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        for (int c : held_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    // How many connections it has taken so far (read while it takes more).
    std::size_t held() const { return count_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::thread thread_;
    std::vector<int> held_;  // the accepting thread's, until it is joined
    std::atomic<std::size_t> count_{0};
};

// The engine's connection reaches a server that takes it and then says
// nothing; the address then leads to the working server. The connection is
// given up after a few seconds and the game's sound is recorded from the
// working server, instead of the track staying silent until libpulse's own
// 30 s run out.
TEST(RecorderSoundServer, AServerThatNeverAnswersIsGivenUpForTheOneThatDoes) {
    std::string why;
    if (!have_session(why)) GTEST_SKIP() << why;
    OwnSoundServer pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    TempDir tmp;
    const fs::path mute_path = tmp.path() / "mute";
    MuteServer mute(mute_path);
    ASSERT_TRUE(mute.ok());
    // The engine's address: first the mute socket, then the working one.
    const fs::path address = tmp.path() / "server";
    fs::create_symlink(mute_path, address);
    ChildProcess game({std::string(YONU_BIN_DIR) + "/game-window/League of Legends.exe", "--tone-hz", "440"},
                      {{"PULSE_SERVER", pulse.address()}}, false);
    ASSERT_EQ(game.read_line(10s).value_or(""), "mapped");
    ChildProcess engine({kEngine},
                        {{"PULSE_SERVER", "unix:" + address.string()}, {"XDG_DATA_HOME", tmp.path().string()}});
    ASSERT_EQ(next_json(engine).value("initialized", false), true);
    ASSERT_EQ(engine_command(engine, R"({"cmd":"configure","multitrack_audio":true,"watermark_enabled":false})")
                  .value("type", ""),
              "configured");
    const fs::path file = tmp.path() / "yonu_answered.mp4";
    ASSERT_EQ(engine_command(engine, json{{"cmd", "start"}, {"output_path", file.string()}}.dump()).value("type", ""),
              "started");
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 100 && mute.held() == 0; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GT(mute.held(), 0u) << "the engine never reached the mute server";
    const fs::path next = tmp.path() / "server.next";
    fs::create_symlink(pulse.address().substr(5), next);
    fs::rename(next, address);
    const double switched = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(12s);
    ASSERT_TRUE(stop_and_quit(engine));

    const double length = probe(file).duration;
    ASSERT_GT(length, switched + 10.0);
    // Given up after its three seconds, tried again within a second, and
    // the game's stream found: well within the recording's last seconds.
    for (double at = switched + 7.0; at + 1.0 <= length - 0.3; at += 1.0)
        EXPECT_GT(band_mean_db_between(file, 1, 440, at, 1.0), -30.0) << "game silent at " << at << " s";
}

// PipeWire's pulse layer with its session manager, in a runtime folder and
// on a session bus of the test's own, with one output (a null sink): the
// sound server of most players' desktops now. It announces a program's
// stream before its session manager links the stream to an output.
class OwnPipeWire {
public:
    OwnPipeWire() {
        char pattern[] = "/tmp/yonu-pipewire-XXXXXX";
        dir_ = mkdtemp(pattern);
        fs::create_directories(dir_ / "runtime");
        fs::permissions(dir_ / "runtime", fs::perms::owner_all);
        fs::create_directories(dir_ / "config" / "pipewire" / "pipewire.conf.d");
        std::ofstream(dir_ / "config" / "pipewire" / "pipewire.conf.d" / "yonu-null.conf")
            << "context.objects = [\n"
               "  { factory = adapter\n"
               "    args = { factory.name = support.null-audio-sink node.name = \"yonu_null\"\n"
               "             media.class = Audio/Sink object.linger = true audio.position = [ FL FR ]\n"
               "             priority.session = 2000 } }\n"
               // The microphone: what is played into this sink is heard on its monitor.
               "  { factory = adapter\n"
               "    args = { factory.name = support.null-audio-sink node.name = \"yonu_mic\"\n"
               "             media.class = Audio/Sink object.linger = true audio.position = [ FL FR ]\n"
               "             priority.session = 100 } }\n"
               "]\n";
        env_ = {{"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                {"HOME", dir_.string()},
                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"XDG_STATE_HOME", (dir_ / "state").string()},
                {"PULSE_SERVER", ""},
                {"PULSE_RUNTIME_PATH", ""},
                {"DISPLAY", ""}};
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{
                "/bin/sh", "-c",
                "exec setpriv --pdeathsig KILL dbus-daemon --session --nofork --print-address=3 3>&1 >\"$0\" 2>&1",
                (dir_ / "bus.log").string()},
            env_, false);
        const auto address = bus_->read_line(30s);
        if (!address || address->empty()) return;
        env_["DBUS_SESSION_BUS_ADDRESS"] = *address;
        server_ = "unix:" + (dir_ / "runtime" / "pulse" / "native").string();
        start();
    }
    ~OwnPipeWire() {
        stop();
        bus_.reset();
        std::error_code ec;
        if (!std::getenv("YONU_KEEP_TEST_FILES")) fs::remove_all(dir_, ec);
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return server_; }
    // All three ended and started again, as "systemctl --user restart
    // pipewire" does; true once the pulse layer answers again.
    bool restart() {
        stop();
        start();
        return ready_;
    }
    std::string log() const {
        std::string all;
        for (const char* name : {"pipewire", "wireplumber", "pipewire-pulse"}) {
            std::ifstream in(dir_ / (std::string(name) + ".log"));
            all += std::string(name) + ":\n" +
                   std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        return all;
    }

private:
    void start() {
        ready_ = false;
        // The session manager and the pulse layer only once PipeWire answers:
        // WirePlumber started before that gives up at once ("Failed to
        // connect to PipeWire"), while the pulse layer waits and answers, so
        // the server would look ready with nothing there to link a stream
        // to its output, and every stream silent.
        launch("pipewire");
        const std::string pipewire_env = "XDG_RUNTIME_DIR='" + (dir_ / "runtime").string() + "' ";
        if (!poll_until([&] { return std::system((pipewire_env + "pw-cli info 0 >/dev/null 2>&1").c_str()) == 0; }))
            return;
        launch("wireplumber");
        launch("pipewire-pulse");
        // Up, with its output known to the session manager (which names the
        // default in its metadata) and to the pulse layer.
        ready_ = poll_until([&] {
            return shell_output(pipewire_env + "pw-metadata -n default 0 default.audio.sink 2>/dev/null")
                           .find("yonu_null") != std::string::npos &&
                   shell_output("PULSE_SERVER=" + server_ + " pactl get-default-sink 2>/dev/null").find("yonu_null") !=
                       std::string::npos;
        });
    }
    void launch(const char* name) {
        programs_.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c", "exec setpriv --pdeathsig KILL \"$1\" >>\"$0\" 2>&1",
                                     (dir_ / (std::string(name) + ".log")).string(), name},
            env_, false));
    }
    // Within 15 s.
    static bool poll_until(const std::function<bool()>& done) {
        for (int i = 0; i < 150; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    void stop() {
        for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) {
            kill((*it)->pid(), SIGTERM);
            (*it)->wait_exit(10s);
        }
        programs_.clear();
    }

    fs::path dir_;
    std::string server_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<ChildProcess> bus_;
    std::vector<std::unique_ptr<ChildProcess>> programs_;
    bool ready_ = false;
};

// Under PipeWire's pulse layer: the voice chat's stream, opened mid-match
// (joining a call), is captured once the session manager links it; then
// PipeWire restarts, and each track holds its program's tone again.
TEST(RecorderSoundServer, UnderPipeWireAStreamOpenedLaterAndARestartAreFollowed) {
    std::string why;
    if (!have_session(why)) GTEST_SKIP() << why;
    OwnPipeWire pipewire;
    ASSERT_TRUE(pipewire.ready()) << pipewire.log();
    const std::map<std::string, std::string> env{{"PULSE_SERVER", pipewire.address()}};
    TempDir tmp;
    std::map<std::string, std::string> engine_env = env;
    engine_env["XDG_DATA_HOME"] = tmp.path().string();
    ChildProcess game({std::string(YONU_BIN_DIR) + "/game-window/League of Legends.exe", "--tone-hz", "440"}, env,
                      false);
    ASSERT_EQ(game.read_line(10s).value_or(""), "mapped");
    const auto mic = microphone_tone(env);
    ChildProcess engine({kEngine}, engine_env);
    ASSERT_EQ(next_json(engine).value("initialized", false), true);
    ASSERT_EQ(engine_command(engine, kConfigureWithMicrophone).value("type", ""), "configured");
    const fs::path file = tmp.path() / "yonu_pipewire.mp4";
    ASSERT_EQ(engine_command(engine, json{{"cmd", "start"}, {"output_path", file.string()}}.dump()).value("type", ""),
              "started");
    const auto started = std::chrono::steady_clock::now();
    auto now = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    std::this_thread::sleep_for(1s);
    ChildProcess voice({std::string(YONU_BIN_DIR) + "/game-window/Discord", "--no-window", "--tone-hz", "1000"}, env,
                       false);
    ASSERT_EQ(voice.read_line(10s).value_or(""), "playing");
    const double joined = now();
    std::this_thread::sleep_for(3500ms);
    const double restarted = now();
    ASSERT_TRUE(pipewire.restart()) << pipewire.log();
    const double back = now();
    std::this_thread::sleep_for(7s);
    ASSERT_TRUE(stop_and_quit(engine));

    // Less libobs' audio buffering on a loaded machine (up to about 1 s).
    const double length = probe(file).duration;
    ASSERT_GT(length, back + 5.5);
    // Tracks: 0 Mix, 1 Jogo, 2 Microfone, 3 Voz de aliados.
    for (double from = joined + 1.5; from + 1.0 <= restarted; from += 0.5) {
        EXPECT_GT(band_mean_db_between(file, 3, 1000, from, 1.0), -30.0) << "voice silent at " << from << " s";
    }
    expect_every_track_holds_its_tone(file, 0.8, restarted, "before the restart", false);
    // Back within four seconds of the server (the engine tries again after
    // 0.1 s, doubling to 1 s; the programs' own streams come back too, later
    // on a loaded machine), and held from then to the end.
    expect_every_track_holds_its_tone(file, back + 4.0, length - 0.3, "after the restart");
}

}  // namespace
}  // namespace yonu::rec
