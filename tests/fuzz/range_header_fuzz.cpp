// The Range header of the local file scheme (our parser) and of the loopback
// video server (the HTTP library's parser, with our check in front).
#include <httplib.h>

#include <cstring>

#include "desktop/browser/local_file_handler.h"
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
    httplib::Ranges ranges;
    httplib::detail::parse_range_header(header, ranges);
    return 0;
}
