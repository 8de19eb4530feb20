#include "platform/wine_path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/privileges.h"

namespace yonu::platform {
namespace {

// Value of `name` in a NUL-separated environment block; `found` tells an
// absent variable from an empty one.
std::string env_value(std::string const& block, std::string_view name, bool& found) {
    found = false;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find('\0', start);
        if (end == std::string::npos) end = block.size();
        std::string_view entry(block.data() + start, end - start);
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
            found = true;
            return std::string(entry.substr(name.size() + 1));
        }
        start = end + 1;
    }
    return {};
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

// The drive letter (lower case) and the resolved components of an absolute
// drive path; false for anything else (relative, UNC, device paths).
bool split_windows_path(std::string_view path, char& drive, std::vector<std::string>& parts) {
    if (path.find('\0') != std::string_view::npos) return false;
    // Win32 file namespace prefixes: \\?\C:\... and \??\C:\...
    if (path.size() >= 4 && is_sep(path[0]) && (is_sep(path[1]) || path[1] == '?') && path[2] == '?' && is_sep(path[3]))
        path.remove_prefix(4);
    if (path.size() < 2 || path[1] != ':') return false;
    char letter = ascii_lower(path[0]);
    if (letter < 'a' || letter > 'z') return false;
    path.remove_prefix(2);
    // "C:x" is relative to the drive's current folder, which we cannot know.
    if (!path.empty() && !is_sep(path[0])) return false;
    drive = letter;
    parts.clear();
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && is_sep(path[i])) ++i;
        std::size_t start = i;
        while (i < path.size() && !is_sep(path[i])) ++i;
        std::string_view comp = path.substr(start, i - start);
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.emplace_back(comp);
    }
    return true;
}

// The entry of folder `dir` that Wine would open for `name`: the exact name
// when it exists, else the first case-insensitive match; empty when none.
std::string find_entry(std::string const& dir, std::string const& name) {
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) == 0) return name;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    std::string found;
    while (dirent* e = ::readdir(d)) {
        if (iequals(e->d_name, name)) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Another process's environment block; reading a process of another user
// (a client started with more rights) takes the kept capability.
bool read_environment(int pid, std::string& out) {
    return read_process_entry(static_cast<std::uint32_t>(pid), ProcessReadable::Environment, out) == 0;
}

// Prefix from a NUL-separated environment block.
std::string prefix_of_environment(std::string const& environ) {
    bool found = false;
    std::string prefix = env_value(environ, "WINEPREFIX", found);
    if (!found || prefix.empty()) {
        std::string home = env_value(environ, "HOME", found);
        if (!found || home.empty()) return {};
        prefix = home + "/.wine";
    }
    // Wine itself refuses a relative prefix.
    if (prefix.front() != '/') return {};
    return prefix;
}

// How many components deep `base` holds `path` (`base` is `path` or one of
// its folders, compared component by component), or -1.
int depth_within(std::filesystem::path const& base, std::filesystem::path const& path) {
    auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    // A trailing separator leaves one empty last component in `base`.
    if (b != base.end() && !(b->empty() && std::next(b) == base.end())) return -1;
    return static_cast<int>(std::distance(base.begin(), b));
}

}  // namespace

std::string wine_prefix_of(int pid) {
    if (pid <= 0) return {};
    std::string environ;
    if (!read_environment(pid, environ)) return {};
    return prefix_of_environment(environ);
}

std::string wine_loader_of(int pid) {
    if (pid <= 0) return {};
    auto const runnable = [](std::string const& path) {
        struct stat st {};
        return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               ::access(path.c_str(), X_OK) == 0;
    };
    std::string environ;
    if (read_environment(pid, environ)) {
        bool found = false;
        std::string loader = env_value(environ, "WINELOADER", found);
        if (found && runnable(loader)) return loader;
    }
    std::string exe;
    if (read_process_entry(static_cast<std::uint32_t>(pid), ProcessReadable::ExeLink, exe) != 0) return {};
    std::string_view const preloader = "-preloader";
    if (exe.size() > preloader.size() && exe.ends_with(preloader)) exe.resize(exe.size() - preloader.size());
    std::string const name = exe.substr(exe.find_last_of('/') + 1);
    if (name != "wine" && name != "wine64") return {};
    return runnable(exe) ? exe : std::string();
}

