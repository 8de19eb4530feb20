#pragma once
// A folder on a file system without RENAME_NOREPLACE and without hard links
// (what exFAT and NTFS disks give through FUSE): plain_fuse_fs over a
// backing folder, mounted for the lifetime of the object. Not being able to
// mount is a test failure, never a skip.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/child_process.h"

namespace yonu::test {

class PlainFuseMount {
public:
    // Mounts `root`/mnt over `root`/backing; `root` must exist. A rename
    // with flags and a hard link are refused with the errors named (as
    // exFAT's driver does when none are).
    explicit PlainFuseMount(const std::string& root, const std::string& rename_errno = "EINVAL",
                            const std::string& link_errno = "EPERM")
        : backing_(root + "/backing"), mount_(root + "/mnt") {
        std::filesystem::create_directories(backing_);
        std::filesystem::create_directories(mount_);
        struct stat parent {};
        ::stat(root.c_str(), &parent);
        platform::SpawnOptions opt;
        opt.argv = {YONU_PLAIN_FUSE_FS, backing_, mount_, rename_errno, link_errno};
        opt.stdout_mode = platform::StreamMode::Null;
        opt.stderr_mode = platform::StreamMode::Pipe;
        std::string error;
        if (!daemon_.start(opt, &error)) {
            ADD_FAILURE() << "plain_fuse_fs did not start: " << error;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat st {};
            if (::stat(mount_.c_str(), &st) == 0 && st.st_dev != parent.st_dev) {
                mounted_ = true;
                return;
            }
            if (!daemon_.running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string said;
        daemon_.read_stderr(said, std::chrono::milliseconds(200));
        ADD_FAILURE() << "could not mount the test file system at " << mount_
                      << " (FUSE needs /dev/fuse and, for an ordinary account, fusermount3): " << said;
    }
    ~PlainFuseMount() {
        if (mounted_) {
            platform::ChildProcess umount;
            platform::SpawnOptions opt;
            opt.argv = {"fusermount3", "-u", "-z", mount_};
            opt.search_path = true;
            opt.stdout_mode = platform::StreamMode::Null;
            opt.stderr_mode = platform::StreamMode::Null;
            if (umount.start(opt)) umount.wait();
        }
        if (daemon_.running()) {
            daemon_.terminate();
            if (!daemon_.wait_for(std::chrono::seconds(10))) daemon_.kill();
        }
        daemon_.wait();
    }
    PlainFuseMount(const PlainFuseMount&) = delete;
    PlainFuseMount& operator=(const PlainFuseMount&) = delete;

    bool mounted() const { return mounted_; }
    // The folder on the mounted file system.
    const std::string& path() const { return mount_; }
    // The same files seen from the host's own file system.
    const std::string& backing() const { return backing_; }

private:
    std::string backing_;
    std::string mount_;
    platform::ChildProcess daemon_;
    bool mounted_ = false;
};

}  // namespace yonu::test
