#include "desktop/util/paths.h"

#include "desktop/util/strings.h"
#include "platform/files.h"

namespace yonu {
namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPublicDirMode = 0777;  // umask applies
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPublicFileMode = 0666;  // umask applies

std::string strip_trailing_separators(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

// Whether the path is the product folder or lies inside it.
bool inside_product_folder(std::string const& path) {
    std::string product = appdata_dir();
    if (product.empty()) return false;
    std::string p = strip_trailing_separators(path);
    return p == product ||
           (p.size() > product.size() && p.compare(0, product.size(), product) == 0 && p[product.size()] == '/');
}

}  // namespace

bool ensure_dir(std::string const& path) {
    if (path.empty() || path[0] != '/') return false;
    std::string target = strip_trailing_separators(path);
    if (inside_product_folder(target)) {
        // The product folder holds secrets (config.json, the upload queue): it is
        // created private before anything inside it, and kept private.
        std::string product = appdata_dir();
        if (!platform::is_directory(product)) {
            std::string parent = product.substr(0, product.find_last_of('/'));
            if (!parent.empty() && !platform::make_dirs(parent, kPublicDirMode)) return false;
            if (!platform::make_dir(product, kPrivateDirMode)) return false;
        }
        int mode = platform::file_mode(product);
        if (mode >= 0 && (mode & 077) != 0) platform::set_file_mode(product, kPrivateDirMode);
        if (target == product) return true;
    }
    return platform::make_dirs(target, kPublicDirMode);
}

bool file_exists(std::string const& path) { return platform::is_non_directory(path); }

std::uint64_t free_disk_bytes(std::string const& path) {
    std::string p = path;
    for (;;) {
        if (p.empty()) return 0;
        if (platform::path_exists(p)) break;
        auto pos = p.find_last_of("\\/");
        if (pos == std::string::npos) break;  // measured as it is (and fails)
        p.resize(pos);
        if (p.empty() && path[0] == '/') p.assign(1, '/');
    }
    return platform::free_bytes_for_user(p);
}

std::string appdata_dir() {
    std::string base = platform::roaming_appdata_dir();
    if (base.empty()) return {};
    return base + "/yonu";
}

std::wstring appdata_dir_w() { return utf8_to_wide(appdata_dir()); }

std::string exe_dir() { return platform::executable_dir(); }

std::wstring exe_dir_w() { return utf8_to_wide(exe_dir()); }

std::string ffmpeg_path() {
    std::string dir = exe_dir();
    if (dir.empty()) return {};
    std::string path = dir + "/ffmpeg";
    if (!platform::path_exists(path)) return {};
    return path;
}

bool read_file(std::string const& path, std::string& out) {
    return platform::read_whole_file(path, out) == platform::ReadResult::Ok;
}

bool write_file_atomic(std::string const& path, std::string const& bytes) {
    if (path.empty()) return false;
    int existing = platform::file_mode(path);
    mode_t mode = existing >= 0                 ? static_cast<mode_t>(existing)
                  : inside_product_folder(path) ? kPrivateFileMode
                                                : kPublicFileMode;
    switch (platform::write_replace(path, bytes, mode)) {
        case platform::AtomicWriteResult::Ok:
            return true;
        case platform::AtomicWriteResult::OpenFailed:
        case platform::AtomicWriteResult::WriteFailed:
            return false;
        case platform::AtomicWriteResult::RenameFailed:
            break;
    }
    return platform::write_direct(path, bytes, mode);
}

}  // namespace yonu
