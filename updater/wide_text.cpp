#include "updater/wide_text.h"

#include <cstdint>
#include <type_traits>

namespace yonu {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed UTF-8 sequence at `p` (with its code point in
// `cp`), or 0 when none starts there. Overlong forms, surrogates and values
// above U+10FFFF are ill-formed.
std::size_t decode_one(std::string const& s, std::size_t p, char32_t& cp) {
    auto const b0 = static_cast<unsigned char>(s[p]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (p + len > s.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        auto const b = static_cast<unsigned char>(s[p + i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Bytes to skip for one ill-formed sequence: its lead byte and the
// continuation bytes that could still have belonged to it, so that one bad
// sequence gives one U+FFFD.
std::size_t bad_sequence_length(std::string const& s, std::size_t p) {
    auto const b0 = static_cast<unsigned char>(s[p]);
    std::size_t want = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        want = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
        want = 3;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
        want = 4;
    else
        return 1;
    std::size_t n = 1;
    while (n < want && p + n < s.size() && (static_cast<unsigned char>(s[p + n]) & 0xC0) == 0x80) {
        auto const b1 = static_cast<unsigned char>(s[p + n]);
        // The second byte narrows the range for some lead bytes.
        if (n == 1 && ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F) || (b0 == 0xF0 && b1 < 0x90) ||
                       (b0 == 0xF4 && b1 > 0x8F)))
            break;
        ++n;
    }
    return n;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::wstring Utf8ToWide(std::string const& text) {
    std::wstring out;
    std::size_t p = 0;
    while (p < text.size() && text[p] != '\0') {
        char32_t cp = 0;
        std::size_t const n = decode_one(text, p, cp);
        if (n == 0) {
            out += static_cast<wchar_t>(kReplacement);
            p += bad_sequence_length(text, p);
            continue;
        }
        p += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return out;
}

std::string WideToUtf8(std::wstring const& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each element holds one UTF-16 unit; anything wider is not a unit.
        auto const u = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size()) {
            auto const lo = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i + 1]));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        // A lone surrogate half, or anything wider than a unit, is no character.
        bool const bad = u > 0xFFFF || (u >= 0xD800 && u <= 0xDFFF);
        append_utf8(out, bad ? kReplacement : u);
    }
    return out;
}

}  // namespace yonu
