// The wake-up library the engine has libobs' muxer helper load: the helper's
// end played in the order that loses its writer's wake-up (the model program
// under the helper's name) finishes only with the library, the library
// changes nothing in another program, and the engine's setting of
// LD_PRELOAD reaches a helper started through the shell, as libobs starts
// it, from a folder whose path LD_PRELOAD could not name.

#include "recorder/muxer_wake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "recorder/child_process.h"
#include "recorder/temp_dir.h"
#include "util/scoped_env.h"

namespace yonu::rec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kLibrary = fs::path(YONU_BIN_DIR) / kMuxerWakeLibrary;
const fs::path kModel = fs::path(YONU_BIN_DIR) / "muxer-end-model" / "obs-ffmpeg-mux";

TEST(MuxerWake, TheHelpersWriterFinishesItsFileOnlyWithTheLibrary) {
    testing::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    // The same program under another name.
    const fs::path other = tmp.path() / "other-program";
    fs::copy_file(kModel, other);
    struct Case {
        const char* what;
        fs::path program;
        bool preload;
        bool finishes;
    };
    const Case cases[] = {
        {"the helper with the library", kModel, true, true},
        {"the helper without it: the wake-up is lost", kModel, false, false},
        {"another program with the library: unchanged", other, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ChildProcess model({c.program.string()}, {{"LD_PRELOAD", c.preload ? kLibrary.string() : ""}}, false);
        ASSERT_TRUE(model.started());
        if (c.finishes) {
            EXPECT_EQ(model.read_line(30s).value_or("(no line)"), "joined");
            EXPECT_EQ(model.wait_exit(10s), 0);
        } else {
            // Stuck for good: its writer sleeps with the flag raised.
            EXPECT_EQ(model.read_line(2s), std::nullopt);
            model.kill_hard();
        }
    }
}

TEST(MuxerWake, TheEnginesSettingReachesAHelperStartedThroughTheShellFromAnyFolder) {
    testing::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    // A folder LD_PRELOAD cannot name: its list is split at blanks and colons.
    const fs::path folder = tmp.path() / "Yonu install: v1";
    fs::create_directories(folder);
    fs::copy_file(kLibrary, folder / kMuxerWakeLibrary);
    // What the user preloads already stays.
    yonu::testing::ScopedEnv before("LD_PRELOAD", "libm.so.6");

    const std::string line = preload_muxer_wake(folder.string());
    EXPECT_NE(line.find("woken at the end of each file"), std::string::npos) << line;
    const char* value = std::getenv("LD_PRELOAD");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value).rfind("/proc/self/fd/", 0), 0u) << value;
    EXPECT_NE(std::string(value).find(" libm.so.6"), std::string::npos) << value;

    // As libobs starts the helper (popen): through /bin/sh, with this
    // process's environment and descriptors.
    testing::ChildProcess helper({"/bin/sh", "-c", "\"" + kModel.string() + "\""}, {}, false);
    ASSERT_TRUE(helper.started());
    EXPECT_EQ(helper.read_line(30s).value_or("(no line)"), "joined");
    EXPECT_EQ(helper.wait_exit(10s), 0);
}

TEST(MuxerWake, AMissingLibraryIsLoggedAndLeavesThePreloadAlone) {
    testing::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    yonu::testing::ScopedEnv before("LD_PRELOAD", nullptr);
    const std::string line = preload_muxer_wake(tmp.path().string());
    EXPECT_NE(line.find("cannot be opened"), std::string::npos) << line;
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
}

}  // namespace
}  // namespace yonu::rec
