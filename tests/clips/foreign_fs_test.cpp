// Clips on a disk whose file system has neither RENAME_NOREPLACE nor hard
// links (exFAT, NTFS through FUSE): the clip, its thumbnail, sidecar and a
// montage's stems still take their names, and a name really taken is still
// never replaced.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "clip_test_support.h"
#include "desktop/clips/clip_generator.h"
#include "desktop/clips/clip_output.h"
#include "plain_fuse_mount.h"
#include "platform/files.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::PlainFuseMount;
using test::TempDir;

class ForeignDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media_ = new TempDir();
        ASSERT_TRUE(test::make_recording(*media_ / "match.mp4", 20));
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(disk_.mounted()); }
    static std::string recording() { return *media_ / "match.mp4"; }
    std::string on_disk(const std::string& name) const { return disk_.path() + "/" + name; }

    static TempDir* media_;
    TempDir root_;
    PlainFuseMount disk_{root_.path()};
};
TempDir* ForeignDisk::media_ = nullptr;

// The disk is what it stands for, and the moves still keep to free names.
TEST_F(ForeignDisk, MovesTakeOnlyFreeNames) {
    test::spit(on_disk("a"), "mine");
    test::spit(on_disk("taken"), "theirs");
    ASSERT_NE(::renameat2(AT_FDCWD, on_disk("a").c_str(), AT_FDCWD, on_disk("b").c_str(), RENAME_NOREPLACE), 0);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_NE(::link(on_disk("a").c_str(), on_disk("b").c_str()), 0);
    EXPECT_EQ(errno, EPERM);

    int error = -1;
    EXPECT_TRUE(platform::rename_no_replace(on_disk("a"), on_disk("b"), &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(test::slurp(on_disk("b")), "mine");
    EXPECT_FALSE(fs::exists(on_disk("a")));

    // A file or a dangling link at the name keeps it.
    fs::create_symlink(root_ / "nowhere", on_disk("dangling"));
    for (const char* name : {"taken", "dangling"}) {
        EXPECT_FALSE(platform::rename_no_replace(on_disk("b"), on_disk(name), &error)) << name;
        EXPECT_EQ(error, EEXIST) << name;
        EXPECT_EQ(publish_failure_reason(error), "nome tomado durante o corte");
    }
    EXPECT_EQ(test::slurp(on_disk("taken")), "theirs");
    EXPECT_EQ(test::slurp(on_disk("b")), "mine");
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));

    // Any other failure is told as it is, not as a taken name.
    EXPECT_FALSE(platform::rename_no_replace(on_disk("gone"), on_disk("c"), &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(publish_failure_reason(error).find("nome tomado"), std::string::npos);

    EXPECT_EQ(platform::write_new(on_disk("new.json"), "{}", 0644), platform::AtomicWriteResult::Ok);
    EXPECT_EQ(test::slurp(on_disk("new.json")), "{}");
    EXPECT_EQ(platform::write_new(on_disk("taken"), "x", 0644), platform::AtomicWriteResult::RenameFailed);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(test::slurp(on_disk("taken")), "theirs");
}

// Foreign file systems say "not here" in different words: whichever of them
// refuses the flagged rename and the link, the move still takes a free name
// and only a free one. (The kernel's FUSE driver turns a daemon's ENOSYS
// into EINVAL for a flagged rename and EPERM for a link; ENOSYS itself, as
// a sandbox's filter answers, is in tests/platform/files_test.cpp.)
TEST(ForeignDiskErrors, EachWayOfRefusingReachesTheLastResort) {
    struct Case {
        const char* rename_errno;
        const char* link_errno;
        int rename_seen;
        int link_seen;
    };
    const Case cases[] = {{"EOPNOTSUPP", "EOPNOTSUPP", EOPNOTSUPP, EOPNOTSUPP},
                          {"EPERM", "EINVAL", EPERM, EINVAL},
                          {"ENOSYS", "ENOSYS", EINVAL, EPERM},
                          {"EINVAL", "EPERM", EINVAL, EPERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rename_errno) + " / " + c.link_errno);
        TempDir root;
        PlainFuseMount disk(root.path(), c.rename_errno, c.link_errno);
        ASSERT_TRUE(disk.mounted());
        const auto at = [&](const char* name) { return disk.path() + "/" + name; };
        test::spit(at("a"), "mine");
        test::spit(at("taken"), "theirs");
        ASSERT_NE(::renameat2(AT_FDCWD, at("a").c_str(), AT_FDCWD, at("b").c_str(), RENAME_NOREPLACE), 0);
        EXPECT_EQ(errno, c.rename_seen);
        ASSERT_NE(::link(at("a").c_str(), at("b").c_str()), 0);
        EXPECT_EQ(errno, c.link_seen);

        int error = -1;
        EXPECT_TRUE(platform::rename_no_replace(at("a"), at("b"), &error));
        EXPECT_EQ(error, 0);
        EXPECT_EQ(test::slurp(at("b")), "mine");
        EXPECT_FALSE(platform::rename_no_replace(at("b"), at("taken"), &error));
        EXPECT_EQ(error, EEXIST);
        EXPECT_EQ(test::slurp(at("taken")), "theirs");
        EXPECT_EQ(platform::write_new(at("new.json"), "{}", 0644), platform::AtomicWriteResult::Ok);
        EXPECT_EQ(test::slurp(at("new.json")), "{}");
    }
}

TEST_F(ForeignDisk, AClipAndAMontageWithStemsArePublished) {
    LogCapture logs(root_);
    ClipCutInput in;
    in.videoPath = recording();
    in.outDir = on_disk("clips");
    in.ffmpegPath = test::ffmpeg_bin();
    in.startMs = 2000;
    in.endMs = 6000;
    in.durationMs = 20000;
    in.gameId = 5;
    const ClipGenerated clip = ClipGenerator::cut_single(in);
    ASSERT_FALSE(clip.videoPath.empty()) << logs.text();
    EXPECT_EQ(clip.videoPath, on_disk("clips/clip_5_4000.webm"));
    EXPECT_FALSE(clip.thumbPath.empty()) << logs.text();
    EXPECT_TRUE(fs::exists(clip.thumbPath));
    EXPECT_TRUE(fs::exists(clip.sidecarPath));
    EXPECT_NEAR(test::probe_duration_s(clip.videoPath), 4.0, 0.5);

    // A second cut of the same moment gets a name of its own.
    in.title = "again";
    const ClipGenerated again = ClipGenerator::cut_single(in);
    ASSERT_FALSE(again.videoPath.empty()) << logs.text();
    EXPECT_EQ(again.videoPath, on_disk("clips/clip_5_4000_2.webm"));

    MontageCutInput m;
    m.videoPath = recording();
    m.outDir = on_disk("clips");
    m.ffmpegPath = test::ffmpeg_bin();
    m.segments = {{1000, 3000}, {12000, 14000}};
    m.durationMs = 20000;
    m.gameId = 5;
    m.stems = {{0, "Jogo"}, {1, "Voz"}};
    const ClipGenerated montage = ClipGenerator::cut_montage(m);
    ASSERT_FALSE(montage.videoPath.empty()) << logs.text();
    EXPECT_FALSE(montage.thumbPath.empty()) << logs.text();
    ASSERT_EQ(montage.stemFiles.size(), 2u) << logs.text();
    for (const auto& s : montage.stemFiles) EXPECT_GT(fs::file_size(s), 0u) << s;
    EXPECT_NEAR(test::probe_duration_s(montage.videoPath), 4.0, 0.6);

    // Only finished files remain, no working names.
    for (const auto& e : fs::directory_iterator(on_disk("clips"))) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        EXPECT_FALSE(e.is_directory()) << name;
    }
    EXPECT_FALSE(logs.contains("nome tomado")) << logs.text();
}

}  // namespace
}  // namespace yonu
