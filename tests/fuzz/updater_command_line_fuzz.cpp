// The updater's command line: as one text and as an argument vector joined
// the way the updater joins it.
#include "fuzz_support.h"
#include "updater/command_line.h"
#include "updater/wide_text.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string all = yonu::fuzz::text(data, size);
    std::wstring line = yonu::Utf8ToWide(all);
    (void)yonu::ParseArgs(line);
    (void)yonu::GetArgValue(line, L"--install-path=");
    std::vector<std::string> args = yonu::fuzz::split_nul(all);
    (void)yonu::ParseArgs(yonu::Utf8ToWide(yonu::JoinArguments(args)));
    return 0;
}
