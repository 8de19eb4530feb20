#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/exclusive_open.h"

namespace yonu::platform {
namespace {

struct UpdaterExclusiveOpen : ::testing::Test {
    std::filesystem::path dir;
    void SetUp() override {
        dir =
            std::filesystem::temp_directory_path() / ("yonu-excl-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "yonu") << "program";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(UpdaterExclusiveOpen, AMarkedFileIsInUseUntilTheMarkGoes) {
    std::string const path = (dir / "yonu").string();
    EXPECT_EQ(try_open_exclusive(path), ExclusiveOpen::Opened);
    {
        InUseMark first(path);
        InUseMark second(path);  // several processes of one program may hold it
        ASSERT_TRUE(first.held());
        ASSERT_TRUE(second.held());
        EXPECT_EQ(try_open_exclusive(path), ExclusiveOpen::InUse);
        first.release();
        EXPECT_EQ(try_open_exclusive(path), ExclusiveOpen::InUse);
        InUseMark moved = std::move(second);
        EXPECT_EQ(try_open_exclusive(path), ExclusiveOpen::InUse);
    }
    EXPECT_EQ(try_open_exclusive(path), ExclusiveOpen::Opened);
}

TEST_F(UpdaterExclusiveOpen, MissingFilesAndFoldersDoNotCount) {
    EXPECT_EQ(try_open_exclusive((dir / "nothing").string()), ExclusiveOpen::Missing);
    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(try_open_exclusive((dir / "folder").string()), ExclusiveOpen::Missing);
    EXPECT_FALSE(InUseMark((dir / "nothing").string()).held());
}

TEST_F(UpdaterExclusiveOpen, OwnExecutableMarkIsIdempotent) {
    EXPECT_TRUE(mark_own_executable_in_use());
    EXPECT_TRUE(mark_own_executable_in_use());
}

}  // namespace
}  // namespace yonu::platform
