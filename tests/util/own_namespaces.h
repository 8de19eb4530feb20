#pragma once
// Runs a command in new user, PID and mount namespaces (unshare), with /proc
// showing only its own processes: a program that looks for other programs
// in /proc (the League client, the game) finds none of the fakes other tests
// run at the same moment.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "util/child_modes.h"

namespace yonu::testing {

// argv's exit code, with its standard output and error appended to `out`;
// -1 when it could not start, -2 when it outlived `bound` and was killed.
// Running {"true"} tells whether the machine has such namespaces at all.
inline int run_in_own_namespaces(std::vector<std::string> const& argv, std::string const& out,
                                 std::chrono::seconds bound) {
    platform::ChildProcess child;
    platform::SpawnOptions o;
    o.argv = {"unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--"};
    o.argv.insert(o.argv.end(), argv.begin(), argv.end());
    o.search_path = true;
    o.stdout_mode = o.stderr_mode = platform::StreamMode::AppendFile;
    o.append_file = out;
    if (!child.start(o)) return -1;
    auto const code = child.wait_for(bound);
    if (!code) {
        child.kill();
        child.wait();
        return -2;
    }
    return *code;
}

// The command that runs the tests `filter` names of this test program there
// (disabled ones included); the shell in between stays PID 1.
inline std::vector<std::string> this_test_program(std::string const& filter) {
    return {"/bin/sh",
            "-c",
            "\"$@\"; exit $?",
            "sh",
            self_exe(),
            "--gtest_filter=" + filter,
            "--gtest_also_run_disabled_tests"};
}

// Whether GoogleTest's output `out` shows the one case `name` (as the filter
// names it, "Suite.Case") run and passed. The exit code alone says too
// little: a filter that matches nothing and a case that skips exit 0 too,
// so a renamed or skipped inner case would keep the outer test green.
inline ::testing::AssertionResult inner_test_passed(std::string const& out, std::string const& name) {
    if (out.find("[ RUN      ] " + name + "\n") == std::string::npos)
        return ::testing::AssertionFailure() << name << " did not run:\n" << out;
    if (out.find("[       OK ] " + name + " (") == std::string::npos)
        return ::testing::AssertionFailure() << name << " ran and did not pass:\n" << out;
    if (out.find("[  PASSED  ] 1 test.") == std::string::npos)
        return ::testing::AssertionFailure() << "not one case passed beside " << name << ":\n" << out;
    return ::testing::AssertionSuccess();
}

}  // namespace yonu::testing
