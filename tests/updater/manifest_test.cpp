#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>

#include "updater/json_reader.h"
#include "updater/manifest.h"

namespace yonu {
namespace {

std::string parse_error(std::string const& text) {
    try {
        JsonParser(text).parseValue();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(UpdaterJsonReader, ReportsEachMalformedShapeWithItsText) {
    struct Case {
        char const* text;
        char const* error;
    } const cases[] = {
        {"", "Invalid JSON at position 0"},
        {"   ", "Invalid JSON at position 3"},
        {"[1 2]", "Expected ',' or ']' in array"},
        {"[1,]", "Invalid JSON at position 3"},
        {"[1", "Expected ',' or ']' in array"},
        {"{,}", "Expected string key in object"},
        {"{\"a\":1,}", "Expected string key in object"},
        {"{\"a\" 1}", "Expected ':' after object key"},
        {"{\"a\"", "Expected ':' after object key"},
        {"{\"a\":1 \"b\":2}", "Expected ',' or '}' in object"},
        {"\"abc", "Unterminated string"},
        {"tru", "Invalid boolean value"},
        {"fals", "Invalid boolean value"},
        {"nul", "Invalid null value"},
        {"+1", "Invalid JSON at position 0"},
        {".5", "Invalid JSON at position 0"},
        {"NaN", "Invalid JSON at position 0"},
        {"  Infinity", "Invalid JSON at position 2"},
    };
    for (auto const& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
    // A zero byte inside a string ends it too early.
    EXPECT_EQ(parse_error(std::string("\"a\0b\"", 5)), "Unterminated string");
    // A lone minus sign and a number out of range are conversion errors.
    EXPECT_NE(parse_error("-"), "(no error)");
    EXPECT_NE(parse_error("1e999"), "(no error)");
}

TEST(UpdaterJsonReader, ReadsNumbersTheCWayWhateverTheLocale) {
    struct Case {
        char const* text;
        double value;
    } const cases[] = {{"007", 7}, {"1.", 1}, {"1e", 1}, {"-0.5", -0.5}, {"12.9", 12.9}, {"1E+2", 100}, {"2e-1", 0.2}};
    // A locale with a decimal comma must not change how "." reads. Without
    // the locale the cases would read under "C" and prove nothing.
    struct CLocaleAfter {
        ~CLocaleAfter() { std::setlocale(LC_NUMERIC, "C"); }
    } const restore;
    ASSERT_NE(std::setlocale(LC_NUMERIC, "pt_BR.UTF-8"), nullptr)
        << "pt_BR.UTF-8 is not installed (scripts/setup generates it)";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    for (auto const& c : cases) {
        JsonValue const v = JsonParser(c.text).parseValue();
        ASSERT_TRUE(v.isNumber()) << c.text;
        EXPECT_DOUBLE_EQ(v.number(), c.value) << c.text;
    }
}

TEST(UpdaterJsonReader, ResolvesEscapesByteForByte) {
    auto str = [](std::string const& json) { return JsonParser(json).parseValue().string(); };
    EXPECT_EQ(str(R"("\u00e9")"), "\xC3\xA9");
    EXPECT_EQ(str(R"("\u20AC")"), "\xE2\x82\xAC");
    // Surrogates are not paired: each unit is written on its own.
    EXPECT_EQ(str(R"("\ud83d\ude00")"), "\xED\xA0\xBD\xED\xB8\x80");
    EXPECT_EQ(str(R"("\q\/\"\\")"), "q/\"\\");
    EXPECT_EQ(str(R"("\b\f\n\r\t")"), "\b\f\n\r\t");
    EXPECT_EQ(str("\"line\nbreak\""), "line\nbreak");
    EXPECT_EQ(str("\"\xC3\xA7\x01\""), "\xC3\xA7\x01");
    // The four bytes are taken whole; their value ends at the first non-hex byte.
    EXPECT_EQ(str(R"("\u41zzb")"), "Ab");
    EXPECT_NE(parse_error(R"("\uzzzz")"), "(no error)");
}

TEST(UpdaterJsonReader, KeepsTheLastDuplicateAndOrdersKeysByBytes) {
    JsonValue const v = JsonParser(R"({"b":1,"a":2,"ab":3,"a":4})").parseValue();
    ASSERT_TRUE(v.isObject());
    EXPECT_EQ(v.find("a")->number(), 4);
    std::vector<std::string> keys;
    for (auto const& [k, _] : v.object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));
    EXPECT_EQ(v.getString("b", "dflt"), "dflt");
    EXPECT_EQ(JsonParser("[1]").parseValue().getString("x", "d"), "d");
}

TEST(UpdaterJsonReader, RefusesHostileNestingInsteadOfOverflowingTheStack) {
    std::string deep(100000, '[');
    EXPECT_NE(parse_error(deep), "(no error)");
    EXPECT_EQ(ManifestParser::Parse(deep + std::string(100000, ']')), ManifestInfo{});
}

TEST(UpdaterManifest, ReadsFieldsWithTheirDefaults) {
    ManifestInfo const m = ManifestParser::Parse(R"({
      "version": "1.4.28", "versionCode": 12.9, "releaseDate": "2026-12-01",
      "releaseNotes": "Notas", "minVersion": "1.0.0", "forceUpdate": true,
      "files": [1, {"path": "a"}, {"path": "b", "hash": "h", "size": 10.7, "required": false},
                {"path": "c", "required": 0}, "x", {"path": 5, "size": "9"}]
    } trailing text is ignored)");
    EXPECT_EQ(m.version, "1.4.28");
    EXPECT_EQ(m.versionCode, 12);
    EXPECT_EQ(m.releaseDate, "2026-12-01");
    EXPECT_EQ(m.releaseNotes, "Notas");
    EXPECT_EQ(m.minVersion, "1.0.0");
    ASSERT_EQ(m.files.size(), 4u);
    EXPECT_EQ(m.files[0], (FileEntry{"a", "", 0, true}));
    EXPECT_EQ(m.files[1], (FileEntry{"b", "h", 10, false}));
    EXPECT_EQ(m.files[2], (FileEntry{"c", "", 0, true}));
    EXPECT_EQ(m.files[3], (FileEntry{"", "", 0, true}));
}

TEST(UpdaterManifest, GivesTheEmptyRecordForAnythingUnusable) {
    std::string const cases[] = {
        "",
        "  \n",
        "[]",
        "\"text\"",
        "12",
        "true",
        "null",
        "{",
        "{\"version\":\"1\",}",
        std::string("{\"version\":\"a\0\"}", 16),
    };
    for (auto const& c : cases) EXPECT_EQ(ManifestParser::Parse(c), ManifestInfo{}) << c;
    EXPECT_EQ(ManifestParser::Parse(R"({"versionCode":"12"})").versionCode, 0);
    EXPECT_TRUE(ManifestParser::Parse(R"({"files":{"path":"a"}})").files.empty());
}

TEST(UpdaterManifest, NumbersOutsideTheManifestRangeReadAsZero) {
    ManifestInfo const m = ManifestParser::Parse(
        R"({"versionCode": 3e10, "files":[{"path":"a","size":-5},{"path":"b","size":2147483647},{"path":"c","size":4e9}]})");
    EXPECT_EQ(m.versionCode, 0);
    ASSERT_EQ(m.files.size(), 3u);
    EXPECT_EQ(m.files[0].size, 0u);
    EXPECT_EQ(m.files[1].size, 2147483647u);
    EXPECT_EQ(m.files[2].size, 0u);
}

TEST(UpdaterManifest, EscapesEveryControlByte) {
    std::string in;
    for (int b = 0; b < 0x20; ++b) in += static_cast<char>(b);
    in += "\"\\/\x7f\xC3\xA9";
    EXPECT_EQ(ManifestParser::EscapeJsonString(in),
              "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
              "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
              "\\u001d\\u001e\\u001f\\\"\\\\/\x7f\xC3\xA9");
}

TEST(UpdaterManifest, GeneratesTheFixedLayout) {
    ManifestInfo m;
    m.version = "1.4.28";
    m.versionCode = 10428;
    m.releaseDate = "2026-12-01";
    m.releaseNotes = "Linha 1\n\"Linha\" 2";
    m.minVersion = "";
    m.files = {{"yonu", "ab12", 2147483647, true}, {"locales\\pt-BR.pak", "cd34", 0, false}};
    EXPECT_EQ(ManifestParser::Generate(m),
              "{\n"
              "  \"version\": \"1.4.28\",\n"
              "  \"versionCode\": 10428,\n"
              "  \"releaseDate\": \"2026-12-01\",\n"
              "  \"releaseNotes\": \"Linha 1\\n\\\"Linha\\\" 2\",\n"
              "  \"minVersion\": \"\",\n"
              "  \"files\": [\n"
              "    {\n"
              "      \"path\": \"yonu\",\n"
              "      \"hash\": \"ab12\",\n"
              "      \"size\": 2147483647,\n"
              "      \"required\": true\n"
              "    },\n"
              "    {\n"
              "      \"path\": \"locales\\\\pt-BR.pak\",\n"
              "      \"hash\": \"cd34\",\n"
              "      \"size\": 0,\n"
              "      \"required\": false\n"
              "    }\n"
              "  ]\n"
              "}\n");
    ManifestInfo empty;
    empty.versionCode = -3;
    EXPECT_EQ(ManifestParser::Generate(empty),
              "{\n  \"version\": \"\",\n  \"versionCode\": -3,\n  \"releaseDate\": \"\",\n  \"releaseNotes\": \"\",\n"
              "  \"minVersion\": \"\",\n  \"files\": [\n  ]\n}\n");
}

TEST(UpdaterManifest, RoundTripsEveryRecordInTheManifestRange) {
    std::string every_byte;
    for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
    ManifestInfo const records[] = {
        {},
        {"1.0.0", 1, "d", "n", "m", {{"a", "h", 1, true}}},
        {every_byte,
         2147483647,
         "\t",
         "\xF0\x9F\x98\x80 \\ \"",
         "0",
         {{every_byte, every_byte, 2147483647, false}, {"", "", 0, true}}},
    };
    for (ManifestInfo const& m : records) EXPECT_EQ(ManifestParser::Parse(ManifestParser::Generate(m)), m);
}

}  // namespace
}  // namespace yonu
