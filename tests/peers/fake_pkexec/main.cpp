// fake-pkexec: what pkexec does for "pkexec PROGRAM ARGS..." once the user
// has typed the password, for the administrator restart's whole-program test.
// The test installs a copy set-user-id root in a folder only the test account
// can reach, first in that account's PATH. A set-user-id program that runs
// what it is asked would hand root to the account, so the copy serves one
// request alone: this build's `yonu`, restarted by itself as the test account
// does it ("pkexec env NAME=VALUE... YONU"). It
//   - refuses (exit 127) unless it runs with root's rights, for the test
//     account, called by this build's `yonu`, to run /usr/bin/env with only
//     the variables the restart hands over and then this build's `yonu`,
//   - answers as a dismissed password dialog (exit 126) while a file named
//     "refuse" lies beside it,
//   - else becomes root entirely (real, effective and saved ids, root's
//     groups), clears the environment to pkexec's few values (PATH, HOME,
//     USER, LOGNAME, SHELL) plus PKEXEC_UID, the caller's real user id, works
//     in root's home folder and runs env (found on the caller's PATH, as
//     pkexec finds it, and run as /usr/bin/env) with the variables as given
//     and this build's `yonu`.
// The sanitizer settings are the copy's own: the caller's could name a
// program to run or a file to write as root (a symbolizer, a log path).
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string find_program(char const* name, char const* path) {
    std::string const wanted(name);
    if (wanted.find('/') != std::string::npos) return wanted;
    std::string const dirs = path ? path : "";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string const candidate = dirs.substr(start, end - start) + "/" + wanted;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

std::string exe_of(std::string const& proc) {
    char buf[PATH_MAX];
    ssize_t const n = ::readlink(("/proc/" + proc + "/exe").c_str(), buf, sizeof buf - 1);
    return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// The folder this program was started from: where "refuse" is looked for.
std::string own_folder() {
    std::string const self = exe_of("self");
    return self.substr(0, self.find_last_of('/'));
}

std::string real_path(std::string const& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// What the restart hands to the elevated instance through env, and nothing
// else (LD_PRELOAD and its kind would run the caller's code as root).
bool handed_over(char const* arg) {
    static char const* const names[] = {
        "DISPLAY",    "XAUTHORITY",        "WAYLAND_DISPLAY",    "XDG_RUNTIME_DIR",
        "WINEPREFIX", "PULSE_SERVER",      "PULSE_RUNTIME_PATH", "DBUS_SESSION_BUS_ADDRESS",
        "LANG",       "YONU_ELEVATED_FROM"};
    char const* eq = std::strchr(arg, '=');
    if (eq == nullptr) return false;
    std::string const name(arg, static_cast<std::size_t>(eq - arg));
    for (char const* n : names)
        if (name == n) return true;
    return false;
}

// Empty when this is the request the copy serves, else why not.
std::string refusal(int argc, char** argv, std::string const& program) {
    passwd const* account = ::getpwnam(YONU_PKEXEC_ACCOUNT);
    if (account == nullptr || ::getuid() != account->pw_uid)
        return "only " YONU_PKEXEC_ACCOUNT " may use this stand-in";
    std::string const yonu = real_path(YONU_PKEXEC_YONU);
    if (yonu.empty() || exe_of(std::to_string(::getppid())) != yonu) return "the caller is not this build's yonu";
    if (program.empty() || real_path(program) != real_path("/usr/bin/env")) return "the program is not env";
    for (int i = 2; i < argc - 1; ++i)
        if (!handed_over(argv[i])) return std::string("not a variable the restart hands over: ") + argv[i];
    if (argc < 3 || real_path(argv[argc - 1]) != yonu) return "the command is not this build's yonu";
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "pkexec must be setuid root\n");
        return 127;
    }
    if (argc < 2) {
        std::fprintf(stderr, "pkexec: no program given\n");
        return 127;
    }
    uid_t const caller = ::getuid();
    if (::access((own_folder() + "/refuse").c_str(), F_OK) == 0) {
        std::fprintf(stderr, "Error executing command as another user: Not authorized\n");
        return 126;
    }
    std::string const program = find_program(argv[1], std::getenv("PATH"));
    if (std::string const why = refusal(argc, argv, program); !why.empty()) {
        std::fprintf(stderr, "pkexec stand-in: %s\n", why.c_str());
        return 127;
    }
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                 "HOME=/root",
                                 "USER=root",
                                 "LOGNAME=root",
                                 "SHELL=/bin/bash",
                                 "PKEXEC_UID=" + std::to_string(caller),
                                 "ASAN_OPTIONS=detect_leaks=0"};
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0 ||
        ::chdir("/root") != 0) {
        std::perror("pkexec");
        return 127;
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The checked files by their own names, not by the caller's, which it
    // could point elsewhere between the check and the start.
    std::string const env_program = real_path("/usr/bin/env");
    std::string yonu = real_path(YONU_PKEXEC_YONU);
    argv[argc - 1] = yonu.data();
    ::execve(env_program.c_str(), argv + 1, envp.data());
    std::perror("pkexec: exec");
    return 127;
}
