// The voice player with the system backend, on the session's PulseAudio
// null sink: a generated tone is heard on the sink's monitor, and files the
// player cannot open are reported.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "coaching/coaching_test_support.h"
#include "desktop/coaching/audio_player.h"
#include "platform/child_process.h"

namespace yonu {
namespace {

using namespace std::chrono_literals;

bool have_pulse() { return std::system("pactl info >/dev/null 2>&1") == 0; }

bool run(std::vector<std::string> argv) {
    platform::ChildProcess p;
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.search_path = true;
    o.stdout_mode = platform::StreamMode::Null;
    o.stderr_mode = platform::StreamMode::Null;
    if (!p.start(o)) return false;
    auto code = p.wait_for(60s);
    if (!code) p.kill();
    return code && *code == 0;
}

// Strength of one frequency in 16-bit mono samples (Goertzel), and the
// signal's mean square, for a window of samples.
struct Window {
    double tone = 0;
    double energy = 0;
};
Window measure(int16_t const* s, std::size_t n, double freq, double rate) {
    double const k = 2.0 * std::cos(2.0 * M_PI * freq / rate);
    double s1 = 0, s2 = 0, energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double const x = s[i] / 32768.0;
        double const s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += x * x;
    }
    double const power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return {power / (n * n / 4.0), energy / n};  // a pure sine of amplitude A gives tone ~ A^2
}

// A null sink of the test's own, made the player's default through
// PULSE_SINK, so that tones other tests play into the shared server never
// mix into what this test hears.
class OwnSink {
public:
    OwnSink() : name_("yonu_player_" + std::to_string(::getpid())) {
        FILE* out = ::popen(("pactl load-module module-null-sink sink_name=" + name_).c_str(), "r");
        if (out == nullptr) return;
        char buf[32] = {};
        if (std::fgets(buf, sizeof buf, out)) module_ = std::strtol(buf, nullptr, 10);
        ::pclose(out);
        if (module_ >= 0) ::setenv("PULSE_SINK", name_.c_str(), 1);
    }
    ~OwnSink() {
        ::unsetenv("PULSE_SINK");
        if (module_ >= 0) std::system(("pactl unload-module " + std::to_string(module_)).c_str());
    }
    OwnSink(OwnSink const&) = delete;
    OwnSink& operator=(OwnSink const&) = delete;
    bool ok() const { return module_ >= 0; }
    std::string monitor() const { return name_ + ".monitor"; }

private:
    std::string name_;
    long module_ = -1;
};

TEST(AudioPlayerRealTest, ToneIsHeardOnTheDefaultSinkMonitor) {
    if (!have_pulse()) GTEST_SKIP() << "no PulseAudio server (run under scripts/test)";
    OwnSink sink;
    ASSERT_TRUE(sink.ok()) << "no null sink could be loaded";
    testing::CoachingSandbox sandbox;
    std::string const tone = sandbox.dir() + "/tone.mp3";
    ASSERT_TRUE(run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a",
                     "libmp3lame", "-b:a", "128k", tone}));

    platform::ChildProcess parec;
    platform::SpawnOptions o;
    o.argv = {"parec", "--raw",       "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=50",
              "-d",    sink.monitor()};
    o.search_path = true;
    o.stdout_mode = platform::StreamMode::Pipe;
    o.stderr_mode = platform::StreamMode::Null;
    ASSERT_TRUE(parec.start(o));
    std::string captured;
    std::atomic<bool> capturing{true};
    std::thread reader([&] {
        while (capturing.load()) {
            if (parec.read_stdout(captured, 100ms, 1 << 20) == platform::PipeRead::Eof) break;
        }
    });

    std::atomic<bool> played{false};
    {
        AudioPlayer player;
        player.set_volume(100);
        player.start();
        std::this_thread::sleep_for(300ms);  // the capture is running
        AudioJob job;
        job.id = "tone";
        job.path = tone;
        job.priority = 80;
        job.onPlayed = [&] { played = true; };
        player.enqueue(job);
        ASSERT_TRUE(testing::eventually([&] { return played.load(); }, 10s));
        ASSERT_TRUE(testing::eventually([&] { return player.idle(); }, 15s));  // the line has played out
        std::this_thread::sleep_for(500ms);                                    // the sink's latency
    }
    capturing = false;
    parec.terminate();
    reader.join();
    parec.wait_for(5s);

    std::size_t const samples = captured.size() / 2;
    ASSERT_GT(samples, 8000u);  // the monitor only runs while something plays
    auto const* pcm = reinterpret_cast<int16_t const*>(captured.data());
    int tone_windows = 0;
    for (std::size_t i = 0; i + 1600 <= samples; i += 1600) {
        Window const w = measure(pcm + i, 1600, 440.0, 16000.0);
        if (w.energy > 1e-3 && w.tone > 0.5 * 2 * w.energy) ++tone_windows;  // the energy is mostly 440 Hz
    }
    EXPECT_GE(tone_windows, 5) << "0.1 s windows holding the 440 Hz tone";
    EXPECT_FALSE(sandbox.has("[AudioPlayer] open failed"));
}

