// The outer tests run an inner case of their own program in a child and
// judge it by the child's output: here each shape an inner run can take, from
// a real GoogleTest run of this program.
#include "util/own_namespaces.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/child_process.h"

namespace yonu {
namespace {

struct InnerRun {
    std::optional<int> code;
    std::string output;
};

InnerRun run_inner(std::string const& filter) {
    std::string const out = ::testing::TempDir() + "/inner-run-" + std::to_string(::getpid()) + ".txt";
    std::remove(out.c_str());
    platform::ChildProcess child;
    platform::SpawnOptions o;
    o.argv = testing::this_test_program(filter);
    o.stdout_mode = o.stderr_mode = platform::StreamMode::AppendFile;
    o.append_file = out;
    InnerRun run;
    if (!child.start(o)) return run;
    run.code = child.wait_for(std::chrono::seconds(60));
    if (!run.code) {
        child.kill();
        child.wait();
    }
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    run.output = text.str();
    std::remove(out.c_str());
    return run;
}

TEST(InnerTestCheck, OnlyTheNamedCaseRunAndPassedCounts) {
    struct Case {
        char const* filter;
        char const* named;
        int code;
        bool passed;
    } const cases[] = {
        {"InnerShapes.DISABLED_Passes", "InnerShapes.DISABLED_Passes", 0, true},
        // Renamed: the filter matches nothing, and the run exits 0.
        {"InnerShapes.DISABLED_WasRenamed", "InnerShapes.DISABLED_WasRenamed", 0, false},
        // A skip inside exits 0 as well.
        {"InnerShapes.DISABLED_Skips", "InnerShapes.DISABLED_Skips", 0, false},
        {"InnerShapes.DISABLED_Fails", "InnerShapes.DISABLED_Fails", 1, false},
        // Another case passed in its place, or beside it.
        {"InnerShapes.DISABLED_PassesToo", "InnerShapes.DISABLED_Passes", 0, false},
        {"InnerShapes.DISABLED_Passes*", "InnerShapes.DISABLED_Passes", 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " judged as " + c.named);
        InnerRun const run = run_inner(c.filter);
        ASSERT_TRUE(run.code.has_value()) << run.output;
        EXPECT_EQ(*run.code, c.code) << run.output;
        EXPECT_EQ(static_cast<bool>(testing::inner_test_passed(run.output, c.named)), c.passed) << run.output;
    }
}

TEST(InnerShapes, DISABLED_Passes) { SUCCEED(); }
TEST(InnerShapes, DISABLED_PassesToo) { SUCCEED(); }
TEST(InnerShapes, DISABLED_Skips) { GTEST_SKIP() << "as an inner case that cannot run here"; }
TEST(InnerShapes, DISABLED_Fails) { ADD_FAILURE() << "as an inner case that fails"; }

}  // namespace
}  // namespace yonu
