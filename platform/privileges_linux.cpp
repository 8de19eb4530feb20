#include "platform/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace yonu::platform {
namespace {

// Reading another user's /proc/PID/environ and exe link needs ptrace's read
// access; a lockfile in a folder the user cannot list needs the other.
constexpr std::uint32_t kKeptCapabilities = (1u << CAP_SYS_PTRACE) | (1u << CAP_DAC_READ_SEARCH);

bool get_caps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool set_caps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

std::optional<uid_t> owner(std::string const& path) {
    struct stat st {};
    if (path.empty() || path.front() != '/' || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

// The file a session-bus or sound-server address names ("unix:path=/x",
// "unix:/x"); empty when it names none (an abstract socket, a TCP address).
std::string socket_path_of(std::string const& address) {
    for (char const* key : {"unix:path=", "unix:"}) {
        std::size_t const n = std::strlen(key);
        if (address.compare(0, n, key) != 0) continue;
        std::string path = address.substr(n);
        if (auto comma = path.find(','); comma != std::string::npos) path.resize(comma);
        if (auto semi = path.find(';'); semi != std::string::npos) path.resize(semi);
        return path.empty() || path.front() != '/' ? std::string() : path;
    }
    return {};
}

}  // namespace

std::optional<uid_t> pkexec_requesting_user() {
    if (::getuid() != 0 && ::geteuid() != 0) return std::nullopt;
    char const* v = std::getenv("PKEXEC_UID");
    if (v == nullptr || *v < '0' || *v > '9') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long const n = std::strtoul(v, &end, 10);
    if (errno != 0 || *end != '\0' || n >= 0xFFFFFFFFul || n == 0) return std::nullopt;
    return static_cast<uid_t>(n);
}

EnvChanges acting_user_environment(uid_t uid, std::string const& name, std::string const& home,
                                   std::function<char const*(char const*)> const& getenv,
                                   std::function<std::optional<uid_t>(std::string const&)> const& owner_of) {
    EnvChanges changes{{"HOME", home},
                       {"USER", name},
                       {"LOGNAME", name},
                       {"XDG_DATA_HOME", std::nullopt},
                       {"XDG_CONFIG_HOME", std::nullopt},
                       {"XDG_CACHE_HOME", std::nullopt}};
    // The program's own overrides choose where updates come from and which
    // file the log is appended to: an elevated instance never takes them.
    for (char const* override_name : {"YONU_WEB_ORIGIN", "YONU_API_BASE", "YONU_STORAGE_ORIGIN",
                                      "YONU_LIVE_CLIENT_ORIGIN", "YONU_CA_FILE", "YONU_DEBUG_LOG"})
        changes.emplace_back(override_name, std::nullopt);
    auto const keep_if_users = [&](char const* var, std::string const& path) {
        char const* value = getenv(var);
        if (value == nullptr) return;
        if (path.empty() || owner_of(path) != uid) changes.emplace_back(var, std::nullopt);
    };
    auto const value_of = [&](char const* var) {
        char const* v = getenv(var);
        return v ? std::string(v) : std::string();
    };
    keep_if_users("XAUTHORITY", value_of("XAUTHORITY"));
    keep_if_users("XDG_RUNTIME_DIR", value_of("XDG_RUNTIME_DIR"));
    keep_if_users("PULSE_RUNTIME_PATH", value_of("PULSE_RUNTIME_PATH"));
    keep_if_users("WINEPREFIX", value_of("WINEPREFIX"));
    // A bus or sound server reached some other way than a socket file has
    // no owner to check: only the user's own socket files are kept.
    keep_if_users("DBUS_SESSION_BUS_ADDRESS", socket_path_of(value_of("DBUS_SESSION_BUS_ADDRESS")));
    keep_if_users("PULSE_SERVER", socket_path_of(value_of("PULSE_SERVER")));
    return changes;
}

DropResult drop_to_requesting_user(std::string& error) {
    std::optional<uid_t> const uid = pkexec_requesting_user();
    if (!uid) return DropResult::NotElevated;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        error = "o usuário " + std::to_string(*uid) + " não está no banco de senhas";
        return DropResult::Failed;
    }
    std::string const name = pw.pw_name ? pw.pw_name : "";
    std::string const home = pw.pw_dir ? pw.pw_dir : "";
    gid_t const gid = pw.pw_gid;
    if (home.empty() || home.front() != '/') {
        error = "o usuário " + name + " não tem pasta pessoal";
        return DropResult::Failed;
    }
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(count > 0 ? count : 0));
    if (groups.empty()) groups.push_back(gid);

    // The environment is settled while still root can read every path;
    // what is checked is who owns it, so the answer is the same either way.
    EnvChanges const env = acting_user_environment(*uid, name, home, ::getenv, owner);

    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(groups.size(), groups.data()) != 0 ||
        ::setresgid(gid, gid, gid) != 0 || ::setresuid(*uid, *uid, *uid) != 0) {
        error = std::string("não foi possível assumir o usuário ") + name + ": " + std::strerror(errno);
        return DropResult::Failed;
    }
    (void)::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    __user_cap_data_struct caps[2] = {};
    caps[0].permitted = kKeptCapabilities;
    if (!set_caps(caps)) {
        error = std::string("não foi possível reduzir as capacidades: ") + std::strerror(errno);
        return DropResult::Failed;
    }
    // Proven, not assumed: no way back to root, and nothing effective.
    uid_t r = 0, e = 0, s = 0;
    __user_cap_data_struct now[2] = {};
    if (::getresuid(&r, &e, &s) != 0 || r != *uid || e != *uid || s != *uid || ::setuid(0) == 0 || !get_caps(now) ||
        now[0].effective != 0 || now[1].effective != 0 || (now[0].permitted & ~kKeptCapabilities) != 0 ||
        now[1].permitted != 0) {
        error = "a identidade do usuário " + name + " não foi assumida por inteiro";
        return DropResult::Failed;
    }
    for (auto const& [var, value] : env) {
        if (value)
            ::setenv(var.c_str(), value->c_str(), 1);
        else
            ::unsetenv(var.c_str());
    }
    return DropResult::Dropped;
}

ProcessReadRights::ProcessReadRights() {
    __user_cap_data_struct caps[2] = {};
    if (!get_caps(caps)) return;
    // Only what is permitted and not already effective is raised, and only
    // that is lowered again: a process that has them all keeps them.
    std::uint32_t const missing = caps[0].permitted & kKeptCapabilities & ~caps[0].effective;
    if (missing == 0) return;
    caps[0].effective |= missing;
    if (set_caps(caps)) raised_ = missing;
}

ProcessReadRights::~ProcessReadRights() {
    if (raised_ == 0) return;
    __user_cap_data_struct caps[2] = {};
    if (!get_caps(caps)) return;
    caps[0].effective &= ~raised_;
    (void)set_caps(caps);
}

}  // namespace yonu::platform
