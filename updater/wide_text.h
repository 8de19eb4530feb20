#pragma once
// The updater keeps paths, error texts and progress texts as wide text
// (UTF-16 code units in a std::wstring on every platform) and converts to
// UTF-8 where it talks to the file system, the network, the log or the window.
#include <string>

namespace yonu {

// UTF-8 to UTF-16. Empty input gives empty output; an ill-formed sequence
// becomes U+FFFD; conversion stops at a zero byte.
std::wstring Utf8ToWide(std::string const& text);

// UTF-16 to UTF-8. Empty input gives empty output; an unpaired surrogate
// becomes U+FFFD; conversion stops at a zero unit.
std::string WideToUtf8(std::wstring const& text);

}  // namespace yonu
