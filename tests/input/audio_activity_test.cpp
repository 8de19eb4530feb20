// Voice activity: a scripted audio backend on a fake clock for the cycles,
// the hold, the formats and stop; the PulseAudio backend on the test
// session's null sink for the real thing.
#include "desktop/input/audio_activity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "input_test_support.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

using testing::LogCapture;
using namespace std::chrono_literals;

// One cycle of the script: what the microphone captured and the sessions
// playing, with their peaks.
struct Cycle {
    std::vector<platform::AudioPacket> packets;
    std::vector<std::pair<platform::OutputSession, float>> sessions;
};

class ScriptedBackend : public platform::AudioMeterBackend {
public:
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        int cycles = 0;
        std::vector<Cycle> script;
        bool connect_ok = true;
        platform::MicrophoneOpen mic = platform::MicrophoneOpen::opened;
        int mic_opens = 0;
        std::vector<std::uint32_t> metered;
    };
    explicit ScriptedBackend(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    bool connect() override { return s_->connect_ok; }
    platform::MicrophoneOpen open_microphone(std::string const&) override {
        std::lock_guard lock(s_->m);
        ++s_->mic_opens;
        return s_->mic;
    }
    // Each cycle reads the microphone first (when it is open) or the
    // sessions: whichever comes first moves the script on.
    void read_microphone(std::function<void(platform::AudioPacket const&)> const& f) override {
        for (auto const& p : next().packets) f(p);
        mic_read_ = true;
    }
    std::optional<std::vector<platform::OutputSession>> output_sessions() override {
        if (!mic_read_) next();
        mic_read_ = false;
        std::vector<platform::OutputSession> out;
        for (auto const& [s, peak] : current_.sessions) out.push_back(s);
        return out;
    }
    std::optional<float> session_peak(std::uint32_t id) override {
        std::lock_guard lock(s_->m);
        s_->metered.push_back(id);
        for (auto const& [s, peak] : current_.sessions)
            if (s.id == id) return peak;
        return std::nullopt;
    }

private:
    Cycle const& next() {
        std::lock_guard lock(s_->m);
        std::size_t const i = static_cast<std::size_t>(s_->cycles++);
        current_ = i < s_->script.size() ? s_->script[i] : Cycle{};
        s_->cv.notify_all();
        return current_;
    }
    std::shared_ptr<Shared> s_;
    Cycle current_;
    bool mic_read_ = false;
};

class VoiceActivity : public ::testing::Test {
protected:
    struct Report {
        int cycle;
        bool mic, allies;
    };

    AudioActivity make(AudioActivity::ProcessNamer namer = nullptr) {
        return AudioActivity([s = shared_] { return std::make_unique<ScriptedBackend>(s); }, clock_, std::move(namer));
    }
    AudioActivity::Callback recorder() {
        return [this](bool mic, bool allies) {
            std::lock_guard lock(shared_->m);
            reports_.push_back({shared_->cycles - 1, mic, allies});
        };
    }
    void wait_cycles(int n) {
        std::unique_lock lock(shared_->m);
        ASSERT_TRUE(shared_->cv.wait_for(lock, 5s, [&] { return shared_->cycles >= n; }));
    }
    std::vector<Report> reports() {
        std::lock_guard lock(shared_->m);
        return reports_;
    }

    static platform::AudioPacket floats(std::vector<float> const& v, bool silent = false) {
        platform::AudioPacket p;
        p.format = platform::SampleFormat::float32;
        p.channels = 1;
        p.data = v.data();
        p.frames = v.size();
        p.silent = silent;
        return p;
    }

    std::shared_ptr<ScriptedBackend::Shared> shared_ = std::make_shared<ScriptedBackend::Shared>();
    std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
    std::vector<Report> reports_;
};

