// The user's desktop runs a Brazilian locale, which GTK's start-up applies to
// the whole process. Everything FFmpeg, peers and files read must still be
// written with "." as the decimal point.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdlib>
#include <regex>

#include "../clips/clip_test_support.h"
#include "desktop/clips/clip_generator.h"
#include "desktop/util/strings.h"
#include "platform/browser/web_engine.h"

namespace yonu {
namespace {

using test::TempDir;

class GtkLocale : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("LC_ALL", "pt_BR.UTF-8", 1);
        char const* display = std::getenv("DISPLAY");
        ASSERT_TRUE(display && *display) << "needs the test session's X display";
        locale_t br = ::newlocale(LC_ALL_MASK, "pt_BR.UTF-8", static_cast<locale_t>(0));
        ASSERT_NE(br, static_cast<locale_t>(0)) << "scripts/setup generates pt_BR.UTF-8";
        ::freelocale(br);
        ASSERT_TRUE(platform::web::initialize(platform::web::Settings{}, nullptr));
    }
};

TEST_F(GtkLocale, TheUsersLocaleIsAppliedButNumbersKeepTheirPoint) {
    std::string ctype = std::setlocale(LC_CTYPE, nullptr);
    EXPECT_NE(ctype.find("pt_BR"), std::string::npos) << ctype;
    EXPECT_STREQ(std::localeconv()->decimal_point, ".");

    // The live-event log line's time and the text stats of the end of game.
    EXPECT_EQ(format_fixed(754.3219, 6), "754.321900");
    EXPECT_EQ(format_fixed(12.5, 3), "12.500");
    EXPECT_EQ(format_fixed(-0.0004, 3), "-0.000");
    double v = 0;
    ASSERT_TRUE(parse_leading_double(" 12.5", v));
    EXPECT_DOUBLE_EQ(v, 12.5);
    ASSERT_TRUE(parse_leading_double("+3.25kg", v));
    EXPECT_DOUBLE_EQ(v, 3.25);
    EXPECT_FALSE(parse_leading_double("abc", v));
    EXPECT_FALSE(parse_leading_double("1e999", v));
}

TEST_F(GtkLocale, ClipMontageAndThumbnailGiveFfmpegPointedNumbers) {
    TempDir dir;
    ASSERT_TRUE(test::make_recording(dir / "match.mp4", 16, "160x90", 10));
    // FFmpeg behind a script that keeps every argument it was given.
    std::string const args_log = dir / "args.txt";
    std::string const ffmpeg = test::write_script(
        dir, "ffmpeg", "printf '%s\\n' \"$@\" >> '" + args_log + "'\nexec '" + test::ffmpeg_bin() + "' \"$@\"\n");

    ClipCutInput clip;
    clip.videoPath = dir / "match.mp4";
    clip.outDir = dir / "clips";
    clip.ffmpegPath = ffmpeg;
    clip.startMs = 12500;
    clip.endMs = 15250;
    clip.durationMs = 16000;
    clip.gameId = 5;
    ClipGenerated const c = ClipGenerator::cut_single(clip);
    ASSERT_FALSE(c.videoPath.empty());
    EXPECT_TRUE(std::filesystem::exists(c.thumbPath));

    MontageCutInput montage;
    montage.videoPath = dir / "match.mp4";
    montage.outDir = dir / "clips";
    montage.ffmpegPath = ffmpeg;
    montage.segments = {{1000, 2500}, {12500, 14000}};
    montage.durationMs = 16000;
    montage.gameId = 5;
    ClipGenerated const m = ClipGenerator::cut_montage(montage);
    ASSERT_FALSE(m.videoPath.empty());
    EXPECT_TRUE(std::filesystem::exists(m.thumbPath));

    std::string const args = test::slurp(args_log);
    EXPECT_NE(args.find("12.500"), std::string::npos) << args;
    EXPECT_NE(args.find("d=0.300"), std::string::npos) << args;
    EXPECT_FALSE(std::regex_search(args, std::regex("[0-9],[0-9]{3}"))) << args;
}

}  // namespace
}  // namespace yonu
