// The tools the tests read (ffmpeg, ffprobe, xprop, ...) are read whole,
// however slowly they print, and never for longer than their deadline.
#include "util/tool_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/scoped_env.h"

namespace yonu {
namespace {

TEST(ToolOutput, ReadsAToolWholeAndNeverPastItsDeadline) {
    using namespace std::chrono_literals;
    struct Case {
        char const* what;
        char const* script;
        std::chrono::seconds deadline;
        char const* expected;
    };
    Case const cases[] = {
        {"quiet for seconds before its output", "sleep 7; echo late", 120s, "late\n"},
        {"output in pieces", "echo a; sleep 1; echo b", 120s, "a\nb\n"},
        {"ended, a child of it still holding the output", "echo x; sleep 600 & echo $! >\"$TMPDIR/left\"", 120s, "x\n"},
        {"never ends: killed at the deadline", "echo first; exec sleep 600", 2s, "first\n"},
        {"cannot start", nullptr, 120s, ""},
    };
    // The child a case leaves behind is ended here.
    std::string const dir = ::testing::TempDir() + "tool-output-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    testing::ScopedEnv const tmp("TMPDIR", dir);
    for (auto const& c : cases) {
        std::vector<std::string> argv =
            c.script ? std::vector<std::string>{"sh", "-c", c.script} : std::vector<std::string>{"/nonexistent/tool"};
        auto const start = std::chrono::steady_clock::now();
        EXPECT_EQ(test::tool_output(argv, c.deadline), c.expected) << c.what;
        // Bounded by the deadline (and what the tool itself takes), with room
        // for a loaded machine: never the 600 s the script would take.
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.deadline + 60s) << c.what;
    }
    std::ifstream left(dir + "/left");
    pid_t pid = 0;
    if (left >> pid && pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace yonu
