// fake-pkexec: what pkexec does for "pkexec PROGRAM ARGS..." once the user
// has typed the password, for the administrator restart's whole-program test.
// The test installs a copy set-user-id root in a folder only the test account
// can reach, first in that account's PATH. The copy then
//   - refuses (exit 127) unless it runs with root's rights,
//   - answers as a dismissed password dialog (exit 126) while a file named
//     "refuse" lies beside it,
//   - else becomes root entirely (real, effective and saved ids, root's
//     groups), clears the environment to pkexec's few values (PATH, HOME,
//     USER, LOGNAME, SHELL) plus PKEXEC_UID, the caller's real user id, works
//     in root's home folder and runs PROGRAM (found on the caller's PATH,
//     as pkexec finds it) with the arguments as given.
// The sanitizer settings of the test build cross as well (ASAN_OPTIONS,
// LSAN_OPTIONS): they change what a sanitized program reports, nothing of
// what it does.
#include <grp.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// The folder this program was started from: where "refuse" is looked for.
std::string own_folder() {
    char buf[PATH_MAX];
    ssize_t const n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string self(buf, static_cast<std::size_t>(n));
    return self.substr(0, self.find_last_of('/'));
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
    if (program.empty()) {
        std::fprintf(stderr, "pkexec: %s: not found\n", argv[1]);
        return 127;
    }
    std::vector<std::string> env{
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",  "HOME=/root", "USER=root", "LOGNAME=root", "SHELL=/bin/bash",
        "PKEXEC_UID=" + std::to_string(caller)};
    for (char const* kept : {"ASAN_OPTIONS", "LSAN_OPTIONS"})
        if (char const* v = std::getenv(kept)) env.push_back(std::string(kept) + "=" + v);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0 ||
        ::chdir("/root") != 0) {
        std::perror("pkexec");
        return 127;
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv + 1, envp.data());
    std::perror("pkexec: exec");
    return 127;
}