TEST_F(VoiceActivity, SpeechTurnsTheMicrophoneOnAtOnceAndOff450msAfterTheLastLoudCycle) {
    static std::vector<float> const loud{0.01f, -0.5f, 0.2f};
    for (int i = 0; i < 9; ++i) shared_->script.push_back(Cycle{{floats(loud)}, {}});  // about one second
    LogCapture log;
    AudioActivity a = make();
    a.start(true, "", {}, recorder());
    wait_cycles(20);
    a.stop();
    auto r = reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].cycle, 0);
    EXPECT_TRUE(r[0].mic);
    EXPECT_FALSE(r[0].allies);
    // Cycles are 120 ms apart: the last loud one is cycle 8 (960 ms), and
    // the first to start 450 ms or more after it is cycle 12 (1440 ms).
    EXPECT_EQ(r[1].cycle, 12);
    EXPECT_FALSE(r[1].mic);
    EXPECT_TRUE(log.has("[AudioActivity] medindo (microfone ok, 0 processos de voz)")) << log.text();
    EXPECT_TRUE(log.has("[AudioActivity] primeiro ciclo: mic=0.5000 vozes=0.0000 (limiar 0.02)")) << log.text();
    EXPECT_TRUE(log.has("[AudioActivity] tocando som agora: (nenhum processo)"));
}

TEST_F(VoiceActivity, SilentPacketsAndUnknownFormatsAddNothing) {
    static std::vector<float> const loud{0.9f};
    static std::int16_t const loud16[] = {0, -16384};
    static unsigned char const loud24[] = {0xff, 0xff, 0x7f, 0xff, 0xff, 0x7f};
    platform::AudioPacket s24;
    s24.format = platform::SampleFormat::other;
    s24.channels = 1;
    s24.data = loud24;
    s24.frames = 2;
    platform::AudioPacket s16;
    s16.format = platform::SampleFormat::s16;
    s16.channels = 2;
    s16.data = loud16;
    s16.frames = 1;
    platform::AudioPacket hole;
    hole.format = platform::SampleFormat::float32;
    hole.channels = 1;
    hole.frames = 100;
    hole.silent = true;
    shared_->script = {
        Cycle{{floats(loud, true), s24, hole}, {}}, Cycle{}, Cycle{}, Cycle{}, Cycle{}, Cycle{{s16}, {}}};
    AudioActivity a = make();
    a.start(true, "", {}, recorder());
    wait_cycles(8);
    a.stop();
    auto r = reports();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].cycle, 5);  // only the 16-bit packet (16384 / 32768 = 0.5) counts
    EXPECT_TRUE(r[0].mic);
}

TEST_F(VoiceActivity, OnlyVoiceProgramsStreamsCountAsAllies) {
    auto const procs = platform::list_processes();
    ASSERT_TRUE(procs);
    std::string own, other;
    std::uint32_t other_pid = 0;
    for (auto const& e : *procs) {
        if (e.pid == platform::current_pid()) own = e.exe_name;
    }
    for (auto const& e : *procs) {
        if (e.pid != platform::current_pid() && e.exe_name != own) {
            other = e.exe_name;
            other_pid = e.pid;
            break;
        }
    }
    ASSERT_FALSE(own.empty());
    ASSERT_NE(other_pid, 0u);
    std::string upper = own;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    platform::OutputSession ours{7, platform::current_pid(), true, {}};
    platform::OutputSession paused{8, platform::current_pid(), false, {}};
    platform::OutputSession browser{9, other_pid, true, {}};
    shared_->script = {Cycle{{}, {{browser, 0.9f}, {paused, 0.9f}}}, Cycle{{}, {{browser, 0.9f}, {ours, 0.3f}}}};
    LogCapture log;
    AudioActivity a = make();
    a.start(false, "", {upper}, recorder());
    wait_cycles(4);
    a.stop();
    auto r = reports();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].cycle, 1);
    EXPECT_FALSE(r[0].mic);
    EXPECT_TRUE(r[0].allies);
    EXPECT_EQ(shared_->mic_opens, 0);  // switched off: never opened
    std::string lower = own;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(log.has("[AudioActivity] microfone desligado na gravação: não abro o dispositivo"));
    EXPECT_TRUE(log.has("[AudioActivity] voz de aliado em " + lower + " (pico 0.300)")) << log.text();
    EXPECT_TRUE(log.has("[AudioActivity] tocando som agora: ")) << log.text();
    for (auto id : shared_->metered) EXPECT_EQ(id, 7u);  // other programs are never metered
}

