#pragma once
// Numbers written and read the same whatever locale the process runs in
// (GTK applies the user's, whose decimal point may be a comma): files,
// URLs and logs always carry a dot.
#include <optional>
#include <string>

namespace yonu::input_detail {

// printf-style formatting under the C locale; cut at 255 bytes.
std::string format_c(char const* fmt, ...) __attribute__((format(printf, 1, 2)));

// std::stod's rules (leading blanks skipped, the longest number-like prefix
// converted) under the C locale; nullopt when no number is found or it is
// out of range.
std::optional<double> stod_c(std::string const& text);

}  // namespace yonu::input_detail
