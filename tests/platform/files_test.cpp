#include "platform/files.h"
#include "util/scoped_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

namespace yonu::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "yonu-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(std::string const& leaf) const { return dir_ + "/" + leaf; }
    std::string dir_;
};

TEST(Files, RoamingFolderFollowsXdgRules) {
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(roaming_appdata_dir(), "/srv/data");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
        ScopedEnv home("HOME", "/home/someone/");
        EXPECT_EQ(roaming_appdata_dir(), "/home/someone/.local/share");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", "/home/x");
        EXPECT_EQ(roaming_appdata_dir(), "/home/x/.local/share");
    }
}

TEST(Files, ExecutableFolderHoldsThisProgram) {
    std::string exe = executable_path();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(executable_dir(), fs::path(exe).parent_path().string());
    EXPECT_TRUE(is_non_directory(exe));
}

TEST_F(TempDir, MakeDirsCreatesEveryLevelWithTheMode) {
    std::string deep = path("a/b//c");
    EXPECT_TRUE(make_dirs(deep, 0700));
    EXPECT_TRUE(is_directory(path("a/b/c")));
    EXPECT_EQ(file_mode(path("a")), 0700);
    EXPECT_EQ(file_mode(path("a/b/c")), 0700);
    EXPECT_TRUE(make_dirs(deep, 0700));  // already there
    EXPECT_FALSE(make_dirs("relative/path", 0700));
    EXPECT_FALSE(make_dirs("", 0700));
    ASSERT_TRUE(write_direct(path("file"), "x", 0600));
    EXPECT_FALSE(make_dirs(path("file/sub"), 0700));  // a file in the way
    EXPECT_FALSE(make_dir(path("file"), 0700));
}

std::vector<std::string> names_in(std::string const& dir) {
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(TempDir, WriteReplaceLeavesOnlyTheTarget) {
    std::string target = path("config.json");
    std::string bytes("a\r\nb\0c", 6);
    EXPECT_EQ(write_replace(target, bytes, 0600), AtomicWriteResult::Ok);
    std::string back;
    ASSERT_EQ(read_whole_file(target, back), ReadResult::Ok);
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(file_mode(target), 0600);
    EXPECT_EQ(write_replace(path("missing/x"), "x", 0600), AtomicWriteResult::OpenFailed);
    // A folder where the target should be: the rename fails and the temporary goes too.
    fs::create_directories(path("folder/inner"));
    EXPECT_EQ(write_replace(path("folder"), "x", 0600), AtomicWriteResult::RenameFailed);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"config.json", "folder"}));
}

// write_new only ever takes a free name: a file, a link (even a dangling
// one) or a folder already there is kept as it was, and no temporary stays.
TEST_F(TempDir, WriteNewNeverReplacesWhatHasTheName) {
    std::string const victim = path("victim");
    ASSERT_TRUE(write_direct(victim, "precious", 0644));
    fs::create_symlink(victim, path("link"));
    fs::create_symlink(path("nowhere"), path("dangling"));
    fs::create_directories(path("folder"));
    ASSERT_TRUE(write_direct(path("file"), "old", 0644));
    for (char const* name : {"link", "dangling", "folder", "file"})
        EXPECT_EQ(write_new(path(name), "new", 0600), AtomicWriteResult::RenameFailed) << name;
    std::string back;
    ASSERT_EQ(read_whole_file(victim, back), ReadResult::Ok);
    EXPECT_EQ(back, "precious");
    ASSERT_EQ(read_whole_file(path("file"), back), ReadResult::Ok);
    EXPECT_EQ(back, "old");
    EXPECT_FALSE(fs::exists(path("nowhere")));
    EXPECT_EQ(write_new(path("free"), "new", 0600), AtomicWriteResult::Ok);
    ASSERT_EQ(read_whole_file(path("free"), back), ReadResult::Ok);
    EXPECT_EQ(back, "new");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"dangling", "file", "folder", "free", "link", "victim"}));
}

// Makes every flagged rename and hard link of this process fail with `err`,
// as a sandbox's system call filter or an old kernel answers.
bool refuse_renames_with_flags_and_links(int err) {
#if defined(__x86_64__)
    constexpr __u32 kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr __u32 kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    const auto ret_errno = static_cast<__u32>(SECCOMP_RET_ERRNO | (static_cast<__u32>(err) & SECCOMP_RET_DATA));
    const auto nr = [](long n) { return static_cast<__u32>(n); };
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr(SYS_renameat2), 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr(SYS_linkat), 2, 0),
#ifdef SYS_link
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr(SYS_link), 1, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr(SYS_linkat), 1, 0),
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, ret_errno),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Where neither a flagged rename nor a link is to be had, whatever the
// error says (ENOSYS from a sandbox or an old kernel too), a move still
// takes a free name and never a taken one. Run in a child: the filter
// cannot be lifted again.
TEST_F(TempDir, WithoutFlaggedRenamesAndLinksAMoveStillTakesOnlyAFreeName) {
    for (int const err : {ENOSYS, EOPNOTSUPP, EPERM, EINVAL}) {
        SCOPED_TRACE(err);
        ASSERT_TRUE(write_direct(path("a"), "mine", 0644));
        ASSERT_TRUE(write_direct(path("taken"), "theirs", 0644));
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each failed step sets its own bit of the exit code.
            int failed = 0;
            if (!refuse_renames_with_flags_and_links(err)) ::_exit(0x80);
            // (The C library answers a flagged rename's ENOSYS with EINVAL.)
            errno = 0;
            if (::renameat2(AT_FDCWD, path("a").c_str(), AT_FDCWD, path("x").c_str(), RENAME_NOREPLACE) == 0 ||
                errno != (err == ENOSYS ? EINVAL : err) || ::link(path("a").c_str(), path("x").c_str()) == 0 ||
                errno != err)
                failed |= 1;
            int error = -1;
            if (!rename_no_replace(path("a"), path("b"), &error) || error != 0) failed |= 2;
            if (rename_no_replace(path("b"), path("taken"), &error) || error != EEXIST) failed |= 4;
            if (write_new(path("new"), "{}", 0644) != AtomicWriteResult::Ok) failed |= 8;
            ::_exit(failed);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the filter did not answer, 2: no move to a free name, "
                                             "4: a taken name not refused, 8: write_new failed, 128: no filter";
        std::string back;
        ASSERT_EQ(read_whole_file(path("taken"), back), ReadResult::Ok);
        EXPECT_EQ(back, "theirs");
        ASSERT_EQ(read_whole_file(path("b"), back), ReadResult::Ok);
        EXPECT_EQ(back, "mine");
        ASSERT_EQ(read_whole_file(path("new"), back), ReadResult::Ok);
        EXPECT_EQ(back, "{}");
        for (char const* name : {"b", "taken", "new"}) fs::remove(path(name));
    }
}

