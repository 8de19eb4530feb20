#pragma once
// A folder in which the fake recorder plays yonu-recorder (and FFmpeg) by a
// scenario, a Recorder pointed at it, and the debug log of the test.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/recording/recorder.h"
#include "desktop/util/debug_log.h"
#include "recording/fast_clock.h"

namespace yonu::test {

class RecorderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        root = fs::temp_directory_path() / ("yonu_rec_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        engine_dir = root / "bin";
        ffmpeg_dir = root / "ffbin";
        out_dir = root / "recordings";
        fs::create_directories(engine_dir);
        fs::create_directories(ffmpeg_dir);
        log_path = (root / "debug.log").string();
        set_debug_log_path_for_tests(log_path);
        clock = std::make_shared<FastClock>();
        clock->set_rush_marker((engine_dir / "silent").string());
        recorder = std::make_unique<Recorder>(clock);
        recorder->set_exe_dir(engine_dir.string());
        recorder->set_ffmpeg_exe("");
        recorder->set_free_space_probe([](std::string const&) { return 0; });
        recorder->set_capture_finder([] { return FallbackCapture{":0", 0x400001, {0, 0, 640, 480}, nullptr}; });
        RecordingConfig cfg;
        cfg.outputDir = out_dir.string();
        recorder->apply_config(cfg);
    }
    void TearDown() override {
        recorder.reset();
        set_debug_log_path_for_tests("");
        std::filesystem::remove_all(root);
    }

    std::string fake_program() const { return std::string(YONU_BIN_DIR) + "/fake-recorder"; }

    // Puts the fake engine in place with the scenario.
    void engine(nlohmann::json const& scenario = nlohmann::json::object()) {
        std::filesystem::create_symlink(fake_program(), engine_dir / "yonu-recorder");
        std::ofstream(engine_dir / "scenario.json") << scenario.dump();
    }
    // Puts the fake FFmpeg in place and hands its path to the recorder.
    void ffmpeg(nlohmann::json const& scenario = nlohmann::json::object()) {
        std::filesystem::create_symlink(fake_program(), ffmpeg_dir / "ffmpeg");
        std::ofstream(ffmpeg_dir / "scenario.json") << scenario.dump();
        recorder->set_ffmpeg_exe((ffmpeg_dir / "ffmpeg").string());
    }

    static std::string read(std::filesystem::path const& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string log_text() const { return read(log_path); }
    bool logged(std::string const& text) const { return log_text().find(text) != std::string::npos; }
    std::string received() const { return read(engine_dir / "received.log"); }
    void unsilence() { std::filesystem::remove(engine_dir / "silent"); }

    // Waits (real time, bounded) for something a child process does.
    template <class Pred>
    static bool eventually(Pred pred) {
        for (int i = 0; i < 500; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }

    static nlohmann::json line(nlohmann::json obj) { return nlohmann::json::array({{{"line", std::move(obj)}}}); }

    std::filesystem::path root, engine_dir, ffmpeg_dir, out_dir;
    std::string log_path;
    std::shared_ptr<FastClock> clock;
    std::unique_ptr<Recorder> recorder;
};

}  // namespace yonu::test
