// The FFmpeg fallback with the real FFmpeg on an X server of the test's own
// (so no other test's windows show and the fake game's title is seen by no
// other test): the file holds the game window's own picture, whatever covers
// it, nothing once the game is minimised, lasts as long as the match however
// the window changes, and stays playable when FFmpeg is killed mid-way or
// the disk fills.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/recording/recorder.h"
#include "platform/game_window.h"
#include "recorder/child_process.h"
#include "recorder/wm_desktop.h"
#include "recording/full_disk.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rec::testing::ChildProcess;

const std::string kFakeGame = std::string(YONU_BIN_DIR) + "/yonu_fake_game_window";
const std::string kFfmpeg = std::string(YONU_BIN_DIR) + "/ffmpeg";

std::string shell_output(std::string const& cmd) {
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
    return out;
}

// The frames scaled to 64 x 36 (nearest pixel) as raw RGB.
constexpr std::size_t kFrameBytes = std::size_t{64} * 36 * 3;
std::string rgb_frames(fs::path const& file) {
    return shell_output(kFfmpeg + " -v error -i '" + file.string() +
                        "' -vf scale=64:36:flags=neighbor -pix_fmt rgb24 -f rawvideo - 2>/dev/null");
}

double share_of_colour(std::string const& frames, std::size_t frame, int r, int g, int b, int tolerance) {
    int hits = 0;
    std::size_t const at = frame * kFrameBytes;
    for (std::size_t i = at; i + 2 < at + kFrameBytes && i + 2 < frames.size(); i += 3) {
        int const pr = static_cast<unsigned char>(frames[i]), pg = static_cast<unsigned char>(frames[i + 1]),
                  pb = static_cast<unsigned char>(frames[i + 2]);
        hits += std::abs(pr - r) <= tolerance && std::abs(pg - g) <= tolerance && std::abs(pb - b) <= tolerance;
    }
    return static_cast<double>(hits) / (64.0 * 36.0);
}

// The file's length as a player shows it.
double file_seconds(fs::path const& file) {
    std::string const out = shell_output("/usr/bin/ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                         file.string() + "' 2>/dev/null");
    return out.empty() ? 0.0 : std::atof(out.c_str());
}

// The process (other than this one) whose command line names `file`.
pid_t process_naming(fs::path const& file) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string const pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
        std::ifstream in(it->path() / "cmdline", std::ios::binary);
        std::string const cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(file.string()) != std::string::npos) return static_cast<pid_t>(std::stoi(pid));
    }
    return 0;
}

// The moments of a recording's start and stop, from the test's side: the
// file must last as long as the match, within half a second either way.
struct MatchClock {
    using steady = std::chrono::steady_clock;
    steady::time_point start_called, start_returned, stop_called, stop_returned;
    double at(steady::time_point t) const { return std::chrono::duration<double>(t - start_returned).count(); }
    double now() const { return at(steady::now()); }
    double shortest() const { return std::chrono::duration<double>(stop_called - start_returned).count(); }
    double longest() const { return std::chrono::duration<double>(stop_returned - start_called).count(); }
};

void expect_as_long_as_the_match(fs::path const& file, std::size_t frames, double fps, MatchClock const& match) {
    double const length = file_seconds(file);
    EXPECT_GT(length, match.shortest() - 0.5) << "the file is shorter than the match";
    EXPECT_LT(length, match.longest() + 0.5) << "the file is longer than the match";
    EXPECT_GT(static_cast<double>(frames) / fps, match.shortest() - 0.5) << "frames are missing";
    EXPECT_LT(static_cast<double>(frames) / fps, match.longest() + 0.5) << "frames past the match";
}

// Whether frame `f` shows the game: its top left quarter (all of a window
// shrunk to half its size) not black.
bool game_in_quarter(std::string const& frames, std::size_t f) {
    if ((f + 1) * kFrameBytes > frames.size()) return false;
    int black = 0;
    for (int y = 0; y < 18; ++y) {
        for (int x = 0; x < 32; ++x) {
            std::size_t const i = f * kFrameBytes + (static_cast<std::size_t>(y) * 64 + x) * 3;
            black += static_cast<unsigned char>(frames[i]) < 24 && static_cast<unsigned char>(frames[i + 1]) < 24 &&
                     static_cast<unsigned char>(frames[i + 2]) < 24;
        }
    }
    return black < 18 * 32 / 2;
}

