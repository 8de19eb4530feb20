// A FUSE file system for tests that behaves as exFAT does under Linux's FUSE
// driver: a folder of the host passed through, except that a rename with
// flags (RENAME_NOREPLACE, RENAME_EXCHANGE) is refused with EINVAL and a
// hard link with EPERM. Plain renames, over an existing file too, work.
// Other foreign file systems answer with other errors: the two may be
// named (EINVAL, ENOSYS, EOPNOTSUPP or EPERM).
//
//   plain_fuse_fs <backing folder> <mount point> [<rename errno> <link errno>]
//
// Runs in the foreground until unmounted or sent SIGTERM/SIGINT.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_backing;
int g_rename_flags_errno = EINVAL;
int g_link_errno = EPERM;

int errno_named(const char* name) {
    const std::string n = name;
    if (n == "EINVAL") return EINVAL;
    if (n == "ENOSYS") return ENOSYS;
    if (n == "EOPNOTSUPP") return EOPNOTSUPP;
    if (n == "EPERM") return EPERM;
    return 0;
}

std::string real(const char* path) { return g_backing + path; }

int err(int rc) { return rc < 0 ? -errno : rc; }

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi) return err(::fstat(static_cast<int>(fi->fh), st));
    return err(::lstat(real(path).c_str(), st));
}

int op_readlink(const char* path, char* buf, size_t size) {
    ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    DIR* d = ::opendir(real(path).c_str());
    if (!d) return -errno;
    while (dirent* e = ::readdir(d)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(e->d_type) << 12;
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    ::closedir(d);
    return 0;
}

int op_mkdir(const char* path, mode_t mode) { return err(::mkdir(real(path).c_str(), mode)); }
int op_unlink(const char* path) { return err(::unlink(real(path).c_str())); }
int op_rmdir(const char* path) { return err(::rmdir(real(path).c_str())); }
int op_symlink(const char* from, const char* to) { return err(::symlink(from, real(to).c_str())); }

int op_rename(const char* from, const char* to, unsigned int flags) {
    if (flags != 0) return -g_rename_flags_errno;
    return err(::rename(real(from).c_str(), real(to).c_str()));
}

int op_link(const char*, const char*) { return -g_link_errno; }

int op_chmod(const char* path, mode_t mode, fuse_file_info*) { return err(::chmod(real(path).c_str(), mode)); }

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi) return err(::ftruncate(static_cast<int>(fi->fh), size));
    return err(::truncate(real(path).c_str(), size));
}

int op_utimens(const char* path, const timespec tv[2], fuse_file_info*) {
    return err(::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    int fd = ::open(real(path).c_str(), fi->flags, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
    int fd = ::open(real(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int op_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int op_statfs(const char*, struct statvfs* st) { return err(::statvfs(g_backing.c_str(), st)); }

int op_release(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int op_fsync(const char*, int, fuse_file_info* fi) { return err(::fsync(static_cast<int>(fi->fh))); }

int op_access(const char* path, int mask) { return err(::access(real(path).c_str(), mask)); }

void* op_init(fuse_conn_info*, fuse_config* cfg) {
    // Every lookup asks the backing folder: what a test changes beside the
    // mount shows at once.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 1;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: %s <backing folder> <mount point> [<rename errno> <link errno>]\n", argv[0]);
        return 2;
    }
    if (argc == 5) {
        g_rename_flags_errno = errno_named(argv[3]);
        g_link_errno = errno_named(argv[4]);
        if (g_rename_flags_errno == 0 || g_link_errno == 0) {
            std::fprintf(stderr, "unknown errno name: %s %s\n", argv[3], argv[4]);
            return 2;
        }
    }
    char resolved[PATH_MAX];
    if (!::realpath(argv[1], resolved)) {
        std::perror(argv[1]);
        return 2;
    }
    g_backing = resolved;

    fuse_operations ops{};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.readlink = op_readlink;
    ops.readdir = op_readdir;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.symlink = op_symlink;
    ops.rename = op_rename;
    ops.link = op_link;
    ops.chmod = op_chmod;
    ops.truncate = op_truncate;
    ops.utimens = op_utimens;
    ops.create = op_create;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.statfs = op_statfs;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.access = op_access;

    std::vector<char*> args = {argv[0], const_cast<char*>("-f"), argv[2]};
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