// Only MP3 opens: a playlist cached under a ".mp3" name fetches nothing (a
// listener stands where its segment points), bare or behind an ID3 tag that
// gets it past the first bytes' check, and other audio (a WAV tone) is
// refused as well.
TEST(AudioPlayerRealTest, OnlyMp3OpensAndAPlaylistFetchesNothing) {
    if (!have_pulse()) GTEST_SKIP() << "no PulseAudio server (run under scripts/test)";
    testing::CoachingSandbox sandbox;
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::string const base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::ostringstream hls;
    hls << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n"
        << base << "/seg0.mp3\n#EXTINF:10.0,\n"
        << base << "/seg1.mp3\n#EXT-X-ENDLIST\n";
    std::string const playlist = sandbox.dir() + "/playlist.mp3";
    std::ofstream(playlist) << hls.str();
    // Behind an empty ID3v2 tag (10 bytes) the playlist passes the MP3 sniff:
    // only the decoding chain stands between it and the network.
    std::string const tagged = sandbox.dir() + "/tagged-playlist.mp3";
    std::ofstream(tagged, std::ios::binary) << std::string("ID3\x04\0\0\0\0\0\0", 10) << hls.str();
    std::string const wav = sandbox.dir() + "/tone.mp3";
    ASSERT_TRUE(run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=1", "-f", "wav", wav}));
    auto backend = platform::system_audio_backend();
    for (std::string const& file : {playlist, tagged, wav}) {
        EXPECT_EQ(backend->send_string(
                      L"open \"" + std::wstring(file.begin(), file.end()) + L"\" type mpegvideo alias _yonuCoachAudio",
                      nullptr, 0),
                  platform::kAudioErrInvalidFile)
            << file;
        backend->send_string(L"close _yonuCoachAudio", nullptr, 0);
    }
    std::this_thread::sleep_for(500ms);
    int const fetched = ::accept(listener, nullptr, nullptr);
    EXPECT_LT(fetched, 0) << "the playlist's segment was fetched";
    if (fetched >= 0) ::close(fetched);
    ::close(listener);
}

TEST(AudioPlayerRealTest, FilesThatCannotBeOpenedAreReported) {
    if (!have_pulse()) GTEST_SKIP() << "no PulseAudio server (run under scripts/test)";
    testing::CoachingSandbox sandbox;
    std::string const text = sandbox.dir() + "/not-audio.mp3";
    std::ofstream(text) << "this is not an MP3 file, only words\n";
    std::string const quoted = sandbox.dir() + "/a\"b.mp3";
    std::ofstream(quoted) << "x";
    auto backend = platform::system_audio_backend();
    std::wstring reply;
    EXPECT_EQ(backend->send_string(
                  L"open \"" + std::wstring(text.begin(), text.end()) + L"\" type mpegvideo alias _yonuCoachAudio",
                  nullptr, 0),
              platform::kAudioErrInvalidFile);
    EXPECT_NE(backend->send_string(
                  L"open \"" + std::wstring(quoted.begin(), quoted.end()) + L"\" type mpegvideo alias _yonuCoachAudio",
                  nullptr, 0),
              0u);
    EXPECT_EQ(backend->send_string(L"status _yonuCoachAudio mode", &reply, 64), platform::kAudioErrInvalidDeviceName);
    EXPECT_EQ(backend->send_string(L"rewind _yonuCoachAudio", nullptr, 0), platform::kAudioErrUnrecognizedCommand);
    EXPECT_EQ(backend->send_string(L"open \"/no/such.mp3\" type mpegvideo alias x", nullptr, 0),
              platform::kAudioErrFileNotFound);

    AudioPlayer player;
    player.start();
    AudioJob job;
    job.id = "text";
    job.path = text;
    job.priority = 80;
    player.enqueue(job);
    ASSERT_TRUE(sandbox.wait_for("[AudioPlayer] open failed: "));
    EXPECT_TRUE(sandbox.has("path=" + text));
}

}  // namespace
}  // namespace yonu
