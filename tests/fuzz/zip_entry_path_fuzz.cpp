// The collector package's zip entry check: a path it lets through stays
// under the target folder, whatever separators, dots and letters it holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/zip_unpack.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string const path = yonu::fuzz::text(data, size);
    if (!yonu::platform::zip_entry_path_problem(path).empty()) return 0;
    yonu::fuzz::check(!path.empty(), "an empty path is refused");
    yonu::fuzz::check(path[0] != '/' && path[0] != '\\', "not absolute");
    yonu::fuzz::check(!(path.size() >= 2 && path[1] == ':'), "no drive letter");
    // Walked component by component (either separator), it never climbs
    // above the target.
    std::vector<std::string> parts;
    std::string part;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (part == "..") {
                yonu::fuzz::check(!parts.empty(), "never above the target");
                parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part.push_back(path[i]);
        }
    }
    return 0;
}