// A match lasts half an hour at 120 ms a cycle: a stream's program is looked
// up when the stream shows, not every cycle.
TEST_F(VoiceActivity, AStreamsProgramIsLookedUpOnceWhenItShows) {
    std::mutex m;
    std::vector<std::uint32_t> looked_up;
    auto namer = [&](std::uint32_t pid) {
        std::lock_guard lock(m);
        looked_up.push_back(pid);
        if (pid == 100) return std::string("Discord");
        if (pid == 200) return std::string("firefox-esr");
        if (pid == 300) return std::string("systemd");  // the pid a sandbox reports is another process here
        return std::string();
    };
    platform::OutputSession voice{1, 100, true, {}};
    platform::OutputSession browser{2, 200, true, {}};
    platform::OutputSession sandboxed{3, 300, true, "DiscordCanary"};
    platform::OutputSession unnamed{4, 400, true, {}};  // gone before it was looked up
    platform::OutputSession reused{1, 200, true, {}};   // id 1 again, for another program
    for (int i = 0; i < 10; ++i) shared_->script.push_back(Cycle{{}, {{voice, 0.0f}, {browser, 0.5f}}});
    for (int i = 0; i < 10; ++i)
        shared_->script.push_back(Cycle{{}, {{voice, 0.0f}, {browser, 0.5f}, {sandboxed, 0.4f}, {unnamed, 0.9f}}});
    for (int i = 0; i < 10; ++i) shared_->script.push_back(Cycle{{}, {{reused, 0.5f}}});
    LogCapture log;
    AudioActivity a = make(namer);
    a.start(false, "", default_voice_programs(), recorder());
    wait_cycles(31);
    a.stop();
    {
        std::lock_guard lock(m);
        EXPECT_EQ(looked_up, (std::vector<std::uint32_t>{100, 200, 300, 400, 200}));
    }
    EXPECT_TRUE(log.has("[AudioActivity] tocando som agora: discord, firefox-esr")) << log.text();
    EXPECT_TRUE(log.has("[AudioActivity] voz de aliado em discordcanary (pico 0.400)")) << log.text();
    // The stream id taken over by the browser is no voice any more.
    auto const r = reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].cycle, 10);
    EXPECT_TRUE(r[0].allies);
    EXPECT_FALSE(r[1].allies);
    EXPECT_EQ(r[1].cycle, 23);  // 450 ms after the last loud cycle, 19
}

TEST_F(VoiceActivity, StopEndsTheCallbacksAndAMissingAudioSystemEndsTheThread) {
    static std::vector<float> const loud{0.9f};
    for (int i = 0; i < 1000; ++i) shared_->script.push_back(Cycle{{floats(loud)}, {}});
    {
        AudioActivity a = make();
        a.start(true, "", {}, recorder());
        a.start(false, "", {}, [](bool, bool) { ADD_FAILURE() << "the second start's callback ran"; });
        wait_cycles(2);
        a.stop();
        auto const n = reports().size();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(reports().size(), n);
        EXPECT_FALSE(a.running);
    }

    LogCapture log;
    shared_->connect_ok = false;
    shared_->mic = platform::MicrophoneOpen::not_found;
    AudioActivity a = make();
    a.start(true, "", {}, recorder());
    ASSERT_TRUE(log.wait_for("[AudioActivity] sem enumerador de dispositivos; indicadores desligados"));
    for (int i = 0; i < 500 && a.running; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(a.running);
    shared_->connect_ok = true;
    a.start(true, "", {}, recorder());
    EXPECT_TRUE(log.wait_for("[AudioActivity] sem microfone (nem o escolhido nem o padrão)"));
    a.stop();
}

// ------------------------------------------------------------ PulseAudio

// A tone player: pacat playing a raw tone file, under the name given.
class TonePlayer {
public:
    TonePlayer(std::string const& dir, std::string const& name) {
        std::string const raw = dir + "/tone-" + name + ".raw";
        std::vector<std::int16_t> samples(std::size_t{44100} * 20);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 44100));
        testing::write_text(raw, std::string(reinterpret_cast<char const*>(samples.data()), samples.size() * 2));
        std::string const exe = dir + "/" + name;
        std::filesystem::copy_file("/usr/bin/pacat", exe, std::filesystem::copy_options::overwrite_existing);
        platform::SpawnOptions o;
        o.argv = {exe, "--playback", "--raw", "--format=s16le", "--rate=44100", "--channels=1", raw};
        ok_ = child_.start(o);
    }
    ~TonePlayer() { child_.kill(); }
    bool ok() const { return ok_; }

