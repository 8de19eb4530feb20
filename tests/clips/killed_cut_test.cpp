// A clip or montage cut killed midway (the program ended, the machine shut
// down) leaves its working files in the library: the next start still takes
// the folder as the program's own and clears them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "clips/clip_test_support.h"
#include "desktop/core/config_manager.h"
#include "desktop/recording/recording_store.h"
#include "desktop/shell/ui_commands.h"
#include "platform/child_process.h"

namespace yonu::test {
namespace {

namespace fs = std::filesystem;

// FFmpeg as the cut sees it, except that its run number `stop_at` never
// ends while the cut lives (0: every run goes through). `count` says how
// many runs there were, `held` appears once the run is held.
std::string held_ffmpeg(const TempDir& dir, const std::string& name, int stop_at, const std::string& count,
                        const std::string& held) {
    return write_script(dir, name,
                        "n=$(( $(cat '" + count +
                            "' 2>/dev/null || echo 0) + 1 ))\n"
                            "echo $n > '" +
                            count +
                            "'\n"
                            "if [ $n -eq " +
                            std::to_string(stop_at) +
                            " ]; then\n"
                            "  : > '" +
                            held +
                            "'\n"
                            "  while kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n"
                            "  exit 1\n"
                            "fi\n"
                            "exec '" +
                            ffmpeg_bin() + "' \"$@\"\n");
}

int runs_of(const std::string& count) {
    const std::string text = slurp(count);
    return text.empty() ? 0 : std::stoi(text);
}

// Every file and folder under `folder`, as paths relative to it.
std::vector<std::string> everything_under(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out.push_back(fs::relative(e.path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(KilledCut, TheNextStartTakesTheFolderAndClearsWhatEachMomentLeft) {
    TempDir dir;
    LogCapture log(dir);
    const std::string source = dir / "source.mp4";
    ASSERT_TRUE(make_recording(source, 8));
    const std::string stand_in = dir / "default";
    int moments_with_leftovers = 0;
    for (const std::string kind : {"clip", "montage"}) {
        // A whole cut first: how many FFmpeg runs it takes.
        const std::string count = dir / (kind + ".count");
        const std::string whole = held_ffmpeg(dir, kind + "-ffmpeg", 0, count, dir / "unused");
        fs::create_directories(dir / (kind + "-whole"));
        {
            platform::ChildProcess child;
            platform::SpawnOptions opt;
            opt.argv = {YONU_CUT_CHILD, kind, source, dir / (kind + "-whole"), whole};
            ASSERT_TRUE(child.start(opt));
            ASSERT_EQ(child.wait(), 0) << kind << " did not cut: " << log.text();
        }
        const int runs = runs_of(count);
        ASSERT_GE(runs, 2) << kind;

        for (int stop_at = 1; stop_at <= runs; ++stop_at) {
            SCOPED_TRACE(kind + " killed in FFmpeg run " + std::to_string(stop_at));
            const fs::path library = dir / (kind + "-" + std::to_string(stop_at));
            std::string resolved;
            ASSERT_EQ(ipc_detail::recordings_dir_refusal(library.string(), resolved), "");  // chosen: made now
            fs::remove(count);
            const std::string held = dir / (kind + std::to_string(stop_at) + ".held");
            const std::string ffmpeg =
                held_ffmpeg(dir, kind + std::to_string(stop_at) + "-ffmpeg", stop_at, count, held);
            platform::ChildProcess child;
            platform::SpawnOptions opt;
            opt.argv = {YONU_CUT_CHILD, kind, source, (library / "clips").string(), ffmpeg};
            ASSERT_TRUE(child.start(opt));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!fs::exists(held) && child.running() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(fs::exists(held)) << log.text();
            child.kill();
            child.wait();
            const auto left = everything_under(library / "clips");
            if (!left.empty()) ++moments_with_leftovers;

            ConfigManager config;
            config.recording.outputDir = library.string();
            const auto store = ipc_detail::open_library_at_start(config, stand_in);
            EXPECT_EQ(store->dir(), library.string()) << "left: " << ::testing::PrintToString(left);
            // What stays is a clip the cut had finished, listed with its files.
            std::vector<std::string> finished;
            for (const auto& e : store->list())
                for (const auto& p : {e.path, e.sidecarPath, e.thumbPath})
                    if (!p.empty()) finished.push_back(fs::relative(p, library / "clips").string());
            std::sort(finished.begin(), finished.end());
            EXPECT_EQ(everything_under(library / "clips"), finished) << "left: " << ::testing::PrintToString(left);
        }
    }
    // The moments tried did leave working files behind.
    EXPECT_GE(moments_with_leftovers, 3);
}

}  // namespace
}  // namespace yonu::test
