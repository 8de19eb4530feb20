#include "platform/release_channel.h"

#include <algorithm>
#include <cctype>

namespace yonu::platform {
namespace {

#if defined(__x86_64__)
constexpr char kArchitecture[] = "x86_64";
#elif defined(__aarch64__)
constexpr char kArchitecture[] = "aarch64";
#else
constexpr char kArchitecture[] = "unknown";
#endif

constexpr char const* kPrograms[] = {"yonu", "yonu-recorder"};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string base_name(std::string const& path) {
    auto const cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool ends_with(std::string const& text, std::string const& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool lists(std::vector<std::string> const& paths, char const* program) {
    return std::any_of(paths.begin(), paths.end(), [&](std::string const& p) { return p == program; });
}

}  // namespace

std::string release_folder() { return std::string("/yonu/updates/linux-") + kArchitecture + "/"; }

std::string foreign_release_reason(std::vector<std::string> const& remote_paths,
                                   std::vector<std::string> const& installed_paths) {
    for (std::string const& path : remote_paths) {
        std::string const name = lower(base_name(path));
        if (ends_with(name, ".exe") || ends_with(name, ".dll")) return "names the Windows file " + path;
    }
    for (char const* program : kPrograms)
        if (lists(installed_paths, program) && !lists(remote_paths, program))
            return std::string("leaves out the installed program ") + program;
    return {};
}

}  // namespace yonu::platform
