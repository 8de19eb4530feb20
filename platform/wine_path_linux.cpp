#include "platform/wine_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"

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

}  // namespace

std::string wine_unix_path(int pid, std::string const& windows_path) {
    if (pid <= 0) return {};
    char drive = 0;
    std::vector<std::string> parts;
    if (!split_windows_path(windows_path, drive, parts)) return {};

    std::string environ;
    if (read_whole_file("/proc/" + std::to_string(pid) + "/environ", environ) != ReadResult::Ok) return {};
    bool found = false;
    std::string prefix = env_value(environ, "WINEPREFIX", found);
    if (!found || prefix.empty()) {
        std::string home = env_value(environ, "HOME", found);
        if (!found || home.empty()) return {};
        prefix = home + "/.wine";
    }
    // Wine itself refuses a relative prefix.
    if (prefix.front() != '/') return {};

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

}  // namespace yonu::platform
