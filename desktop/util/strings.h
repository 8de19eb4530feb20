#pragma once
// Text helpers: UTF-8 <-> UTF-16 conversion, URL percent-encoding and the
// normalisation of player names that arrive from the League client and the
// game. All pure: no state, no logging, safe from any thread, never fail
// (bad input gives a shorter or empty result).
//
// Wide text is std::wstring holding UTF-16 code units on every platform
// (one unit per wchar_t, values 0..0xFFFF), so conversions behave the same
// whatever the size of wchar_t.
#include <string>
#include <string_view>

namespace yonu {

// Result of split_riot_id.
struct RiotIdParts {
    std::string game_name;  // cleaned part before the first "#" (all of it without "#")
    std::string tag_line;   // cleaned part after the first "#"; empty without "#"
};

// UTF-8 -> UTF-16. Each ill-formed sequence becomes U+FFFD; empty in, empty out.
std::wstring utf8_to_wide(std::string const& utf8);

// UTF-16 -> UTF-8. An unpaired surrogate becomes U+FFFD (EF BF BD).
std::string wide_to_utf8(std::wstring const& wide);

// Same for a zero-terminated text; a null pointer gives an empty text.
std::string wide_to_utf8(wchar_t const* wide);

// Every byte except A-Z a-z 0-9 - . _ ~ becomes "%XX" (upper-case hex);
// a space becomes "%20", never "+".
std::string percent_encode(std::string const& text);

// Whether an id a peer sent can stand as one segment of a URL path once
// percent-encoded: not empty, and neither "." nor "..", which encoding
// leaves as they are and the transport resolves to this level or the one
// above.
bool is_path_segment(std::string const& id);

// Drops undecodable bytes and invisible / direction-format characters
// (U+061C, U+180E, U+200B..U+200F, U+202A..U+202E, U+2060, U+2066..U+2069,
// U+FEFF), then trims tab, LF, CR, space, U+00A0 and U+3000 at both ends.
std::string clean_riot_name(std::string const& name);

// Splits at the first "#" (before cleaning), each part through clean_riot_name.
RiotIdParts split_riot_id(std::string const& riot_id);

// Outside text made fit for one log line: its first `max_bytes` bytes (cut
// at a character boundary, then "..." and the full size in bytes), with
// every control character (C0, DEL, C1), line or paragraph separator,
// direction override and byte that is not UTF-8 written as "\xNN" or
// "\u{NNNN}", and "\" as "\\", so that the text can neither end the line, forge
// another, nor pass for an escape.
std::string log_safe(std::string_view text, std::size_t max_bytes = 64);

// ASCII case-insensitive equality, for header names and similar tokens.
bool iequals_ascii(std::string_view a, std::string_view b);

// `value` with exactly `decimals` digits after a "." (printf's "%.Nf"),
// whatever the process's locale: for numbers that FFmpeg, peers and files read.
std::string format_fixed(double value, int decimals);

// The number at the start of `text` (after blanks and an optional "+"), read
// with "." as the decimal point whatever the locale; false when none or out
// of range.
bool parse_leading_double(std::string_view text, double& out);

}  // namespace yonu
