#pragma once
// What another local account can do, checked by any account. Root becomes
// "nobody" (65534). An ordinary account cannot take another user id, but a
// user namespace of its own can map one: the first of the subordinate ids
// /etc/subuid and /etc/subgid give it (scripts/setup gives the test account
// some), written by newuidmap and newgidmap (the uidmap package). Outside
// the namespace, what that id does or owns is another user's, as the kernel
// sees it. Where neither can be had the call says why and the test fails:
// the step is not left out.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace yonu::testing {

namespace another_user_detail {

// The first subordinate id `file` gives the calling user (named or by
// number), or nothing.
inline std::optional<unsigned long> first_subordinate_id(char const* file, std::string const& name, unsigned long id) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto const a = line.find(':');
        auto const b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string const who = line.substr(0, a);
        if (who != name && who != std::to_string(id)) continue;
        try {
            if (std::stoul(line.substr(b + 1)) > 0) return std::stoul(line.substr(a + 1, b - a - 1));
        } catch (std::exception const&) {}
    }
    return std::nullopt;
}

// Runs argv (its first word looked up in PATH) and waits for it, 30 s at
// most: empty when it exited 0, else what went wrong.
inline std::string run(std::vector<std::string> const& argv) {
    platform::ChildProcess child;
    platform::SpawnOptions o;
    o.argv = argv;
    o.search_path = true;
    std::string error;
    if (!child.start(o, &error)) return argv[0] + ": " + error + " (the uidmap package)";
    auto const code = child.wait_for(std::chrono::seconds(30));
    if (!code) {
        child.kill();
        child.wait();
        return argv[0] + " did not end within 30 s";
    }
    if (*code != 0) return argv[0] + " failed (exit code " + std::to_string(*code) + ")";
    return {};
}

}  // namespace another_user_detail

// Another account, as seen from outside the child that acts as it.
struct AnotherUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Runs act(uid, gid) in a child process, and returns the child's exit
// status (what act returned), or -1 with `why` set when the child could not
// be had. The ids act is given are the other account's as the child names
// them. With `become`, the child is that account (no capability, no group of
// the caller's); without, it is the caller with the power to give a file of
// its own to that account (chown). `who`, when given, is told the other
// account's ids as everyone else sees them.
// act runs in a child forked from a process with other threads: it makes
// system calls only.
template <class Act>
int with_another_user(bool become, Act&& act, std::string& why, AnotherUser* who = nullptr) {
    namespace d = another_user_detail;
    uid_t const me = ::getuid();
    gid_t const my_group = ::getgid();
    AnotherUser outside{65534, 65534};
    uid_t inner_uid = 65534;
    gid_t inner_gid = 65534;
    bool const root = ::geteuid() == 0;
    if (!root) {
        passwd const* pw = ::getpwuid(me);
        std::string const name = pw ? pw->pw_name : "";
        auto const sub_uid = d::first_subordinate_id("/etc/subuid", name, me);
        auto const sub_gid = d::first_subordinate_id("/etc/subgid", name, me);
        if (!sub_uid || !sub_gid) {
            why = "/etc/subuid or /etc/subgid gives " + (name.empty() ? std::to_string(me) : name) +
                  " no subordinate ids to act as another user (scripts/setup gives the test account some)";
            return -1;
        }
        outside = {static_cast<uid_t>(*sub_uid), static_cast<gid_t>(*sub_gid)};
        // The namespace's 0 is the caller, its 1 the other account.
        inner_uid = 1;
        inner_gid = 1;
    }
    if (who) *who = outside;
    int up[2];
    int down[2];
    if (::pipe2(up, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    if (::pipe2(down, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        ::close(up[0]);
        ::close(up[1]);
        return -1;
    }
    pid_t const child = ::fork();
    if (child < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
        return -1;
    }
    if (child == 0) {
        // Each step's errno goes up the pipe, 0 once the child is ready.
        ::close(up[0]);
        ::close(down[1]);
        int err = 0;
        if (!root) {
            err = ::unshare(CLONE_NEWUSER) == 0 ? 0 : errno;
            if (::write(up[1], &err, sizeof err) != sizeof err || err != 0) ::_exit(127);
            char go = 0;
            if (::read(down[0], &go, 1) != 1) ::_exit(127);
        }
        if (become) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(inner_gid, inner_gid, inner_gid) != 0 ||
                ::setresuid(inner_uid, inner_uid, inner_uid) != 0)
                err = errno;
        }
        if (::write(up[1], &err, sizeof err) != sizeof err || err != 0) ::_exit(127);
        ::_exit(act(inner_uid, inner_gid));
    }
    ::close(up[1]);
    ::close(down[0]);
    auto const fail = [&](std::string const& what) {
        why = what;
        ::close(up[0]);
        ::close(down[1]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    };
    int err = 0;
    if (!root) {
        if (::read(up[0], &err, sizeof err) != sizeof err) return fail("the child ended before its namespace");
        if (err != 0) return fail(std::string("a user namespace cannot be made here: ") + std::strerror(err));
        std::string const pid = std::to_string(child);
        std::string problem =
            d::run({"newuidmap", pid, "0", std::to_string(me), "1", "1", std::to_string(outside.uid), "1"});
        if (problem.empty())
            problem =
                d::run({"newgidmap", pid, "0", std::to_string(my_group), "1", "1", std::to_string(outside.gid), "1"});
        if (!problem.empty()) return fail(problem);
        if (::write(down[1], "g", 1) != 1) return fail("the child ended before its ids were mapped");
    }
    if (::read(up[0], &err, sizeof err) != sizeof err) return fail("the child ended before taking the ids");
    if (err != 0) return fail(std::string("the other user's ids cannot be taken: ") + std::strerror(err));
    ::close(up[0]);
    ::close(down[1]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        why = "the child acting as another user did not exit (status " + std::to_string(status) + ")";
        return -1;
    }
    return WEXITSTATUS(status);
}

// Gives `path`, a file or folder of the caller's, to another account with
// `mode`: what the other account's is, as the kernel sees it.
inline bool give_to_another_user(std::string const& path, mode_t mode, std::string& why, AnotherUser* who = nullptr) {
    char const* p = path.c_str();
    int const code = with_another_user(
        false,
        [p, mode](uid_t uid, gid_t gid) {
            if (::chmod(p, mode) != 0) return 1;
            return ::chown(p, uid, gid) == 0 ? 0 : 2;
        },
        why, who);
    if (code == 0) return true;
    if (code > 0) why = "the file could not be given to the other user (" + std::to_string(code) + ")";
    return false;
}

}  // namespace yonu::testing
