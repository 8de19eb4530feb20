#include "desktop/util/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yonu {
namespace {

std::wstring units(std::vector<unsigned> v) {
    std::wstring w;
    for (unsigned u : v) w.push_back(static_cast<wchar_t>(u));
    return w;
}

TEST(Utf8ToWide, ConvertsAndReplacesIllFormedSequences) {
    struct Case {
        std::string in;
        std::vector<unsigned> out;
    };
    std::vector<Case> const cases = {
        {"", {}},
        {"abc", {'a', 'b', 'c'}},
        {"A\xC3\xA7\xC3\xA3o", {'A', 0xE7, 0xE3, 'o'}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},                  // outside the BMP: a surrogate pair
        {"\xC3\x28", {0xFFFD, '('}},                             // bad continuation
        {"\x80x", {0xFFFD, 'x'}},                                // stray continuation byte
        {"\xC0\xAF", {0xFFFD, 0xFFFD}},                          // overlong
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // encoded surrogate
        {"\xE2\x82", {0xFFFD}},                                  // truncated at the end
        {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
        {"\xFFz", {0xFFFD, 'z'}},
    };
    for (auto const& c : cases) EXPECT_EQ(utf8_to_wide(c.in), units(c.out)) << c.in;
}

TEST(WideToUtf8, ConvertsPairsAndReplacesLoneSurrogates) {
    EXPECT_EQ(wide_to_utf8(std::wstring()), "");
    EXPECT_EQ(wide_to_utf8(static_cast<wchar_t const*>(nullptr)), "");
    EXPECT_EQ(wide_to_utf8(units({'A', 0xE7, 0xE3, 'o'})), "A\xC3\xA7\xC3\xA3o");
    EXPECT_EQ(wide_to_utf8(units({0xD83D, 0xDE00})), "\xF0\x9F\x98\x80");
    EXPECT_EQ(wide_to_utf8(units({0xD800})), "\xEF\xBF\xBD");
    EXPECT_EQ(wide_to_utf8(units({0xDC00, 'x'})),
              "\xEF\xBF\xBD"
              "x");
    EXPECT_EQ(wide_to_utf8(units({0xD800, 'x'})),
              "\xEF\xBF\xBD"
              "x");
    std::wstring const zero_terminated = units({'h', 'i', 0, 'x'});
    EXPECT_EQ(wide_to_utf8(zero_terminated.c_str()), "hi");
}

TEST(Utf8Wide, RoundTripsValidText) {
    std::string const text = "Jogador \xE5\xA4\xA7 \xF0\x9F\x8E\xAE \xC3\xA7";
    EXPECT_EQ(wide_to_utf8(utf8_to_wide(text)), text);
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode(""), "");
    EXPECT_EQ(percent_encode("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(percent_encode("A\xC3\xA7\xC3\xA3o"), "A%C3%A7%C3%A3o");
    EXPECT_EQ(percent_encode("-._~"), "-._~");
    EXPECT_EQ(percent_encode("#"), "%23");
    EXPECT_EQ(percent_encode("+%\x7F"), "%2B%25%7F");
    EXPECT_EQ(percent_encode(std::string("\0\n", 2)), "%00%0A");
    EXPECT_EQ(percent_encode("AZaz09"), "AZaz09");
}

TEST(CleanRiotName, RemovesInvisibleCharactersAndTrims) {
    struct Case {
        std::string in;
        std::string out;
    };
    std::vector<Case> const cases = {
        {"\xE2\x81\xA7Name\xE2\x81\xA9", "Name"},  // right-to-left isolate around it
        {"Na\xE2\x80\x8Bme", "Name"},              // zero-width space inside
        {"  Name\t", "Name"},
        {"\xC2\xA0Name\xE3\x80\x80", "Name"},  // U+00A0 and U+3000 at the ends
        {"\xE3\x80\x80Name\xC2\xA0", "Name"},
        {" \xE2\x80\x8B\xEF\xBB\xBF \t", ""},                  // only blanks and removed characters
        {"\x80Na\xBFme", "Name"},                              // stray continuation bytes
        {"Name\xE2\x82", "Name"},                              // truncated sequence at the end
        {"A B", "A B"},                                        // blanks inside stay
        {"\x0BName\x0C", "\x0BName\x0C"},                      // vertical tab and form feed stay
        {"\xD8\x9CName\xE1\xA0\x8E", "Name"},                  // U+061C, U+180E
        {"\xE2\x80\xAA\xE2\x80\xAEName\xE2\x81\xA0", "Name"},  // U+202A, U+202E, U+2060
        {"Ma\xC3\xA7\xC3\xA3", "Ma\xC3\xA7\xC3\xA3"},
        {"", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(clean_riot_name(c.in), c.out) << c.in;
}

TEST(LogSafe, EscapesWhatCouldBreakTheLineAndCapsTheSize) {
    struct Case {
        std::string in;
        std::size_t cap;
        std::string out;
    };
    std::vector<Case> const cases = {
        {"lobby.create", 64, "lobby.create"},
        {"a\nb\rc\td\x7f", 64, "a\\x0Ab\\x0Dc\\x09d\\x7F"},
        {"back\\slash \\x0A", 64, "back\\\\slash \\\\x0A"},
        {"ação", 64, "ação"},
        {"\xff\xc3(", 64, "\\xFF\\xC3("},
        {"\xc2\x85|\u2028|\u202e", 64, "\\u{0085}|\\u{2028}|\\u{202E}"},
        {std::string(70, 'a'), 64, std::string(64, 'a') + "... (70 bytes)"},
        // Never cut inside a character: "é" is two bytes.
        {"aaé", 3, "aa... (4 bytes)"},
        {std::string("nul\0x", 5), 64, "nul\\x00x"},
    };
    for (auto const& c : cases) EXPECT_EQ(log_safe(c.in, c.cap), c.out) << c.in;
}

TEST(SplitRiotId, SplitsAtFirstHashBeforeCleaning) {
    struct Case {
        std::string in;
        std::string game_name;
        std::string tag_line;
    };
    std::vector<Case> const cases = {
        {"Name#BR1", "Name", "BR1"},
        {"Name", "Name", ""},
        {"Name # BR1 ", "Name", "BR1"},
        {"a#b#c", "a", "b#c"},
        {"#BR1", "", "BR1"},
        {"", "", ""},
        {"\xE2\x81\xA6Name\xE2\x81\xA9#\xE2\x80\x8B"
         "BR1",
         "Name", "BR1"},
    };
    for (auto const& c : cases) {
        auto const parts = split_riot_id(c.in);
        EXPECT_EQ(parts.game_name, c.game_name) << c.in;
        EXPECT_EQ(parts.tag_line, c.tag_line) << c.in;
    }
}

}  // namespace
}  // namespace yonu
