// The release manifest, from the update origin or the install folder.
#include "fuzz_support.h"
#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    yonu::ManifestInfo info = yonu::ManifestParser::Parse(yonu::fuzz::text(data, size));
    // What we write we read back the same.
    std::string written = yonu::ManifestParser::Generate(info);
    yonu::ManifestInfo again = yonu::ManifestParser::Parse(written);
    yonu::fuzz::check(again.files.size() == info.files.size(), "generated manifest keeps its files");
    return 0;
}