std::vector<std::pair<std::string, std::string>> wine_settings_in(std::string const& environ_block) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start < environ_block.size()) {
        std::size_t end = environ_block.find('\0', start);
        if (end == std::string::npos) end = environ_block.size();
        std::string_view const entry(environ_block.data() + start, end - start);
        start = end + 1;
        std::size_t const eq = entry.find('=');
        if (eq == std::string_view::npos || eq < 4 || entry.substr(0, 4) != "WINE") continue;
        std::string name(entry.substr(0, eq));
        if (name == "WINEPREFIX" || name == "WINELOADER" || name == "WINEDEBUG") continue;
        out.emplace_back(std::move(name), std::string(entry.substr(eq + 1)));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> wine_settings_of(int pid) {
    std::string environ;
    if (pid <= 0 || !read_environment(pid, environ)) return {};
    return wine_settings_in(environ);
}

std::string wine_prefix_of_this_process() {
    std::string block;
    for (char const* name : {"WINEPREFIX", "HOME"}) {
        if (char const* v = std::getenv(name)) {
            block += name;
            block += '=';
            block += v;
            block += '\0';
        }
    }
    return prefix_of_environment(block);
}

std::string wine_unix_path(int pid, std::string const& windows_path) {
    return wine_unix_path_in(wine_prefix_of(pid), windows_path);
}

std::string wine_unix_path_in(std::string const& prefix, std::string const& windows_path) {
    char drive = 0;
    std::vector<std::string> parts;
    if (!split_windows_path(windows_path, drive, parts)) return {};
    if (prefix.empty() || prefix.front() != '/') return {};

    std::error_code ec;
    std::filesystem::path root = std::filesystem::canonical(prefix + "/dosdevices/" + std::string(1, drive) + ":", ec);
    if (ec || !std::filesystem::is_directory(root, ec)) return {};

    std::string out = root.string();
    bool matching = true;  // past the first missing component nothing is left to match
    for (auto const& comp : parts) {
        std::string name = comp;
        if (matching) {
            std::string entry = find_entry(out, comp);
            if (entry.empty())
                matching = false;
            else
                name = entry;
        }
        if (out != "/") out += '/';
        out += name;
    }
    return out;
}

std::string wine_windows_path(std::string const& prefix, std::string const& unix_path) {
    namespace fs = std::filesystem;
    if (unix_path.empty() || unix_path.front() != '/' || unix_path.find('\0') != std::string::npos) return {};
    std::error_code ec;
    fs::path path = fs::weakly_canonical(unix_path, ec);
    if (ec) path = fs::path(unix_path).lexically_normal();

    // Drive folders as the prefix links them; drive_c and the root stand in
    // for links the prefix lacks.
    std::map<char, fs::path> drives;
    if (!prefix.empty() && prefix.front() == '/') {
        for (fs::directory_iterator it(prefix + "/dosdevices", ec), end; !ec && it != end; it.increment(ec)) {
            std::string const name = it->path().filename().string();
            char const letter = name.size() == 2 ? ascii_lower(name[0]) : 0;
            if (letter < 'a' || letter > 'z' || name[1] != ':') continue;
            std::error_code e2;
            fs::path target = fs::canonical(it->path(), e2);
            if (!e2 && fs::is_directory(target, e2)) drives.emplace(letter, std::move(target));
        }
        if (!drives.count('c')) {
            fs::path c = fs::weakly_canonical(prefix + "/drive_c", ec);
            drives.emplace('c', ec ? fs::path(prefix + "/drive_c").lexically_normal() : c);
        }
    }
    if (!drives.count('z')) drives.emplace('z', fs::path("/"));

    // The closest folder wins; on a tie the first letter, as Wine walks them.
    char best = 0;
    int best_depth = -1;
    for (auto const& [letter, root] : drives) {
        int const depth = depth_within(root, path);
        if (depth > best_depth) {
            best = letter;
            best_depth = depth;
        }
    }
    if (best == 0) return {};

    std::string out{static_cast<char>(best - 'a' + 'A'), ':', '\\'};
    bool first = true;
    for (auto const& comp : path.lexically_relative(drives[best])) {
        std::string const c = comp.string();
        if (c.empty() || c == ".") continue;
        if (!first) out += '\\';
        out += c;
        first = false;
    }
    return out;
}

}  // namespace yonu::platform
