// The recordings library on a disk that comes and goes while the program
// runs: a real FUSE file system mounted over the library's folder itself,
// so that an unmounted disk leaves the bare mount point, an empty folder
// that any account can write to.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "clips/plain_fuse_mount.h"
#include "desktop/core/config_manager.h"
#include "desktop/recording/recording_store.h"
#include "desktop/shell/ui_commands.h"
#include "recording/recorder_fixture.h"

namespace yonu::test {
namespace {

namespace fs = std::filesystem;

class LibraryDisk : public RecorderFixture {
protected:
    // Records one match; its path.
    std::string match() {
        std::string out;
        EXPECT_TRUE(recorder->start(out)) << recorder->last_error();
        EXPECT_TRUE(recorder->stop());
        return out;
    }
    static std::set<fs::path> listed(RecordingStore const& store) {
        std::set<fs::path> out;
        for (auto const& entry : store.list()) out.insert(fs::path(entry.path).lexically_normal());
        return out;
    }
};

// Before start and between the matches of one run the disk goes away and
// comes back: each match is recorded on the disk or, while it is away, in
// the default folder, never under the bare mount point; at the end the
// library lists every match, and the mount point alone holds nothing.
TEST_F(LibraryDisk, NoMatchIsWrittenUnderTheBareMountPointAndNoneIsLost) {
    engine();
    fs::path const disk_root = root / "disk";
    fs::create_directories(disk_root);
    std::string const library = (disk_root / "mnt").string();
    std::string const stand_in = (root / "default").string();
    std::optional<PlainFuseMount> disk;
    auto const mount = [&] {
        disk.emplace(disk_root.string());
        return disk->mounted();
    };
    auto const bare_mount_point_is_empty = [&] {
        EXPECT_FALSE(disk) << "the disk is mounted";
        return fs::is_empty(library);
    };
    std::set<fs::path> made;
    auto const record = [&](std::string const& expected_dir) {
        fs::path const out = fs::path(match()).lexically_normal();
        EXPECT_EQ(out.parent_path(), fs::path(expected_dir).lexically_normal());
        made.insert(out);
    };

    // The user chooses the disk's folder while it is mounted.
    ASSERT_TRUE(mount());
    std::string resolved;
    ASSERT_EQ(ipc_detail::recordings_dir_refusal(library, resolved), "");
    ASSERT_EQ(resolved, library);
    disk.reset();

    // A run that starts with the disk away takes the default folder and
    // tells the page which folder the next start tries.
    {
        ConfigManager config;
        config.recording.outputDir = library;
        auto const store = ipc_detail::open_library_at_start(config, stand_in);
        EXPECT_EQ(store->dir(), stand_in);
        EXPECT_EQ(config.output_dir_kept_for_next_start(), library);
        recorder->apply_config(config.recording);
        recorder->set_stand_in_dir(stand_in);
        record(stand_in);
        EXPECT_TRUE(bare_mount_point_is_empty());
    }

    // A run that starts with the disk there; the disk goes and comes back
    // between its matches.
    ASSERT_TRUE(mount());
    ConfigManager config;
    config.recording.outputDir = library;
    auto const store = ipc_detail::open_library_at_start(config, stand_in);
    EXPECT_EQ(store->dir(), library);
    EXPECT_EQ(config.output_dir_kept_for_next_start(), "");
    recorder->apply_config(config.recording);
    record(library);
    disk.reset();
    record(stand_in);
    EXPECT_TRUE(bare_mount_point_is_empty());
    ASSERT_TRUE(mount());
    record(library);

    // Every match of both runs is in the library, counted with its size.
    EXPECT_EQ(listed(*store), made);
    std::int64_t bytes = 0;
    for (auto const& path : made) bytes += static_cast<std::int64_t>(fs::file_size(path));
    EXPECT_GE(store->storage_usage_bytes(), bytes);
    // The disk's own matches are on the disk, seen from the host.
    std::set<std::string> on_disk;
    for (auto const& e : fs::directory_iterator(disk->backing()))
        if (e.path().extension() == ".mp4") on_disk.insert(e.path().filename().string());
    EXPECT_EQ(on_disk.size(), 2u);

    disk.reset();
    EXPECT_TRUE(bare_mount_point_is_empty());
}

}  // namespace
}  // namespace yonu::test
