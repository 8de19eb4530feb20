// The Range header of the local file scheme and of the loopback video
// server (each its own parser).
#include <cstring>

#include "desktop/browser/local_file_handler.h"
#include "desktop/browser/local_http_server.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::int64_t file_size = 0;
    if (size >= 2) {
        // A file size of up to 2^62, taken from the first bytes.
        std::uint64_t raw = 0;
        std::memcpy(&raw, data, std::min<std::size_t>(size, sizeof raw));
        file_size = static_cast<std::int64_t>(raw >> (data[0] % 62 + 2));
        std::size_t skip = std::min<std::size_t>(size, sizeof raw);
        data += skip;
        size -= skip;
    }
    std::string header = yonu::fuzz::text(data, size);
    std::int64_t start = -7, end = -7;
    if (yonu::LocalFileHandler::ParseRangeHeader(header, file_size, start, end)) {
        yonu::fuzz::check(start >= 0 && start <= file_size, "range start inside the file");
        yonu::fuzz::check(end >= start - 1 && end <= file_size - 1, "range end inside the file");
    }
    start = end = -7;
    if (yonu::detail::plan_range(header, file_size, start, end) == yonu::detail::RangeAnswer::partial) {
        yonu::fuzz::check(start >= 0 && start <= end, "served range not empty");
        yonu::fuzz::check(end <= file_size - 1, "served range inside the file");
    }
    return 0;
}
