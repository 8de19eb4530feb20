#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yonu::platform {
namespace {

std::string nested(std::size_t depth, std::string const& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonText, AcceptsWithinTheLimitsAndRefusesPastThem) {
    JsonLimits const limits;  // 128 levels
    std::string const deep_objects = [] {
        std::string s;
        for (int i = 0; i < 129; ++i) s += "{\"a\":";
        s += "1";
        s.append(129, '}');
        return s;
    }();
    struct Case {
        char const* what;
        std::string text;
        bool accepted;
    };
    std::vector<Case> const cases = {
        {"flat object", R"({"a":[1,2,{"b":null}]})", true},
        {"at the nesting limit", nested(128), true},
        {"one level past it", nested(129), false},
        {"200,000 levels", nested(200000), false},
        {"objects past it", deep_objects, false},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", true},
        {"an escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
        {"escaped backslash closes the string", "[\"\\\\\"," + nested(200) + "]", false},
        {"closers past the opener do not lower the count below zero", "]]]]" + nested(129), false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(json_limit_breach(c.text, limits).empty(), c.accepted) << c.what;
        EXPECT_EQ(!parse_json_or_discarded(c.text, limits).is_discarded(), c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_NO_THROW((void)parse_json(c.text, limits)) << c.what;
            EXPECT_NO_THROW((void)parse_ordered_json(c.text, limits)) << c.what;
        } else {
            EXPECT_THROW((void)parse_json(c.text, limits), nlohmann::json::parse_error) << c.what;
            EXPECT_THROW((void)parse_ordered_json(c.text, limits), nlohmann::json::parse_error) << c.what;
        }
    }
}

// A text can be small in bytes and huge in values: "[{},{},...]" builds
// an object per three bytes. The count is refused by the scan, commas and
// brackets inside strings left out.
TEST(JsonText, RefusesTextHoldingMoreValuesThanTheLimit) {
    JsonLimits limits;
    limits.max_values = 1000;
    auto wide = [](std::size_t n) {
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i) s += i ? ",{}" : "{}";
        return s + "]";
    };
    struct Case {
        char const* what;
        std::string text;
        bool accepted;
    };
    std::vector<Case> const cases = {
        {"400 objects in an array (about 800 values)", wide(400), true},
        {"600 objects in an array (about 1,200 values)", wide(600), false},
        {"commas inside a string do not count", "[\"" + std::string(5000, ',') + "\"]", true},
        {"members count as values",
         "{" +
             [] {
                 std::string m;
                 for (int i = 0; i < 1001; ++i) m += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
                 return m;
             }() +
             "}",
         false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(json_limit_breach(c.text, limits).empty(), c.accepted) << c.what;
        EXPECT_EQ(!parse_json_or_discarded(c.text, limits).is_discarded(), c.accepted) << c.what;
    }
    EXPECT_EQ(json_limit_breach(wide(600), limits), "more than 1000 values");
}

// Each peer path's limits refuse a 60 MiB wide reply from the scan alone,
// and let through a reply of the size the path legitimately carries.
TEST(JsonText, EachPeerPathRefusesASixtyMebibyteWideReply) {
    std::string wide = "[";
    wide.reserve(std::size_t{60} << 20);
    while (wide.size() < (std::size_t{60} << 20)) wide += "{},";
    wide.back() = ']';
    std::string const ordinary = "{\"comandos\":[" + [] {
        std::string points;
        for (int i = 0; i < 1000; ++i)
            points += (i ? "," : "") + std::string(R"({"dt":0.1,"x":1,"y":2,"z":3,"fov":40})");
        return std::string(R"({"tipo":"sequencia","pontos":[)") + points + "]}";
    }() + "]}";
    for (auto const& [name, limits] :
         {std::pair{"game", kGameReplyLimits}, std::pair{"League client", kLeagueClientReplyLimits},
          std::pair{"agent", kAgentReplyLimits}}) {
        EXPECT_FALSE(json_limit_breach(wide, limits).empty()) << name;
        EXPECT_TRUE(json_limit_breach(ordinary, limits).empty()) << name;
        // Within the bytes, a wide text is refused by its values.
        std::string const within = wide.substr(0, limits.max_bytes - 1) + "]";
        EXPECT_NE(json_limit_breach(within, limits).find("values"), std::string::npos) << name;
    }
}

TEST(JsonText, RefusesTextPastTheSizeLimitAndNamesIt) {
    JsonLimits limits;
    limits.max_bytes = 1000;
    std::string const big = "[\"" + std::string(1000, 'x') + "\"]";
    EXPECT_NE(json_limit_breach(big, limits).find("larger than 1000"), std::string::npos);
    EXPECT_TRUE(parse_json_or_discarded(big, limits).is_discarded());
    try {
        (void)parse_json(big, limits);
        ADD_FAILURE() << "no refusal";
    } catch (nlohmann::json::parse_error const& e) {
        EXPECT_NE(std::string(e.what()).find("JSON refused: text of 1004 bytes"), std::string::npos) << e.what();
    }
    EXPECT_EQ(parse_json("[\"" + std::string(900, 'x') + "\"]", limits)[0].get<std::string>().size(), 900u);
}

TEST(JsonText, MalformedTextFailsAsBeforeAndRefusalsAreReported) {
    EXPECT_THROW((void)parse_json("{\"a\":"), nlohmann::json::parse_error);
    EXPECT_TRUE(parse_json_or_discarded("[1,").is_discarded());
    // A parse of the default limits: a value copied and dumped, as callers do.
    nlohmann::json const v = parse_json(nested(128));
    nlohmann::json const copy = v;
    EXPECT_EQ(copy.dump(), nested(128));

    std::vector<std::string> told;
    set_json_refusal_reporter([&](std::string const& line) { told.push_back(line); });
    (void)parse_json_or_discarded(nested(200000));
    EXPECT_THROW((void)parse_json(nested(300)), nlohmann::json::parse_error);
    (void)parse_json_or_discarded("[1,");  // malformed, not refused
    set_json_refusal_reporter(nullptr);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], "JSON refused: nesting deeper than 128 levels");
}

}  // namespace
}  // namespace yonu::platform
