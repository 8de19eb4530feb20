#include "desktop/reporting/riot_id_path.h"

#include <gtest/gtest.h>

namespace yonu {
namespace {

TEST(EncodeRiotId, BlanksAndHashAreReplacedEverythingElseEncoded) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> const cases = {
        {"Ana Souza#BR1", "Ana+Souza-BR1"},
        {"Zo\xC3\xAB/x#BR1", "Zo%C3%AB%2Fx-BR1"},
        {"a.b_c~d-e", "a.b_c~d-e"},
        {"$x\"y'z?&=+%", "%24x%22y%27z%3F%26%3D%2B%25"},
        {"..#..", "..-.."},
        {"a\tb\nc", "a%09b%0Ac"},
        {"", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(encode_riot_id(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace yonu
