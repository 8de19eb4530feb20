#include "desktop/util/strings.h"
#include <cctype>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace yonu {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_unit(std::wstring& out, char32_t unit) { out.push_back(static_cast<wchar_t>(unit)); }

void append_utf16(std::wstring& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        append_unit(out, 0xD800 + (cp >> 10));
        append_unit(out, 0xDC00 + (cp & 0x3FF));
    } else {
        append_unit(out, cp);
    }
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Strict decoding for the UTF-16 conversion: well-formed sequences only
// (no overlongs, no surrogates, nothing above U+10FFFF). On failure returns
// the length of the maximal ill-formed subpart (at least 1), which becomes
// one U+FFFD, the way the system converters replace bad input.
std::size_t decode_strict(std::string const& s, std::size_t p, char32_t& cp, bool& valid) {
    auto const n = s.size();
    auto const b0 = static_cast<unsigned char>(s[p]);
    valid = false;
    if (b0 < 0x80) {
        cp = b0;
        valid = true;
        return 1;
    }
    std::size_t len;
    char32_t value;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t i = 1;
    for (; i < len; ++i) {
        if (p + i >= n) return i;
        auto const b = static_cast<unsigned char>(s[p + i]);
        if (i == 1 ? (b < lo || b > hi) : ((b & 0xC0) != 0x80)) return i;
        value = (value << 6) | (b & 0x3F);
    }
    cp = value;
    valid = true;
    return len;
}

// The lenient decoder of player names: only the shape of the sequence
// matters (overlongs, surrogates and values above U+10FFFF decode). Returns
// the length 1..4, or 0 when no valid sequence starts at p.
std::size_t decode_utf8(std::string const& s, std::size_t p, char32_t& cp) {
    auto const n = s.size();
    auto const b = static_cast<unsigned char>(s[p]);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    if (b <= 0xBF) return 0;
    std::size_t len;
    char32_t value;
    if (b <= 0xDF) {
        len = 2;
        value = b & 0x1F;
    } else if (b <= 0xEF) {
        len = 3;
        value = b & 0x0F;
    } else {
        len = 4;
        value = b & 0x07;
    }
    if (p + len > n) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        auto const c = static_cast<unsigned char>(s[p + i]);
        if ((c & 0xC0) != 0x80) return 0;
        value = (value << 6) | (c & 0x3F);
    }
    cp = value;
    return len;
}

bool is_removed(char32_t cp) {
    return cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
           cp == 0x2060 || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

bool is_trimmed(char32_t cp) {
    return cp == 0x09 || cp == 0x0A || cp == 0x0D || cp == 0x20 || cp == 0xA0 || cp == 0x3000;
}

}  // namespace

std::wstring utf8_to_wide(std::string const& utf8) {
    std::wstring out;
    if (utf8.empty()) return out;
    out.reserve(utf8.size());
    std::size_t p = 0;
    while (p < utf8.size()) {
        char32_t cp = 0;
        bool valid = false;
        auto const len = decode_strict(utf8, p, cp, valid);
        append_utf16(out, valid ? cp : kReplacement);
        p += len;
    }
    return out;
}

std::string wide_to_utf8(std::wstring const& wide) {
    std::string out;
    if (wide.empty()) return out;
    out.reserve(wide.size());
    auto const n = wide.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto const u = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i]));
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            auto const v = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i + 1]));
            if (v >= 0xDC00 && v <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        // A lone surrogate half is no character. A unit above 0xFFFF cannot
        // come from UTF-16; a wide literal of a 32-bit wchar_t can hold one,
        // and it means that code point.
        bool const bad = (u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF;
        append_utf8(out, bad ? kReplacement : u);
    }
    return out;
}

std::string wide_to_utf8(wchar_t const* wide) {
    if (!wide) return {};
    return wide_to_utf8(std::wstring(wide));
}

bool is_path_segment(std::string const& id) { return !id.empty() && id != "." && id != ".."; }

std::string percent_encode(std::string const& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        auto const c = static_cast<unsigned char>(ch);
        bool const unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string clean_riot_name(std::string const& name) {
    std::string cleaned;
    cleaned.reserve(name.size());
    std::size_t p = 0;
    while (p < name.size()) {
        char32_t cp = 0;
        auto const len = decode_utf8(name, p, cp);
        if (len == 0) {
            ++p;
            continue;
        }
        if (!is_removed(cp)) cleaned.append(name, p, len);
        p += len;
    }

    std::size_t front = 0;
    while (front < cleaned.size()) {
        char32_t cp = 0;
        auto const len = decode_utf8(cleaned, front, cp);
        if (len == 0 || !is_trimmed(cp)) break;
        front += len;
    }
    if (front >= cleaned.size()) return {};

    std::size_t back = cleaned.size();  // one past the last kept byte
    while (back > front) {
        std::size_t start = back - 1;
        while (start > front && (static_cast<unsigned char>(cleaned[start]) & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        std::string const last = cleaned.substr(start, back - start);
        auto const len = decode_utf8(last, 0, cp);
        if (len == 0 || len != last.size() || !is_trimmed(cp)) break;
        back = start;
    }
    return cleaned.substr(front, back - front);
}

RiotIdParts split_riot_id(std::string const& riot_id) {
    RiotIdParts parts;
    auto const hash = riot_id.find('#');
    if (hash == std::string::npos) {
        parts.game_name = clean_riot_name(riot_id);
        return parts;
    }
    parts.game_name = clean_riot_name(riot_id.substr(0, hash));
    parts.tag_line = clean_riot_name(riot_id.substr(hash + 1));
    return parts;
}

std::string log_safe(std::string_view text, std::size_t max_bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string const s(text);
    std::string out;
    std::size_t p = 0;
    while (p < s.size()) {
        char32_t cp = 0;
        std::size_t len = decode_utf8(s, p, cp);
        if (p + (len == 0 ? 1 : len) > max_bytes) break;
        if (len == 0) {
            auto const b = static_cast<unsigned char>(s[p]);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
            ++p;
            continue;
        }
        bool const control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
        bool const layout = cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
                            (cp >= 0x2066 && cp <= 0x2069) || cp == 0x061C || cp == 0x200E || cp == 0x200F;
        if (control && cp < 0x80) {
            out += "\\x";
            out += kHex[cp >> 4];
            out += kHex[cp & 0xF];
        } else if (control || layout) {
            out += "\\u{";
            char buf[8];
            std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(cp));
            out += buf;
            out += '}';
        } else if (cp == '\\') {
            out += "\\\\";
        } else {
            out.append(s, p, len);
        }
        p += len;
    }
    if (p < s.size()) out += "... (" + std::to_string(s.size()) + " bytes)";
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string format_fixed(double value, int decimals) {
    decimals = std::clamp(decimals, 0, 30);
    // The largest double has 309 digits before the point.
    std::string buf(320 + static_cast<std::size_t>(decimals), '\0');
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return {};
    buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
    return buf;
}

bool parse_leading_double(std::string_view text, double& out) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    double v = 0;
    auto r = std::from_chars(text.data() + i, text.data() + text.size(), v);
    if (r.ec != std::errc() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

}  // namespace yonu
