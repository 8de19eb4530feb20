#include "desktop/util/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "desktop/util/strings.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;

int mode_of(std::string const& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A private XDG_DATA_HOME per test, so the product folder lands in a temporary place.
class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "yonu-paths-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        if (char const* old = std::getenv("XDG_DATA_HOME")) old_xdg_ = old;
        ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    }
    void TearDown() override {
        if (old_xdg_)
            ::setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        fs::remove_all(dir_);
    }
    std::string dir_;
    std::optional<std::string> old_xdg_;
};

TEST_F(PathsTest, ProductFolderIsCreatedPrivate) {
    EXPECT_EQ(appdata_dir(), dir_ + "/data/yonu");
    EXPECT_EQ(appdata_dir_w(), utf8_to_wide(dir_ + "/data/yonu"));
    EXPECT_FALSE(fs::exists(appdata_dir()));  // asking does not create it
    ASSERT_TRUE(ensure_dir(appdata_dir()));
    EXPECT_EQ(mode_of(appdata_dir()), 0700);
    // A folder inside it created first still makes the product folder private.
    fs::remove_all(dir_ + "/data");
    ASSERT_TRUE(ensure_dir(appdata_dir() + "/coaching-audio/voice"));
    EXPECT_EQ(mode_of(appdata_dir()), 0700);
    // A product folder found open to others is closed again.
    ::chmod(appdata_dir().c_str(), 0755);
    ASSERT_TRUE(ensure_dir(appdata_dir()));
    EXPECT_EQ(mode_of(appdata_dir()), 0700);
}

TEST_F(PathsTest, EnsureDirCases) {
    EXPECT_FALSE(ensure_dir(""));
    EXPECT_FALSE(ensure_dir("relative/folder"));
    EXPECT_TRUE(ensure_dir(dir_));
    EXPECT_TRUE(ensure_dir(dir_ + "/a/b/c"));
    EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
    std::ofstream(dir_ + "/file") << "x";
    EXPECT_FALSE(ensure_dir(dir_ + "/file/sub"));
}

TEST_F(PathsTest, FileExistsOnlyForNonFolders) {
    std::ofstream(dir_ + "/empty").close();
    EXPECT_TRUE(file_exists(dir_ + "/empty"));
    EXPECT_FALSE(file_exists(dir_));
    EXPECT_FALSE(file_exists(dir_ + "/missing"));
    EXPECT_FALSE(file_exists(""));
}

TEST_F(PathsTest, FreeSpaceOfAMissingPathIsItsParentsVolume) {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
    double expected = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    EXPECT_NEAR(static_cast<double>(free_disk_bytes(dir_ + "/not/yet/recordings")), expected, 512.0 * 1024 * 1024);
    EXPECT_NEAR(static_cast<double>(free_disk_bytes(dir_ + "\\not\\yet")), expected, 512.0 * 1024 * 1024);
    EXPECT_GT(free_disk_bytes("/nonexistent-root-folder/x"), 0u);  // measured on "/"
    EXPECT_EQ(free_disk_bytes(""), 0u);
    EXPECT_EQ(free_disk_bytes("nothing-here"), 0u);
}

TEST_F(PathsTest, ReadFileIsByteExactAndKeepsOutputOnFailure) {
    std::string bytes("\x00\xFF\r\n\x1A", 5);
    std::ofstream(dir_ + "/bin", std::ios::binary) << bytes;
    std::string out = "previous";
    ASSERT_TRUE(read_file(dir_ + "/bin", out));
    EXPECT_EQ(out, bytes);
    out = "previous";
    EXPECT_FALSE(read_file(dir_ + "/missing", out));
    EXPECT_FALSE(read_file(dir_, out));  // a folder is not a file
    EXPECT_EQ(out, "previous");
}

TEST_F(PathsTest, WriteFileAtomic) {
    std::string target = dir_ + "/out.json";
    std::string bytes("{\r\n}\n\0", 6);
    ASSERT_TRUE(write_file_atomic(target, bytes));
    std::string back;
    ASSERT_TRUE(read_file(target, back));
    EXPECT_EQ(back, bytes);
    EXPECT_FALSE(fs::exists(target + ".tmp"));
    ASSERT_TRUE(write_file_atomic(target, "short"));
    ASSERT_TRUE(read_file(target, back));
    EXPECT_EQ(back, "short");

    EXPECT_FALSE(write_file_atomic("", "x"));
    EXPECT_FALSE(write_file_atomic(dir_ + "/missing-folder/x.json", "x"));
    EXPECT_FALSE(fs::exists(dir_ + "/missing-folder"));

    // Rename over a folder fails, and so does the direct write: false, no .tmp left.
    fs::create_directories(dir_ + "/taken/inner");
    EXPECT_FALSE(write_file_atomic(dir_ + "/taken", "x"));
    EXPECT_TRUE(fs::is_directory(dir_ + "/taken/inner"));
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out.json", "taken"}));  // no temporary left
}

// A "config.json.tmp" link planted in the data folder pointing at a file the
// program must not touch: the config is written, the other file is not.
TEST_F(PathsTest, PlantedTemporaryLinkIsNotWrittenThrough) {
    ASSERT_TRUE(ensure_dir(appdata_dir()));
    std::string const victim = dir_ + "/victim";
    std::ofstream(victim) << "precious";
    ::chmod(victim.c_str(), 0644);
    std::string const config = appdata_dir() + "/config.json";
    fs::create_symlink(victim, config + ".tmp");
    ASSERT_TRUE(write_file_atomic(config, "{}"));
    std::string back;
    ASSERT_TRUE(read_file(victim, back));
    EXPECT_EQ(back, "precious");
    EXPECT_EQ(mode_of(victim), 0644);
    ASSERT_TRUE(read_file(config, back));
    EXPECT_EQ(back, "{}");
}

TEST_F(PathsTest, SecretsInTheProductFolderArePrivateAndModesAreKept) {
    ASSERT_TRUE(ensure_dir(appdata_dir()));
    std::string config = appdata_dir() + "/config.json";
    ASSERT_TRUE(write_file_atomic(config, "{}"));
    EXPECT_EQ(mode_of(config), 0600);
    std::string outside = dir_ + "/shared.txt";
    ASSERT_TRUE(write_file_atomic(outside, "a"));
    ::chmod(outside.c_str(), 0640);
    ASSERT_TRUE(write_file_atomic(outside, "b"));
    EXPECT_EQ(mode_of(outside), 0640);
}

TEST(Paths, ExecutableFolderAndFfmpegBesideIt) {
    std::string dir = exe_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '/');
    EXPECT_TRUE(fs::exists(dir + "/" + fs::path(fs::read_symlink("/proc/self/exe")).filename().string()));
    EXPECT_EQ(wide_to_utf8(exe_dir_w()), dir);
    // The build links the system's ffmpeg beside the programs when it has one.
    if (fs::exists(dir + "/ffmpeg"))
        EXPECT_EQ(ffmpeg_path(), dir + "/ffmpeg");
    else
        EXPECT_EQ(ffmpeg_path(), "");
}

}  // namespace
}  // namespace yonu
