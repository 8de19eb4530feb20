// The tools the tests read (ffmpeg, ffprobe, xprop, ...) are read whole,
// however slowly they print, and never for longer than their deadline.
#include "util/tool_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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
        {"ended, a child of it still holding the output", "echo x; sleep 600 & exit 0", 120s, "x\n"},
        {"never ends: killed at the deadline", "echo first; exec sleep 600", 2s, "first\n"},
        {"cannot start", nullptr, 120s, ""},
    };
    for (auto const& c : cases) {
        std::vector<std::string> argv =
            c.script ? std::vector<std::string>{"sh", "-c", c.script} : std::vector<std::string>{"/nonexistent/tool"};
        auto const start = std::chrono::steady_clock::now();
        EXPECT_EQ(test::tool_output(argv, c.deadline), c.expected) << c.what;
        // Bounded by the deadline (and what the tool itself takes), with room
        // for a loaded machine: never the 600 s the script would take.
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.deadline + 60s) << c.what;
    }
}

}  // namespace
}  // namespace yonu
