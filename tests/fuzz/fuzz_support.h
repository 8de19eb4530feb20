#pragma once
// What the libFuzzer targets share: the input as text, split into pieces,
// and a check that stops the run when a parser breaks its own promise.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace yonu::fuzz {

inline std::string text(std::uint8_t const* data, std::size_t size) {
    return std::string(reinterpret_cast<char const*>(data), size);
}

// The input cut at every NUL byte, as a process's argument vector reads.
inline std::vector<std::string> split_nul(std::string const& all) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = all.find('\0', start);
        parts.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// A broken promise is a finding: abort so that libFuzzer keeps the input.
inline void check(bool ok, char const* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace yonu::fuzz
