#include "platform/registry.h"

#include <cstdint>
#include <string_view>

#include "platform/files.h"

namespace yonu::platform {

namespace {

wchar_t lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool iequals(std::wstring const& a, std::wstring const& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

void append_code_point(std::wstring& out, std::uint32_t cp) {
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
        cp -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (cp >> 10));
        out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<wchar_t>(cp);
    }
}

// One UTF-8 sequence at `at` (Wine writes only ASCII, but a hand-edited file
// may hold UTF-8); a malformed byte becomes U+FFFD.
std::uint32_t read_utf8(std::string_view text, std::size_t& at) {
    auto const b0 = static_cast<unsigned char>(text[at++]);
    if (b0 < 0x80) return b0;
    int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : -1;
    if (extra < 0 || b0 > 0xF4) return 0xFFFD;
    std::uint32_t cp = b0 & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
    }
    return cp;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Text up to (not including) the unescaped `close`, Wine's escapes undone:
// "\xNNNN" (1 to 4 hex digits, a UTF-16 unit), octal "\NNN", the C escapes,
// and "\" before any other character. `at` ends past `close`; false when the
// text ends first.
bool unescape_until(std::string_view line, std::size_t& at, char close, std::wstring& out) {
    out.clear();
    while (at < line.size()) {
        char const c = line[at];
        if (c == close) {
            ++at;
            return true;
        }
        if (c != '\\') {
            append_code_point(out, read_utf8(line, at));
            continue;
        }
        if (++at >= line.size()) return false;
        char const e = line[at++];
        switch (e) {
            case 'a':
                out += L'\a';
                break;
            case 'b':
                out += L'\b';
                break;
            case 'e':
                out += L'\x1b';
                break;
            case 'f':
                out += L'\f';
                break;
            case 'n':
                out += L'\n';
                break;
            case 'r':
                out += L'\r';
                break;
            case 't':
                out += L'\t';
                break;
            case 'v':
                out += L'\v';
                break;
            case 'x': {
                std::uint32_t unit = 0;
                int digits = 0;
                while (digits < 4 && at < line.size() && hex_digit(line[at]) >= 0) {
                    unit = unit * 16 + static_cast<std::uint32_t>(hex_digit(line[at++]));
                    ++digits;
                }
                if (digits == 0) return false;
                out += static_cast<wchar_t>(unit);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    std::uint32_t unit = static_cast<std::uint32_t>(e - '0');
                    for (int digits = 1; digits < 3 && at < line.size() && line[at] >= '0' && line[at] <= '7'; ++digits)
                        unit = unit * 8 + static_cast<std::uint32_t>(line[at++] - '0');
                    out += static_cast<wchar_t>(unit);
                } else {
                    --at;
                    append_code_point(out, read_utf8(line, at));
                }
        }
    }
    return false;
}

}  // namespace

std::optional<std::wstring> registry_string_in(std::string const& reg_text, std::wstring const& key,
                                               std::wstring const& value) {
    std::string_view const text = reg_text;
    bool in_key = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        std::size_t at = 1;
        std::wstring name;
        if (line.front() == '[') {
            // "[Software\\Riot] 1700000000": the key, then its time stamp.
            in_key = unescape_until(line, at, ']', name) && iequals(name, key);
            continue;
        }
        if (!in_key || line.front() != '"') continue;
        if (!unescape_until(line, at, '"', name) || !iequals(name, value)) continue;
        // Only a plain string: "name"="text" (str(2): and hex: are other types).
        if (line.substr(at, 2) != "=\"") return std::nullopt;
        at += 2;
        std::wstring data;
        if (!unescape_until(line, at, '"', data)) return std::nullopt;
        return data;
    }
    return std::nullopt;
}

std::optional<std::wstring> read_registry_string(std::string const& prefix, RegistryHive hive, std::wstring const& key,
                                                 std::wstring const& value, std::size_t max_bytes) {
    if (prefix.empty() || prefix.front() != '/') return std::nullopt;
    std::string const file = prefix + (hive == RegistryHive::local_machine ? "/system.reg" : "/user.reg");
    std::string text;
    if (read_whole_file(file, text) != ReadResult::Ok) return std::nullopt;
    auto found = registry_string_in(text, key, value);
    if (found && (found->size() + 1) * 2 > max_bytes) return std::nullopt;
    return found;
}

}  // namespace yonu::platform
