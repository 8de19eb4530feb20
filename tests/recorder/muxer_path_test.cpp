// Output paths handed to libobs' muxer, which starts its helper through a
// shell with the path in double quotes: hostile folder and file names must
// neither run anything nor lose the file.
#include "recorder/muxer_path.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace yonu::rec {
namespace {

namespace fs = std::filesystem;

class MuxerPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "yonu-muxpath-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Writes through the shell exactly as the muxer helper is started.
    static void write_like_the_muxer(const std::string& path, const fs::path& cwd) {
        const std::string line = "cd '" + cwd.string() + "' && printf data > \"" + path + "\"";
        ASSERT_EQ(std::system(line.c_str()), 0) << line;
    }
    fs::path root_;
};

TEST_F(MuxerPathTest, HostileFolderAndFileNamesRunNothingAndKeepTheFile) {
    struct Case {
        std::string folder, file;
    };
    const Case cases[] = {{"a$(touch X)", "yonu_1.mp4"},
                          {"b\"c", "yonu_2.mp4"},
                          {"d`touch X`e", "yonu_3.mp4"},
                          {"f\\g", "yonu_4.mp4"},
                          {"plain", "h$(touch X).mp4"}};
    for (const auto& c : cases) {
        const fs::path folder = root_ / c.folder;
        fs::create_directories(folder);
        const std::string real = (folder / c.file).string();
        std::string error;
        auto stand_in = MuxerPath::prepare(real, error);
        ASSERT_TRUE(stand_in.has_value()) << c.folder << ": " << error;
        EXPECT_TRUE(safe_in_double_quotes(stand_in->muxer_path())) << stand_in->muxer_path();
        write_like_the_muxer(stand_in->muxer_path(), root_);
        stand_in->finish();
        std::ifstream in(real);
        std::string content;
        in >> content;
        EXPECT_EQ(content, "data") << c.folder << "/" << c.file;
        EXPECT_FALSE(fs::exists(root_ / "X")) << c.folder << "/" << c.file;
        // Only the recording is left in the folder, under its own name.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << c.folder;
    }
}

TEST_F(MuxerPathTest, ASafePathIsUsedAsIsAndTheStandInLeavesNothingBehind) {
    const std::string plain = (root_ / "rec dir" / "yonu_1.mp4").string();
    std::string error;
    auto same = MuxerPath::prepare(plain, error);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->muxer_path(), plain);

    fs::create_directories(root_ / "a$b");
    std::string link_dir;
    {
        auto stand_in = MuxerPath::prepare((root_ / "a$b" / "yonu_1.mp4").string(), error);
        ASSERT_TRUE(stand_in.has_value());
        link_dir = fs::path(stand_in->muxer_path()).parent_path().parent_path().string();
        EXPECT_TRUE(fs::exists(link_dir));
    }
    EXPECT_FALSE(fs::exists(link_dir));
    EXPECT_TRUE(fs::exists(root_ / "a$b"));  // the link went, never its target
}

}  // namespace
}  // namespace yonu::rec