// Whether a frame in [from, to) s shows what `shows` looks for: the test's
// clock and the file's are apart by what the start took on a loaded machine.
template <class Shows>
bool seen_between(std::size_t count, double fps, double from, double to, Shows shows) {
    for (auto f = static_cast<std::size_t>(std::max(from, 0.0) * fps); f < count && static_cast<double>(f) < to * fps;
         ++f) {
        if (shows(f)) return true;
    }
    return false;
}

// Programs that keep the processors busy for as long as they live, as a
// game does: FFmpeg then takes its time to open.
struct Load {
    Load() {
        for (int i = 0; i < 3; ++i)
            hogs.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{"/usr/bin/nice", "-n", "5", "/bin/sh", "-c", "while :; do :; done"}));
    }
    std::vector<std::unique_ptr<ChildProcess>> hogs;
};

// One Xvfb for the whole test program, the suites' alike: the platform
// layer keeps its connection to the display it first saw. It ends with the
// program.
class FallbackRecording : public ::testing::TestWithParam<char const*> {
protected:
    static void SetUpTestSuite() {
        if (server_) return;
        server_ = new ChildProcess({"/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/bin/Xvfb", "-displayfd", "1",
                                    "-screen", "0", "1280x720x24", "-nolisten", "tcp"},
                                   {}, false);
        auto const number = server_->read_line(30s);
        if (number && !number->empty()) setenv("DISPLAY", (":" + *number).c_str(), 1);
    }

    void SetUp() override {
        if (!server_ || !server_->started() || !std::getenv("DISPLAY")) GTEST_SKIP() << "Xvfb did not start";
        char pattern[] = "/tmp/yonu-fallback-XXXXXX";
        root_ = mkdtemp(pattern);
        fs::create_directories(root_ / "bin");  // no engine there: the fallback records
        RecorderEngineOptions options;
        options.log = [this](std::string const& line) {
            std::lock_guard<std::mutex> lock(log_mutex_);
            log_ += line + "\n";
        };
        recorder_ = std::make_unique<Recorder>(platform::real_clock(), options);
        recorder_->set_exe_dir((root_ / "bin").string());
        recorder_->set_ffmpeg_exe(kFfmpeg);
        recorder_->set_free_space_probe([](std::string const&) { return 0; });
        RecordingConfig cfg;
        cfg.outputDir = (root_ / "recordings").string();
        cfg.fps = 20;
        recorder_->apply_config(cfg);
    }
    void TearDown() override {
        recorder_.reset();
        if (HasFailure()) std::cerr << "The recorder's log:\n" << log_text();
        windows_.clear();
        std::error_code ec;
        if (!root_.empty() && !std::getenv("YONU_KEEP_TEST_FILES")) fs::remove_all(root_, ec);
    }

    ChildProcess& window(std::vector<std::string> args) {
        args.insert(args.begin(), kFakeGame);
        windows_.push_back(std::make_unique<ChildProcess>(args));
        EXPECT_EQ(windows_.back()->read_line(10s).value_or(""), "mapped");
        return *windows_.back();
    }
    ChildProcess& game() {
        return window({"--shape", GetParam(), "--x", "100", "--y", "100", "--width", "320", "--height", "240"});
    }

    std::string log_text() {
        std::lock_guard<std::mutex> lock(log_mutex_);
        return log_;
    }

    static ChildProcess* server_;
    std::mutex log_mutex_;
    std::string log_;
    fs::path root_;
    std::unique_ptr<Recorder> recorder_;
    std::vector<std::unique_ptr<ChildProcess>> windows_;
};
ChildProcess* FallbackRecording::server_ = nullptr;

