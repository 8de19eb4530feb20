#pragma once
// Shared by the clips tests: scratch folders, a captured debug log, fake
// ffmpeg scripts and small media made with the real ffmpeg from lavfi.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "platform/child_process.h"
#include "util/tool_output.h"

namespace yonu::test {

inline std::string ffmpeg_bin() { return std::string(YONU_BIN_DIR) + "/ffmpeg"; }

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "x";
        for (auto& c : name) {
            if (c == '/') c = '_';
        }
        path_ = (std::filesystem::temp_directory_path() /
                 ("yonu-clips-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + name))
                    .string();
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points dbg_log at a file of the test and reads it back.
class LogCapture {
public:
    explicit LogCapture(const TempDir& dir) : path_(dir / "debug.log") { yonu::set_debug_log_path_for_tests(path_); }
    ~LogCapture() { yonu::set_debug_log_path_for_tests(""); }
    std::string text() const { return slurp(path_); }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    std::string path_;
};

// An executable shell script standing in for ffmpeg.
inline std::string write_script(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    spit(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// "codec_type,codec_name" per stream, one line each, from ffprobe.
inline std::string probe_streams(const std::string& media) {
    return tool_output(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0", media});
}

inline double probe_duration_s(const std::string& media) {
    const std::string out =
        tool_output({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", media});
    try {
        return std::stod(out);
    } catch (...) {
        return -1;
    }
}

// A recording like the recorder's: H.264 video with two AAC audio tracks
// (game and voice), lavfi test sources, small frame so encodes stay quick.
inline bool make_recording(const std::string& path, int seconds, const std::string& size = "320x180", int rate = 15) {
    const std::string d = std::to_string(seconds);
    const std::string out =
        tool_output({ffmpeg_bin(), "-v",
                     "error",      "-y",
                     "-f",         "lavfi",
                     "-i",         "testsrc2=size=" + size + ":rate=" + std::to_string(rate) + ":duration=" + d,
                     "-f",         "lavfi",
                     "-i",         "sine=frequency=440:sample_rate=48000:duration=" + d,
                     "-f",         "lavfi",
                     "-i",         "sine=frequency=880:sample_rate=48000:duration=" + d,
                     "-map",       "0:v",
                     "-map",       "1:a",
                     "-map",       "2:a",
                     "-c:v",       "libx264",
                     "-preset",    "ultrafast",
                     "-g",         std::to_string(rate),
                     "-pix_fmt",   "yuv420p",
                     "-c:a",       "aac",
                     "-b:a",       "64k",
                     path});
    (void)out;
    return std::filesystem::exists(path) && std::filesystem::file_size(path) > 0;
}

// The frequency of the tone a stream holds, in Hz; -1 when it holds less
// than half a second of it. A cycle is counted between crossings of a band
// around zero a quarter as wide as the stream's loud peaks, so a codec's
// noise adds none, and only along the stretches where the tone stands above
// that band: a fade, a montage's join or a block the recorder filled with
// silence under load neither adds nor removes cycles. A stream that holds two
// tones one after the other reads as their mean over time.
inline double tone_hz(const std::string& media, int audio_stream) {
    const std::string pcm =
        tool_output({ffmpeg_bin(), "-v", "error", "-i", media, "-map", "0:a:" + std::to_string(audio_stream), "-ac",
                     "1", "-ar", "48000", "-f", "s16le", "-"});
    constexpr int rate = 48000;
    const size_t samples = pcm.size() / 2;
    if (samples < static_cast<size_t>(rate)) return -1;
    std::vector<int> values(samples);
    for (size_t i = 0; i < samples; ++i) {
        int16_t v = 0;
        std::memcpy(&v, pcm.data() + 2 * i, 2);
        values[i] = v;
    }
    // The loud peaks: the peak of each 10 ms block, taken at its 90th
    // percentile so that fades and silence do not lower it.
    std::vector<int> peaks;
    for (size_t at = 0; at + rate / 100 <= samples; at += rate / 100) {
        int peak = 0;
        for (size_t i = at; i < at + rate / 100; ++i) peak = std::max(peak, std::abs(values[i]));
        peaks.push_back(peak);
    }
    std::sort(peaks.begin(), peaks.end());
    const int band = peaks[peaks.size() * 9 / 10] / 4;
    if (band < 8) return -1;  // silence, or the codec's noise alone

    // Crossings of the band, alternately upwards and downwards; a pause of
    // more than 25 ms (longer than a period of any tone measured here) ends a
    // stretch of the tone.
    double cycles = 0, seconds = 0;
    int side = 0;
    size_t first = 0, last = 0, crossings = 0;
    auto end_stretch = [&] {
        if (crossings >= 3) {
            cycles += (crossings - 1) / 2.0;
            seconds += static_cast<double>(last - first) / rate;
        }
        crossings = 0;
    };
    for (size_t i = 0; i < samples; ++i) {
        const int now = values[i] > band ? 1 : values[i] < -band ? -1 : 0;
        if (now == 0 || now == side) continue;
        side = now;
        if (crossings > 0 && i - last > rate / 40) end_stretch();
        if (crossings == 0) first = i;
        last = i;
        ++crossings;
    }
    end_stretch();
    return seconds < 0.5 ? -1 : cycles / seconds;
}

}  // namespace yonu::test
