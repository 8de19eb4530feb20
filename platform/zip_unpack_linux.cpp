#include "platform/zip_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/files.h"

namespace yonu::platform {
namespace {

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

constexpr std::size_t kReadBlock = std::size_t{1} << 20;

ArchivePtr open_zip(std::string const& path) {
    ArchivePtr a(archive_read_new());
    if (!a) return a;
    // The seekable reader trusts the central directory, as unzip does, so
    // entries whose sizes come after their data are read correctly too.
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), kReadBlock) != ARCHIVE_OK) a.reset();
    return a;
}

std::string entry_path(archive_entry* e) {
    char const* utf8 = archive_entry_pathname_utf8(e);
    char const* raw = utf8 ? utf8 : archive_entry_pathname(e);
    std::string path = raw ? raw : "";
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

std::string entry_problem(archive_entry* e, std::string const& path) {
    std::string problem = zip_entry_path_problem(path);
    if (!problem.empty()) return problem;
    if (archive_entry_hardlink(e) || archive_entry_symlink(e)) return "link";
    auto type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR) return "not a plain file or folder";
    return {};
}

// Creates each missing folder of `rel` (a checked relative path) under dest.
bool make_folders(std::string const& dest, std::string const& rel) {
    std::size_t at = 0;
    while ((at = rel.find('/', at)) != std::string::npos) {
        std::string dir = dest + "/" + rel.substr(0, at);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
        struct stat st {};
        // A folder of ours, never something a previous entry left in its place.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        ++at;
    }
    return true;
}

}  // namespace

std::string zip_entry_path_problem(std::string const& raw) {
    std::string path = raw;
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.empty()) return "empty path";
    if (path[0] == '/') return "absolute path";
    if (path.size() >= 2 && path[1] == ':') return "drive letter";
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (path.compare(begin, end - begin, "..") == 0) return "\"..\" component";
        begin = end + 1;
    }
    return {};
}

UnpackResult unpack_zip(std::string const& zip_path, std::string const& dest,
                        std::function<bool()> const& should_stop) {
    UnpackResult result;
    auto stop = [&] { return should_stop && should_stop(); };

    // First pass: headers only; one bad entry refuses the whole archive.
    {
        ArchivePtr a = open_zip(zip_path);
        if (!a) {
            result.status = UnpackStatus::OpenFailed;
            result.error = "cannot open the archive";
            return result;
        }
        archive_entry* e = nullptr;
        int rc;
        while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
            std::string path = entry_path(e);
            std::string problem = entry_problem(e, path);
            if (!problem.empty()) {
                result.status = UnpackStatus::BadEntry;
                result.entry = path;
                result.error = problem;
                return result;
            }
            if (stop()) {
                result.status = UnpackStatus::Stopped;
                return result;
            }
        }
        if (rc != ARCHIVE_EOF) {
            result.status = UnpackStatus::OpenFailed;
            result.error = archive_error_string(a.get()) ? archive_error_string(a.get()) : "bad archive";
            return result;
        }
    }

    ArchivePtr a = open_zip(zip_path);
    if (!a) {
        result.status = UnpackStatus::OpenFailed;
        result.error = "cannot open the archive";
        return result;
    }
    archive_entry* e = nullptr;
    int rc;
    auto failed = [&](std::string const& path, std::string const& why) {
        result.status = UnpackStatus::Failed;
        result.entry = path;
        result.error = why;
        return result;
    };
    while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        if (stop()) {
            result.status = UnpackStatus::Stopped;
            return result;
        }
        std::string path = entry_path(e);
        // Checked again: the two passes read the same file, but it is cheap.
        if (!entry_problem(e, path).empty()) return failed(path, "entry changed between passes");
        while (!path.empty() && path.back() == '/') path.pop_back();
        if (path.empty()) continue;
        if (!make_folders(dest, path)) return failed(path, std::strerror(errno));
        std::string target = dest + "/" + path;
        auto owner_bits = static_cast<mode_t>(archive_entry_perm(e) & 0700);
        if (archive_entry_filetype(e) == AE_IFDIR) {
            if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) return failed(path, std::strerror(errno));
            struct stat st {};
            if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failed(path, "not a folder");
            ::chmod(target.c_str(), owner_bits | 0700);
            continue;
        }
        // O_EXCL | O_NOFOLLOW: an entry met twice, or a name taken by
        // something else, fails rather than writes through it.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_bits | 0600);
        if (fd < 0) return failed(path, std::strerror(errno));
        void const* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        la_int64_t written = 0;
        int drc;
        bool ok = true;
        while ((drc = archive_read_data_block(a.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            if (stop()) {
                ::close(fd);
                result.status = UnpackStatus::Stopped;
                return result;
            }
            // Sparse gaps are not expected in a zip; keep the offsets honest anyway.
            if (offset != written && ::lseek(fd, offset, SEEK_SET) < 0) {
                ok = false;
                break;
            }
            if (!write_all(fd, std::string_view(static_cast<char const*>(block), size))) {
                ok = false;
                break;
            }
            written = offset + static_cast<la_int64_t>(size);
        }
        if (ok && drc != ARCHIVE_EOF) ok = false;
        if (::close(fd) != 0) ok = false;
        ::chmod(target.c_str(), owner_bits | 0600);
        if (!ok) {
            char const* why = archive_error_string(a.get());
            return failed(path, why ? why : "write failed");
        }
    }
    if (rc != ARCHIVE_EOF) {
        char const* why = archive_error_string(a.get());
        return failed("", why ? why : "bad archive");
    }
    result.status = UnpackStatus::Ok;
    return result;
}

}  // namespace yonu::platform