// A grey window of the user's laid over the whole screen, the game's
// included, then the game hidden: no frame shows grey or the desktop; the
// frames show the game's bars, or black while it is hidden.
TEST_P(FallbackRecording, RecordsTheGameWindowsOwnPictureAndNothingElse) {
    ChildProcess& g = game();
    std::string path;
    auto const started = std::chrono::steady_clock::now();
    ASSERT_TRUE(recorder_->start(path));
    ASSERT_TRUE(recorder_->ffmpeg_active());
    std::this_thread::sleep_for(1500ms);
    ChildProcess& cover = window({"--shape", "title", "--title", "PRIVATE", "--x", "0", "--y", "0", "--width", "1280",
                                  "--height", "720", "--solid", "808080"});
    std::this_thread::sleep_for(1500ms);
    cover.kill_hard();
    ASSERT_TRUE(g.write_line("unmap"));
    ASSERT_EQ(g.read_line(10s).value_or(""), "ok");
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(g.write_line("map"));
    ASSERT_EQ(g.read_line(10s).value_or(""), "ok");
    std::this_thread::sleep_for(500ms);
    double const stopped = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(recorder_->stop());
    // One file, with the time the game was hidden in it, lasts no longer than the match.
    EXPECT_LT(file_seconds(path), stopped + 0.5) << "the file is longer than the match";

    std::string const frames = rgb_frames(path);
    std::size_t const count = frames.size() / kFrameBytes;
    std::size_t shown = 0;
    for (std::size_t f = 0; f < count; ++f) {
        EXPECT_LT(share_of_colour(frames, f, 128, 128, 128, 20), 0.02) << "frame " << f << " shows another window";
        // Black while the game was hidden.
        shown += share_of_colour(frames, f, 0, 0, 0, 24) < 0.5;
    }
    EXPECT_GE(shown, 20u) << "the game was not recorded while it showed";
}