// Another account (or anything running as the user while this program holds
// more rights) plants links where a temporary or a log would be opened: the
// file the link points at keeps its content.
TEST_F(TempDir, LinksPlantedBesideOrAtTheTargetAreNeverWrittenThrough) {
    std::string const victim = path("victim");
    ASSERT_TRUE(write_direct(victim, "precious", 0644));
    std::string const target = path("config.json");
    for (std::string const& name : {target + ".tmp", target + ".tmp-", target + ".yonu-tmp", target + ".part"})
        fs::create_symlink(victim, name);
    EXPECT_EQ(write_replace(target, "new content", 0600), AtomicWriteResult::Ok);
    std::string back;
    ASSERT_EQ(read_whole_file(target, back), ReadResult::Ok);
    EXPECT_EQ(back, "new content");
    EXPECT_FALSE(fs::is_symlink(target));

    std::string const link = path("log");
    fs::create_symlink(victim, link);
    EXPECT_FALSE(write_direct(link, "through the link", 0644));
    ASSERT_EQ(read_whole_file(victim, back), ReadResult::Ok);
    EXPECT_EQ(back, "precious");
    EXPECT_EQ(file_mode(victim), 0644);
}

TEST_F(TempDir, ReadRefusesFoldersAndMissingFiles) {
    std::string out = "keep";
    EXPECT_EQ(read_whole_file(dir_, out), ReadResult::OpenFailed);
    EXPECT_EQ(read_whole_file(path("missing"), out), ReadResult::OpenFailed);
    EXPECT_EQ(out, "keep");
    ASSERT_TRUE(write_direct(path("empty"), "", 0644));
    EXPECT_EQ(read_whole_file(path("empty"), out), ReadResult::Ok);
    EXPECT_EQ(out, "");
}

// A FIFO named like the file asked for answers at once instead of waiting
// for a writer that never comes; a device is refused too, while a file of
// /proc (regular, of size 0 until read) is still read whole.
TEST_F(TempDir, ReadRefusesWhatIsNoRegularFileWithoutWaiting) {
    ASSERT_EQ(::mkfifo(path("system.reg").c_str(), 0600), 0);
    auto reading = std::async(std::launch::async, [&] {
        std::string out = "keep";
        auto const r = read_whole_file(path("system.reg"), out);
        return std::make_pair(r, out);
    });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the read waited on the FIFO";
        int const w = ::open(path("system.reg").c_str(), O_WRONLY | O_NONBLOCK);  // lets it go
        if (w >= 0) ::close(w);
    }
    auto const [result, out] = reading.get();
    EXPECT_EQ(result, ReadResult::OpenFailed);
    EXPECT_EQ(out, "keep");

    std::string dev = "keep";
    EXPECT_EQ(read_whole_file("/dev/null", dev), ReadResult::OpenFailed);
    EXPECT_EQ(dev, "keep");
    std::string status;
    ASSERT_EQ(read_whole_file("/proc/self/status", status), ReadResult::Ok);
    EXPECT_NE(status.find("Pid:"), std::string::npos);
}

// A sparse file declaring a terabyte (a planted "user.reg") is refused by
// its size before anything is set aside or read; a file at the cap is read,
// one byte past it is refused, and `out` keeps what it held.
TEST_F(TempDir, ReadStopsAtTheSizeCap) {
    int const fd = ::open(path("user.reg").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0) << "the file system holds no sparse terabyte";
    ::close(fd);
    std::string out = "keep";
    EXPECT_EQ(read_whole_file(path("user.reg"), out), ReadResult::TooLarge);
    EXPECT_EQ(out, "keep");

    ASSERT_TRUE(write_direct(path("small"), std::string(100, 'x'), 0600));
    EXPECT_EQ(read_whole_file(path("small"), out, 100), ReadResult::Ok);
    EXPECT_EQ(out.size(), 100u);
    out = "keep";
    EXPECT_EQ(read_whole_file(path("small"), out, 99), ReadResult::TooLarge);
    EXPECT_EQ(out, "keep");
    // A file of /proc says size 0 and is still held to the cap by its reads.
    EXPECT_EQ(read_whole_file("/proc/self/status", out, 10), ReadResult::TooLarge);
}

TEST_F(TempDir, FreeBytesMatchStatvfs) {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
    std::uint64_t expected = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    std::uint64_t got = free_bytes_for_user(dir_);
    // Other tests write meanwhile; the figures are the same volume's.
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected), 512.0 * 1024 * 1024);
    EXPECT_EQ(free_bytes_for_user(path("missing")), 0u);
    EXPECT_EQ(free_bytes_for_user(""), 0u);
}

}  // namespace
}  // namespace yonu::platform