private:
    platform::ChildProcess child_;
    bool ok_ = false;
};

// The PulseAudio tests play tones, load sinks and switch the default sink
// and source: on the session's server the whole matches, which record from
// it beside them, would hear the tones and see their streams move. Each test
// talks to a server of its own, shaped as the session's (a null sink
// "yonu_null", the default), for as long as it runs; the programs it starts
// inherit PULSE_SERVER.
class OwnPulseServer {
public:
    OwnPulseServer() {
        if (dir_.path().empty()) return;
        std::string const socket = dir_.path() + "/native";
        platform::SpawnOptions o;
        o.argv = {"pulseaudio",
                  "--daemonize=no",
                  "--exit-idle-time=-1",
                  "--disallow-exit",
                  "-n",
                  "--load=module-native-protocol-unix socket=" + socket,
                  "--load=module-null-sink sink_name=yonu_null",
                  "--load=module-always-sink"};
        o.search_path = true;
        o.stdout_mode = platform::StreamMode::AppendFile;
        o.stderr_mode = platform::StreamMode::AppendFile;
        o.append_file = dir_.path() + "/pulseaudio.log";
        o.env = {
            {"XDG_RUNTIME_DIR", dir_.path()}, {"PULSE_RUNTIME_PATH", dir_.path() + "/pulse"}, {"HOME", dir_.path()}};
        if (!server_.start(o)) return;
        if (char const* before = std::getenv("PULSE_SERVER")) saved_ = before;
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        for (int i = 0; i < 200 && server_.running(); ++i) {
            if (std::system("pactl info >/dev/null 2>&1") == 0) {
                up_ = std::system("pactl set-default-sink yonu_null >/dev/null 2>&1") == 0;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    ~OwnPulseServer() {
        if (saved_)
            ::setenv("PULSE_SERVER", saved_->c_str(), 1);
        else
            ::unsetenv("PULSE_SERVER");
        server_.kill();
    }
    OwnPulseServer(OwnPulseServer const&) = delete;
    OwnPulseServer& operator=(OwnPulseServer const&) = delete;
    bool up() const { return up_; }
    std::string log() const { return testing::read_all(dir_.path() + "/pulseaudio.log"); }

private:
    testing::ScratchDir dir_;
    platform::ChildProcess server_;
    std::optional<std::string> saved_;
    bool up_ = false;
};

// Waits (bounded) until the callback's flag turns on.
class Flag {
public:
    AudioActivity::Callback mic() {
        return [this](bool on, bool) { set(on); };
    }
    AudioActivity::Callback allies() {
        return [this](bool, bool on) { set(on); };
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return on_; });
    }

private:
    void set(bool on) {
        std::lock_guard lock(m_);
        on_ = on_ || on;
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool on_ = false;
};

// The tone starts once the detector runs: the stream is one it learns of
// while it measures, as a voice call that begins mid-match.
TEST(VoiceActivityPulse, ATonePlayedByAVoiceProgramTurnsTheAlliesOn) {
    OwnPulseServer const server;
    ASSERT_TRUE(server.up()) << "no PulseAudio server of the test's own: " << server.log();
    testing::ScratchDir dir;
    struct Run {
        std::string player;
        bool allies;
    } const runs[] = {{"Discord", true}, {"Discord.exe", true}, {"yonu-music-app", false}};
    for (auto const& run : runs) {
        SCOPED_TRACE(run.player);
        LogCapture log;
        Flag allies;
        AudioActivity a;
        a.start(false, "", default_voice_programs(), allies.allies());
        ASSERT_TRUE(log.wait_for("[AudioActivity] tocando som agora: "));
        TonePlayer tone(dir.path(), run.player);
        ASSERT_TRUE(tone.ok());
        bool const on = allies.wait(run.allies ? 10s : 2s);
        a.stop();
        EXPECT_EQ(on, run.allies) << log.text();
        std::string lower = run.player;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(log.has("[AudioActivity] voz de aliado em " + lower + " (pico "), run.allies) << log.text();
    }
}

// Loads a PulseAudio module for the object's life.
class PulseModule {
public:
    PulseModule(std::string const& dir, std::string const& args) {
        std::string const out = dir + "/module";
        if (std::system(("pactl load-module " + args + " > " + out).c_str()) == 0) id_ = testing::read_all(out);
        while (!id_.empty() && id_.back() == '\n') id_.pop_back();
    }
    ~PulseModule() {
        if (!id_.empty()) std::system(("pactl unload-module " + id_).c_str());
    }
    bool ok() const { return !id_.empty(); }

private:
    std::string id_;
};

// The test's server is a machine without a microphone: its only source is
// the null sink's monitor, which carries what plays (the game's sound).
// A microphone is a source of its own, here fed by a sink of the test's.
TEST(VoiceActivityPulse, OnlyAMicrophoneTurnsTheMicrophoneOnNeverAMonitor) {
    OwnPulseServer const server;
    ASSERT_TRUE(server.up()) << "no PulseAudio server of the test's own: " << server.log();
    testing::ScratchDir dir;
    std::string const tag = std::to_string(::getpid());
    struct Run {
        std::string mic_format;  // "" for no microphone at all
        std::string device;      // the configured one
        bool mic;
        char const* line;
    } const runs[] = {
        {"", "", false, "[AudioActivity] sem microfone (nem o escolhido nem o padrão)"},
        {"", "yonu_null.monitor", false, "[AudioActivity] sem microfone (nem o escolhido nem o padrão)"},
        {"s16le", "yonu_mic_" + tag, true, "[AudioActivity] medindo (microfone ok, 0 processos de voz)"},
        {"s16le", "yonu_voice_" + tag + ".monitor", true, "[AudioActivity] medindo (microfone ok, 0 processos de voz)"},
        {"s24le", "yonu_mic_" + tag, false, "[AudioActivity] medindo (microfone ok, 0 processos de voz)"},
    };
    for (auto const& run : runs) {
        SCOPED_TRACE(run.mic_format + " " + run.device);
        std::optional<PulseModule> voice, mic;
        std::string sink = "yonu_null";
        if (!run.mic_format.empty()) {
            sink = "yonu_voice_" + tag;
            voice.emplace(dir.path(), "module-null-sink sink_name=" + sink);
            ASSERT_TRUE(voice->ok());
            mic.emplace(dir.path(), "module-remap-source source_name=yonu_mic_" + tag + " master=" + sink +
                                        ".monitor format=" + run.mic_format);
            ASSERT_TRUE(mic->ok());
        }
        // The tone plays where the microphone (if any) hears it.
        ASSERT_EQ(std::system(("pactl set-default-sink " + sink).c_str()), 0);
        std::string const source = run.mic_format.empty() ? "yonu_null.monitor" : "yonu_mic_" + tag;
        ASSERT_EQ(std::system(("pactl set-default-source " + source).c_str()), 0);
        TonePlayer tone(dir.path(), "tonegen");
        ASSERT_TRUE(tone.ok());
        LogCapture log;
        Flag mic_on;
        AudioActivity a;
        a.start(true, run.device, {}, mic_on.mic());
        bool const on = mic_on.wait(run.mic ? 10s : 2s);
        a.stop();
        std::system("pactl set-default-sink yonu_null");
        EXPECT_EQ(on, run.mic) << log.text();
        EXPECT_TRUE(log.has(run.line)) << log.text();
    }
}

}  // namespace
}  // namespace yonu
