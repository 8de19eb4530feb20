#pragma once
// Lets a test program serve as its own child process: when started with
// YONU_TEST_CHILD set, it does that job before main() runs and exits.
// Tests start /proc/self/exe (or a copy of it under another name) this way,
// so no shell and no extra program is needed.
//
//   args        print each argument (after argv[0]) on its own line
//   cat         copy stdin to stdout until end of input
//   exit:N      exit with code N
//   sleep       wait until a piped stdin ends, or 60 s, then exit 0
//   env:NAME    print the variable's value
//   pwd         print the working folder
// Other modes are left to the test program's own start-up hooks.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace yonu::testing {

inline std::string self_exe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// posix_spawn returns once the child's new image is mapped, while the kernel
// is still laying out its arguments and then its environment: until then
// /proc/PID/cmdline and /proc/PID/environ read empty. Wait until the
// environment, laid out last, is there (a child started here always inherits
// one).
inline bool wait_until_started(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        if (in.get() != std::char_traits<char>::eof()) return true;
        ::usleep(2000);
    }
    return false;
}

// As above, for a child that may first run other programs (a sanitised
// build's spawn, setpriv, a shell's exec) before `image`: wait until it runs
// `image` with its arguments and environment in place.
inline bool wait_until_runs(pid_t pid, std::filesystem::path const& image, std::chrono::seconds limit) {
    auto const until = std::chrono::steady_clock::now() + limit;
    std::string const exe = "/proc/" + std::to_string(pid) + "/exe";
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        if (std::filesystem::read_symlink(exe, ec) == image) return wait_until_started(pid);
        ::usleep(10000);
    }
    return false;
}

inline int run_child_mode(char const* mode) {
    std::string m = mode;
    if (m == "args") {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t start = raw.find('\0');
        while (start != std::string::npos && start + 1 <= raw.size()) {
            std::size_t end = raw.find('\0', start + 1);
            if (end == std::string::npos) break;
            std::string arg = raw.substr(start + 1, end - start - 1);
            std::fwrite(arg.data(), 1, arg.size(), stdout);
            std::fputc('\n', stdout);
            start = end;
        }
        return 0;
    }
    if (m == "cat") {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(0, buf, sizeof buf)) > 0) {
            if (::write(1, buf, static_cast<std::size_t>(n)) != n) return 1;
        }
        return 0;
    }
    if (m.rfind("exit:", 0) == 0) return std::atoi(m.c_str() + 5);
    if (m == "sleep") {
        struct stat st {};
        if (::fstat(0, &st) == 0 && S_ISFIFO(st.st_mode)) {
            pollfd p{0, POLLIN, 0};
            ::poll(&p, 1, 60000);
        } else {
            ::sleep(60);
        }
        return 0;
    }
    if (m.rfind("env:", 0) == 0) {
        char const* v = std::getenv(m.c_str() + 4);
        std::printf("%s\n", v ? v : "");
        return 0;
    }
    if (m == "pwd") {
        char buf[4096];
        if (::getcwd(buf, sizeof buf)) std::printf("%s\n", buf);
        return 0;
    }
    return -1;  // not a mode of ours
}

struct ChildModeRunner {
    ChildModeRunner() {
        char const* mode = std::getenv("YONU_TEST_CHILD");
        if (!mode || !*mode) return;
        int code = run_child_mode(mode);
        if (code < 0) return;
        std::fflush(stdout);
        std::_Exit(code);
    }
};

}  // namespace yonu::testing

// One per test program that includes this header, run before main().
[[maybe_unused]] inline yonu::testing::ChildModeRunner yonu_child_mode_runner;
