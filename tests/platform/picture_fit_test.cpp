// A picture of another size than the recording's laid into it: at the top
// left with black around it, or scaled down whole when larger.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/window_grabber.h"

namespace yonu::platform {
namespace {

// Pixels as letters: each source pixel is its own non-zero value, black 0.
std::vector<std::uint32_t> numbered(int w, int h) {
    std::vector<std::uint32_t> p(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint32_t>(i + 1);
    return p;
}

std::string shape_of(std::vector<std::uint32_t> const& out, int w, int h) {
    std::string text;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint32_t const v = out[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x];
            text += v == 0 ? '.' : static_cast<char>('a' + (v - 1) % 26);
        }
        text += '\n';
    }
    return text;
}

TEST(PictureFit, SmallerIsPaddedLargerIsScaledDownWholeWithItsShape) {
    struct Case {
        char const* name;
        int w, h;
        char const* want;  // the 4 x 4 frame
    } const cases[] = {
        {"the same size", 4, 4, "abcd\nefgh\nijkl\nmnop\n"},
        {"shrunk", 2, 3, "ab..\ncd..\nef..\n....\n"},
        // Twice as wide: every other column of every other row, the lower half black.
        {"grown wider", 8, 4, "aceg\nqsuw\n....\n....\n"},
        // Twice as tall: the left half.
        {"grown taller", 4, 8, "ac..\nik..\nqs..\nya..\n"},
        {"grown both ways", 8, 8, "aceg\nqsuw\ngikm\nwyac\n"},
    };
    for (auto const& c : cases) {
        auto const src = numbered(c.w, c.h);
        // A frame full of leftovers: every pixel is written.
        std::vector<std::uint32_t> out(16, 0xdeadbeef);
        fit_picture(reinterpret_cast<std::uint8_t const*>(src.data()), static_cast<std::uint32_t>(c.w) * 4, c.w, c.h,
                    reinterpret_cast<std::uint8_t*>(out.data()), 16, 4, 4);
        EXPECT_EQ(shape_of(out, 4, 4), c.want) << c.name;
    }
}

}  // namespace
}  // namespace yonu::platform