// FFmpeg killed while it writes: the recording ends, and what FFmpeg wrote
// up to then plays.
TEST_P(FallbackRecording, AnFfmpegKilledMidwayLeavesAPlayableFile) {
    game();
    std::string path;
    ASSERT_TRUE(recorder_->start(path));
    pid_t ffmpeg = 0;
    for (int i = 0; i < 100 && !ffmpeg; ++i) {
        ffmpeg = process_naming(path);
        if (!ffmpeg) std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(ffmpeg, 0);
    std::this_thread::sleep_for(4s);
    ASSERT_EQ(kill(ffmpeg, SIGKILL), 0);
    for (int i = 0; i < 100 && process_naming(path); ++i) std::this_thread::sleep_for(50ms);
    // A failed encoder ends the recording; the program hears of it at its
    // next look at the recorders.
    for (int i = 0; i < 100 && recorder_->recording; ++i) {
        recorder_->check_engine();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(recorder_->recording);
    EXPECT_FALSE(recorder_->stop());

    std::string const probe = shell_output(kFfmpeg + " -v error -i '" + path + "' -f null - 2>&1; echo status=$?");
    EXPECT_NE(probe.find("status=0"), std::string::npos) << probe;
    EXPECT_EQ(probe.find("moov atom not found"), std::string::npos) << probe;
    // A key frame every two seconds: at least the first fragment is whole.
    EXPECT_GE(rgb_frames(path).size() / kFrameBytes, 30u);
}

// The game's window hidden and shown again, shrunk and grown mid-match:
// one encoder records the whole match into the one file, black while the
// window was hidden, a window of another size fitted into the first size,
// so that the file lasts as long as the match. The picture is the game's
// before and after each change.
TEST_P(FallbackRecording, FollowsTheWindowThroughHidingShrinkingAndGrowing) {
    ChildProcess& g = game();
    std::string path;
    MatchClock match;
    match.start_called = MatchClock::steady::now();
    ASSERT_TRUE(recorder_->start(path));
    match.start_returned = MatchClock::steady::now();
    auto step = [&](char const* command) {
        ASSERT_TRUE(g.write_line(command));
        ASSERT_EQ(g.read_line(10s).value_or(""), "ok");
    };
    std::this_thread::sleep_for(3s);
    step("unmap");
    std::this_thread::sleep_for(1s);
    step("map");
    double const shown = match.now();
    std::this_thread::sleep_for(3s);
    step("resize 160 120");
    double const shrunk = match.now();
    std::this_thread::sleep_for(3s);
    step("resize 480 360");
    std::this_thread::sleep_for(3s);
    match.stop_called = MatchClock::steady::now();
    ASSERT_TRUE(recorder_->stop());
    match.stop_returned = MatchClock::steady::now();

    for (auto const& entry : fs::directory_iterator(root_ / "recordings"))
        EXPECT_EQ(entry.path().string(), path) << "a file was left beside the recording";
    std::string const frames = rgb_frames(path);
    std::size_t const count = frames.size() / kFrameBytes;
    double const fps = 20;
    expect_as_long_as_the_match(path, count, fps, match);
    for (std::size_t f = 0; f < count; ++f)
        EXPECT_LT(share_of_colour(frames, f, 128, 128, 128, 20), 0.02) << "frame " << f << " shows another window";
    auto const whole_game = [&](std::size_t f) { return share_of_colour(frames, f, 0, 0, 0, 24) < 0.5; };
    auto const quarter = [&](std::size_t f) { return game_in_quarter(frames, f); };
    double const end = static_cast<double>(count) / fps;
    EXPECT_TRUE(seen_between(count, fps, 0, 2.5, whole_game)) << "before the game was hidden";
    EXPECT_TRUE(seen_between(count, fps, shown + 0.6, shown + 2.5, whole_game)) << "after it was shown again";
    // Shrunk: the game in the top left quarter, black around it.
    EXPECT_TRUE(seen_between(count, fps, shrunk + 0.6, shrunk + 2.5, [&](std::size_t f) {
        return quarter(f) && share_of_colour(frames, f, 0, 0, 0, 24) > 0.6;
    })) << "after it shrank";
    // Grown past the first size: the whole window, scaled down to fit.
    EXPECT_TRUE(seen_between(count, fps, end - 1.5, end, whole_game)) << "after it grew";
}

// The game's window changed in quick steps while the encoder still opens,
// on a machine kept busy: shrunk, destroyed and made anew, hidden and shown,
// and again once it records. One file lasts as long as the match, shows the
// game before and after the changes, and nothing was deleted or left beside it.
TEST_P(FallbackRecording, QuickChangesWhileTheEncoderOpensLeaveOneWholeFile) {
    ChildProcess& g = game();
    Load const load;
    std::string path;
    MatchClock match;
    match.start_called = MatchClock::steady::now();
    ASSERT_TRUE(recorder_->start(path));
    match.start_returned = MatchClock::steady::now();
    auto steps = [&](std::vector<char const*> const& commands) {
        for (char const* command : commands) {
            ASSERT_TRUE(g.write_line(command));
            ASSERT_EQ(g.read_line(10s).value_or(""), "ok") << command;
        }
    };
    // The first picture taken (FFmpeg still opening on the busy machine),
    // the changes come at once.
    for (int i = 0; i < 200 && log_text().find("the game window's own picture") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    steps({"resize 160 120", "recreate", "unmap", "map", "resize 320 240", "recreate"});
    double const settled = match.now();
    std::this_thread::sleep_for(3s);
    steps({"unmap", "map", "resize 200 150", "recreate", "resize 320 240"});
    double const settled_again = match.now();
    std::this_thread::sleep_for(3s);
    match.stop_called = MatchClock::steady::now();
    ASSERT_TRUE(recorder_->stop());
    match.stop_returned = MatchClock::steady::now();

    std::vector<fs::path> files;
    for (auto const& entry : fs::directory_iterator(root_ / "recordings")) files.push_back(entry.path());
    EXPECT_EQ(files, std::vector<fs::path>{fs::path(path)}) << "one file, and only it";
    EXPECT_EQ(log_text().find("Starting FFmpeg"), log_text().rfind("Starting FFmpeg")) << "FFmpeg started again";
    std::string const frames = rgb_frames(path);
    std::size_t const count = frames.size() / kFrameBytes;
    double const fps = 20;
    expect_as_long_as_the_match(path, count, fps, match);
    auto const quarter = [&](std::size_t f) { return game_in_quarter(frames, f); };
    double const end = static_cast<double>(count) / fps;
    EXPECT_TRUE(seen_between(count, fps, 0, settled, quarter)) << "before the changes";
    EXPECT_TRUE(seen_between(count, fps, settled + 0.5, settled + 2.5, quarter)) << "after the first changes";
    EXPECT_TRUE(seen_between(count, fps, settled_again + 0.5, settled_again + 2.5, quarter))
        << "after the second changes";
    EXPECT_TRUE(seen_between(count, fps, end - 1.5, end, quarter)) << "at the end";
}

// An FFmpeg that takes four pictures a second where twenty are asked for, as
// on a machine too busy for the rate: the file still lasts as long as the
// match, the game's picture keeps moving in it (no stretch of a second shows
// one picture), and the stop waits for one last picture, not for all the
// ones FFmpeg fell behind by.
TEST_P(FallbackRecording, AnFfmpegSlowerThanTheRateGetsFewerPicturesNotOneRepeated) {
    fs::path const slow = root_ / "slow-ffmpeg";
    {
        std::ofstream script(slow);
        script << "#!/usr/bin/python3\n"
                  "import subprocess, sys, time\n"
                  "args = sys.argv[1:]\n"
                  "w, h = map(int, args[args.index('-video_size') + 1].split('x'))\n"
                  "ffmpeg = subprocess.Popen(['"
               << kFfmpeg
               << "'] + args, stdin=subprocess.PIPE)\n"
                  "try:\n"
                  "    while picture := sys.stdin.buffer.read(w * h * 4):\n"
                  "        ffmpeg.stdin.write(picture)\n"
                  "        ffmpeg.stdin.flush()\n"
                  "        time.sleep(0.25)\n"
                  "    ffmpeg.stdin.close()\n"
                  "except BrokenPipeError:\n"
                  "    pass\n"
                  "sys.exit(ffmpeg.wait())\n";
    }
    fs::permissions(slow, fs::perms::owner_all);
    recorder_->set_ffmpeg_exe(slow.string());
    game();
    std::string path;
    MatchClock match;
    match.start_called = MatchClock::steady::now();
    ASSERT_TRUE(recorder_->start(path));
    match.start_returned = MatchClock::steady::now();
    std::this_thread::sleep_for(6s);
    match.stop_called = MatchClock::steady::now();
    ASSERT_TRUE(recorder_->stop());
    match.stop_returned = MatchClock::steady::now();
    EXPECT_LT(match.longest() - match.shortest(), 3.0) << "the stop waited for FFmpeg to catch up";

    std::string const frames = rgb_frames(path);
    std::size_t const count = frames.size() / kFrameBytes;
    double const fps = 20;
    expect_as_long_as_the_match(path, count, fps, match);
    // The longest stretch of one picture after the first second (which
    // FFmpeg's opening fills with its first picture).
    std::size_t longest = 0, run = 0, distinct = 0;
    for (std::size_t f = static_cast<std::size_t>(fps); f < count; ++f) {
        bool const same = frames.compare(f * kFrameBytes, kFrameBytes, frames, (f - 1) * kFrameBytes, kFrameBytes) == 0;
        run = same ? run + 1 : 0;
        distinct += !same;
        longest = std::max(longest, run + 1);
    }
    EXPECT_LT(static_cast<double>(longest) / fps, 1.0) << "one picture stands for " << longest << " frames";
    EXPECT_GE(distinct, 12u) << "the game's picture hardly moves";
}

// The disk fills mid-match (a file size limit stands in for it): the
// encoder fails, the recording ends with FFmpeg's reason handed to the
// program, the file keeps what was written and plays, and FFmpeg is never
// started again, so no other file appears.
TEST_P(FallbackRecording, AFullDiskEndsTheRecordingWithItsReasonAndNoStrayFiles) {
    game();
    test::HeardErrors heard;
    heard.listen_to(*recorder_);
    // FFmpeg starts within start().
    std::string path;
    ASSERT_TRUE(test::with_file_size_limit(rlim_t{96} * 1024, [&] { return recorder_->start(path); }));

    // The program hears of it from its regular look at the recorders.
    auto const limit = std::chrono::steady_clock::now() + 90s;
    bool reported = false;
    while (!reported && std::chrono::steady_clock::now() < limit) {
        recorder_->check_engine();
        std::unique_lock<std::mutex> lock(heard.m);
        reported = heard.cv.wait_for(lock, 200ms, [&] { return !heard.errors.empty(); });
    }
    ASSERT_TRUE(reported) << "the full disk was never reported";
    // Time enough for a restarted FFmpeg to leave its files.
    std::this_thread::sleep_for(3s);
    recorder_->check_engine();
    {
        std::lock_guard<std::mutex> lock(heard.m);
        ASSERT_EQ(heard.errors.size(), 1u);
        EXPECT_EQ(heard.errors[0].rfind("ffmpeg_error ended: ", 0), 0u) << heard.errors[0];
        EXPECT_NE(heard.errors[0].find("File too large"), std::string::npos) << heard.errors[0];
    }
    EXPECT_FALSE(recorder_->recording);
    EXPECT_FALSE(recorder_->stop());
    std::vector<fs::path> files;
    for (auto const& entry : fs::directory_iterator(root_ / "recordings")) files.push_back(entry.path());
    EXPECT_EQ(files, std::vector<fs::path>{fs::path(path)}) << "one file, and only it";
    EXPECT_EQ(log_text().find("Starting FFmpeg"), log_text().rfind("Starting FFmpeg")) << "FFmpeg started again";
    EXPECT_EQ(process_naming(path), 0) << "FFmpeg was left running";
    std::string const frames = rgb_frames(path);
    EXPECT_GE(frames.size() / kFrameBytes, 10u) << "what was written before the disk filled was lost";
}

// The game's window closes and another program's window gets its id at
// once: the fallback does not record it. (A plain window: the other program
// takes the id of the very window followed.)
class FallbackRecordingOfAPlainWindow : public FallbackRecording {};

TEST_F(FallbackRecordingOfAPlainWindow, AWindowIdTakenByAnotherProgramIsNotRecorded) {
    ChildProcess& g = window({"--x", "100", "--y", "100", "--width", "320", "--height", "240", "--print-id"});
    std::string const line = g.read_line(10s).value_or("");
    ASSERT_EQ(line.rfind("window 0x", 0), 0u) << line;
    ChildProcess other({kFakeGame, "--shape", "title", "--title", "PRIVATE", "--x", "100", "--y", "100", "--width",
                        "320", "--height", "240", "--solid", "808080", "--take-id", line.substr(7)});
    std::string path;
    ASSERT_TRUE(recorder_->start(path));
    // Some seconds of the game on the disk first, however loaded the machine.
    auto const began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < 30s) {
        std::error_code ec;
        if (fs::file_size(path, ec) > std::uintmax_t{32} * 1024 && !ec) break;
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(2s);
    g.kill_hard();
    ASSERT_TRUE(other.write_line("go"));
    ASSERT_EQ(other.read_line(10s).value_or(""), "mapped");
    ASSERT_EQ(other.read_line(10s).value_or(""), line) << "the other window did not get the game window's id";
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(recorder_->stop());

    std::string const frames = rgb_frames(path);
    std::size_t const count = frames.size() / kFrameBytes;
    ASSERT_GE(count, 10u);
    for (std::size_t f = 0; f < count; ++f)
        EXPECT_LT(share_of_colour(frames, f, 128, 128, 128, 20), 0.02) << "frame " << f << " shows another window";
}

// The game's window hidden, then closed while hidden, and another program's
// window given its id and shown: it is not recorded, since it is not the
// game's process's.
TEST_F(FallbackRecordingOfAPlainWindow, AWindowIdTakenWhileTheGameIsHiddenIsNotRecorded) {
    ChildProcess& g = window({"--x", "100", "--y", "100", "--width", "320", "--height", "240", "--print-id"});
    std::string const line = g.read_line(10s).value_or("");
    ASSERT_EQ(line.rfind("window 0x", 0), 0u) << line;
    ChildProcess other({kFakeGame, "--shape", "title", "--title", "PRIVATE", "--x", "100", "--y", "100", "--width",
                        "320", "--height", "240", "--solid", "808080", "--take-id", line.substr(7)});
    std::string path;
    ASSERT_TRUE(recorder_->start(path));
    auto const began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < 30s) {
        std::error_code ec;
        if (fs::file_size(path, ec) > std::uintmax_t{32} * 1024 && !ec) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(g.write_line("unmap"));
    ASSERT_EQ(g.read_line(10s).value_or(""), "ok");
    std::this_thread::sleep_for(1s);
    g.kill_hard();
    ASSERT_TRUE(other.write_line("go"));
    ASSERT_EQ(other.read_line(10s).value_or(""), "mapped");
    ASSERT_EQ(other.read_line(10s).value_or(""), line) << "the other window did not get the game window's id";
    // Time enough for its picture to reach the file.
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(recorder_->stop());

    std::string const frames = rgb_frames(path);
    std::size_t const count = frames.size() / kFrameBytes;
    ASSERT_GE(count, 10u);
    for (std::size_t f = 0; f < count; ++f)
        EXPECT_LT(share_of_colour(frames, f, 128, 128, 128, 20), 0.02) << "frame " << f << " shows another window";
}

// The fallback under each window manager of the players' desktops, on an X
// server of the test's own: the game in a plain window and inside Wine's
// virtual desktop is recorded, its picture in every frame after the first
// second.
class FallbackUnderWindowManager : public ::testing::TestWithParam<rec::testing::WindowManager> {};

TEST_P(FallbackUnderWindowManager, RecordsTheGameInAPlainWindowAndInWinesDesktop) {
    rec::testing::WmDesktop desktop(GetParam());
    ASSERT_EQ(desktop.failure(), "");
    std::string const before = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    setenv("DISPLAY", desktop.display().c_str(), 1);
    char pattern[] = "/tmp/yonu-fallback-wm-XXXXXX";
    fs::path const root = mkdtemp(pattern);
    fs::create_directories(root / "bin");
    for (char const* shape : {"riot", "desktop"}) {
        SCOPED_TRACE(shape);
        ChildProcess game({kFakeGame, "--shape", shape, "--x", "100", "--y", "100", "--width", "320", "--height", "240",
                           "--print-id"});
        ASSERT_EQ(game.read_line(20s).value_or(""), "mapped");
        std::string const id = game.read_line(10s).value_or("");
        ASSERT_EQ(id.rfind("window 0x", 0), 0u) << id;
        ASSERT_TRUE(desktop.wait_listed(static_cast<Window>(std::stoul(id.substr(7), nullptr, 16))));
        Recorder recorder(platform::real_clock(), RecorderEngineOptions{});
        recorder.set_exe_dir((root / "bin").string());
        recorder.set_ffmpeg_exe(kFfmpeg);
        recorder.set_free_space_probe([](std::string const&) { return 0; });
        RecordingConfig cfg;
        cfg.outputDir = (root / "recordings").string();
        cfg.fps = 20;
        recorder.apply_config(cfg);
        std::string path;
        ASSERT_TRUE(recorder.start(path));
        ASSERT_TRUE(recorder.ffmpeg_active());
        std::this_thread::sleep_for(4s);
        ASSERT_TRUE(recorder.stop());
        std::string const frames = rgb_frames(path);
        std::size_t const count = frames.size() / kFrameBytes;
        ASSERT_GE(count, 30u);
        for (std::size_t f = 20; f < count; ++f)
            EXPECT_LT(share_of_colour(frames, f, 0, 0, 0, 24), 0.5) << "frame " << f << " is not the game's picture";
    }
    // The lookup's connection leaves the desktop's server before it goes.
    setenv("DISPLAY", before.c_str(), 1);
    platform::find_game_window();
    std::error_code ec;
    fs::remove_all(root, ec);
}

// The user switches to another workspace mid-match, opens a window of
// their own there, and comes back: the file holds the game before and after
// the switch, never that window, and lasts no longer than the match.
TEST_P(FallbackUnderWindowManager, FollowsTheGameThroughAWorkspaceSwitch) {
    rec::testing::WmDesktop desktop(GetParam());
    ASSERT_EQ(desktop.failure(), "");
    std::string const before = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    setenv("DISPLAY", desktop.display().c_str(), 1);
    char pattern[] = "/tmp/yonu-fallback-wm-XXXXXX";
    fs::path const root = mkdtemp(pattern);
    fs::create_directories(root / "bin");
    {
        ChildProcess game({kFakeGame, "--shape", "riot", "--x", "100", "--y", "100", "--width", "320", "--height",
                           "240", "--print-id"});
        ASSERT_EQ(game.read_line(20s).value_or(""), "mapped");
        std::string const id = game.read_line(10s).value_or("");
        ASSERT_EQ(id.rfind("window 0x", 0), 0u) << id;
        ASSERT_TRUE(desktop.wait_listed(static_cast<Window>(std::stoul(id.substr(7), nullptr, 16))));
        std::string log;
        std::mutex log_mutex;
        RecorderEngineOptions options;
        options.log = [&](std::string const& line) {
            std::lock_guard<std::mutex> lock(log_mutex);
            log += line + "\n";
        };
        Recorder recorder(platform::real_clock(), options);
        recorder.set_exe_dir((root / "bin").string());
        recorder.set_ffmpeg_exe(kFfmpeg);
        recorder.set_free_space_probe([](std::string const&) { return 0; });
        RecordingConfig cfg;
        cfg.outputDir = (root / "recordings").string();
        cfg.fps = 20;
        recorder.apply_config(cfg);
        std::string path;
        MatchClock match;
        match.start_called = MatchClock::steady::now();
        ASSERT_TRUE(recorder.start(path));
        match.start_returned = MatchClock::steady::now();
        ASSERT_TRUE(recorder.ffmpeg_active());
        std::this_thread::sleep_for(3s);
        ASSERT_TRUE(desktop.show_workspace(1));
        ChildProcess other({kFakeGame, "--shape", "title", "--title", "PRIVATE", "--x", "0", "--y", "0", "--width",
                            "1280", "--height", "720", "--solid", "808080"});
        ASSERT_EQ(other.read_line(20s).value_or(""), "mapped");
        std::this_thread::sleep_for(2s);
        ASSERT_TRUE(desktop.show_workspace(0));
        std::this_thread::sleep_for(4s);
        match.stop_called = MatchClock::steady::now();
        ASSERT_TRUE(recorder.stop());
        match.stop_returned = MatchClock::steady::now();

        std::string const frames = rgb_frames(path);
        std::size_t const count = frames.size() / kFrameBytes;
        double const fps = 20;
        ASSERT_GE(count, 40u);
        for (std::size_t f = 0; f < count; ++f)
            EXPECT_LT(share_of_colour(frames, f, 128, 128, 128, 20), 0.02) << "frame " << f << " shows another window";
        auto game_at = [&](double second) {
            auto const f = static_cast<std::size_t>(second * fps);
            return f < count && share_of_colour(frames, f, 0, 0, 0, 24) < 0.5;
        };
        EXPECT_TRUE(game_at(1.5)) << "before the switch";
        EXPECT_TRUE(game_at(static_cast<double>(count) / fps - 0.5)) << "after the switch back";
        expect_as_long_as_the_match(path, count, fps, match);
        if (HasFailure()) {
            std::lock_guard<std::mutex> lock(log_mutex);
            std::cerr << "The recorder's log:\n" << log;
        }
    }
    // The lookup's connection leaves the desktop's server before it goes.
    setenv("DISPLAY", before.c_str(), 1);
    platform::find_game_window();
    std::error_code ec;
    fs::remove_all(root, ec);
}

INSTANTIATE_TEST_SUITE_P(Desktops, FallbackUnderWindowManager, ::testing::ValuesIn(rec::testing::window_managers()),
                         [](::testing::TestParamInfo<rec::testing::WindowManager> const& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Shapes, FallbackRecording, ::testing::Values("riot", "desktop"),
                         [](::testing::TestParamInfo<char const*> const& info) {
                             return std::string(info.param) == "desktop" ? "InWinesVirtualDesktop" : "OnTheDesktop";
                         });

}  // namespace
}  // namespace yonu
