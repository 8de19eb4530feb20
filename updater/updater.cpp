#include "updater/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <thread>

#include "platform/files.h"
#include "platform/release_channel.h"
#include "platform/sha256.h"
#include "updater/updater_http.h"
#include "updater/updater_log.h"
#include "updater/wide_text.h"

namespace yonu {
namespace {

Logger& log() { return Logger::Instance(); }

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_ascii_case(std::string const& a, std::string const& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

std::string file_name_of(std::string const& path) {
    std::size_t const sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

bool is_updater_exe(std::string const& path) {
    return equals_ignore_ascii_case(file_name_of(path), Updater::kUpdaterExe);
}

// The updater writes manifest.json itself at the end of a good run; a copy
// fetched from the origin could not carry its own digest, and swapping it in
// early would make a half-failed run look complete to the next one.
bool is_local_manifest(std::string const& path) { return path == Updater::kManifestFile; }

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// CreateDirectoryRecursive: a folder that already exists counts as created;
// a missing parent is created first, unless it would be empty or the folder itself.
bool CreateDirectoryRecursive(std::string const& dir) {
    if (dir.empty()) return false;
    if (::mkdir(dir.c_str(), 0755) == 0) return true;
    if (errno == EEXIST) return platform::is_directory(dir);
    if (errno != ENOENT) return false;
    std::size_t const sep = dir.find_last_of('/');
    if (sep == std::string::npos) return false;
    std::string const parent = dir.substr(0, sep);
    if (parent.empty() || parent == dir) return false;
    if (!CreateDirectoryRecursive(parent)) return false;
    return ::mkdir(dir.c_str(), 0755) == 0 || (errno == EEXIST && platform::is_directory(dir));
}

// Permission bits for a downloaded file: those of the file it replaces, else
// executable for programs and scripts (the manifest carries no modes).
mode_t mode_for(std::string const& target, std::string const& first_bytes) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    if (first_bytes.rfind("\x7f"
                          "ELF",
                          0) == 0 ||
        first_bytes.rfind("#!", 0) == 0)
        return 0755;
    return 0644;
}

void remove_quietly(std::string const& path) { ::unlink(path.c_str()); }

std::string folder_of(std::string const& path) {
    std::size_t const sep = path.find_last_of('/');
    if (sep == std::string::npos) return ".";
    return sep == 0 ? "/" : path.substr(0, sep);
}

// Working names are "<target>.XXXXXX.new", made unique by each run.
constexpr char kWorkingSuffix[] = ".new";
constexpr std::size_t kWorkingSuffixLen = sizeof kWorkingSuffix - 1;
constexpr std::size_t kWorkingUniqueLen = 6;

bool is_working_name_of(std::string const& name, std::string const& base) {
    if (name == base + kWorkingSuffix) return true;  // the older fixed name
    if (name.size() != base.size() + 1 + kWorkingUniqueLen + kWorkingSuffixLen) return false;
    if (name.compare(0, base.size(), base) != 0 || name[base.size()] != '.') return false;
    if (!name.ends_with(kWorkingSuffix)) return false;
    for (std::size_t i = base.size() + 1; i < base.size() + 1 + kWorkingUniqueLen; ++i) {
        char const c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Working files an earlier run left beside the target (killed, or its swap
// failed). Only called while this run holds the install folder.
void remove_stale_working_files(std::string const& target) {
    std::string const dir = folder_of(target);
    std::string const base = target.substr(target.find_last_of('/') + 1);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent const* e = ::readdir(d)) {
        std::string const name = e->d_name;
        if (is_working_name_of(name, base)) stale.push_back(name);
    }
    ::closedir(d);
    for (std::string const& name : stale) {
        std::string const path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) remove_quietly(path);
    }
}

// The nearest folder of the path that exists (the one a missing folder
// would be created in).
std::string nearest_existing_folder(std::string path) {
    for (;;) {
        path = folder_of(path);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 || path == "/" || path == ".") return path;
    }
}

// Holds the install folder for one run: one updater at a time per install.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(FolderLock const&) = delete;
    FolderLock& operator=(FolderLock const&) = delete;

    // False when the folder cannot be opened; `busy` when another holds it.
    bool try_lock(std::string const& folder, bool& busy) {
        busy = false;
        if (fd_ < 0) fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return false;
        int rc;
        do {
            rc = ::flock(fd_, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        busy = rc != 0;
        return rc == 0;
    }

private:
    int fd_ = -1;
};

// A file downloaded and verified in this run: the descriptor it was written
// and digested through stays open until the file is in place, so that what
// is moved is provably what was checked.
struct Working {
    FileEntry entry;
    std::string temp;
    int fd = -1;
};

void close_working(Working& w) {
    if (w.fd >= 0) ::close(w.fd);
    w.fd = -1;
}

// Whether the name still leads to the file behind the descriptor.
bool same_file(int fd, std::string const& path) {
    struct stat a {
    }, b{};
    if (::fstat(fd, &a) != 0 || ::lstat(path.c_str(), &b) != 0) return false;
    return S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int deadline_ms(std::chrono::milliseconds base, std::uint64_t bytes, std::uint64_t floor_rate) {
    std::uint64_t ms = static_cast<std::uint64_t>(std::max<std::int64_t>(base.count(), 0));
    if (floor_rate > 0) ms += bytes / floor_rate * 1000 + (bytes % floor_rate) * 1000 / floor_rate;
    auto const cap = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    return static_cast<int>(std::min(ms, cap));
}

}  // namespace

Updater::Updater(UpdaterSystem system) : system_(std::move(system)) {
    if (!system_.clock) system_.clock = platform::real_clock();
}

void Updater::Report(std::int32_t index, std::int32_t count, std::uint64_t done, std::uint64_t total,
                     std::wstring const& text) {
    if (progress) progress(index, count, done, total, text);
}

std::string Updater::InstallFolderUtf8() const { return WideToUtf8(installFolder); }

std::string Updater::TargetPath(std::string const& relativePath) const {
    std::string rel = relativePath;
    for (char& c : rel)
        if (c == '\\') c = '/';
    return InstallFolderUtf8() + "/" + rel;
}

std::int64_t Updater::UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(system_.clock->system_now().time_since_epoch()).count();
}

std::string Updater::FileUrl(std::string const& origin, std::string const& relativePath, std::int64_t unixSeconds) {
    static char const hex[] = "0123456789ABCDEF";
    std::string url = origin + platform::release_folder();
    for (char const c : relativePath) {
        auto const b = static_cast<unsigned char>(c);
        if (c == '/' || is_unreserved(b)) {
            url += c;
        } else {
            url += '%';
            url += hex[b >> 4];
            url += hex[b & 0x0F];
        }
    }
    return url + "?nocache=" + std::to_string(unixSeconds);
}

bool Updater::IsSha256Hex(std::string const& hash) {
    if (hash.size() != 64) return false;
    for (char const c : hash) {
        bool const hexdigit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hexdigit) return false;
    }
    return true;
}

bool Updater::IsSafeRelativePath(std::string const& path) {
    if (path.empty() || path.size() > 512) return false;
    if (path[0] == '/' || path[0] == '\\') return false;
    // ":" anywhere: drive letters and alternate data streams on Windows.
    for (char const c : path) {
        auto const b = static_cast<unsigned char>(c);
        if (c == ':' || b < 0x20 || b == 0x7F) return false;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t const sep = path.find_first_of("/\\", start);
        std::string const segment = path.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        if (segment == "..") return false;
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
    return true;
}

std::vector<FileEntry> Updater::StripUpdater(std::vector<FileEntry> const& files) const {
    std::vector<FileEntry> kept;
    for (FileEntry const& f : files) {
        if (is_updater_exe(f.path)) {
            log().Info("Skipping " + f.path + " (updater never updates itself).");
            continue;
        }
        kept.push_back(f);
    }
    return kept;
}

bool Updater::LoadManifests(std::wstring& err) {
    log().Info("Loading local manifest from: " + InstallFolderUtf8());
    local_ = {};
    std::string text;
    if (platform::read_whole_file(InstallFolderUtf8() + "/" + kManifestFile, text) == platform::ReadResult::Ok &&
        !text.empty() && text.size() <= 4294967294ull)
        local_ = ManifestParser::Parse(text);
    if (local_.version.empty() || local_.versionCode < 1 || local_.files.empty()) {
        log().Warn("Local manifest missing/invalid — treating as empty.");
        local_ = {};
    }

    HttpClient client(system_.caFile);
    std::string const url =
        system_.origin + platform::release_folder() + "manifest.json?nocache=" + std::to_string(UnixSeconds());
    log().Info("Fetching remote manifest: " + url);
    HttpGetResponse const response = client.Get(url, deadline_ms(system_.requestBase, 0, system_.floorBytesPerSecond));
    if (!response.success) {
        err = L"Falha ao baixar manifest: " + response.error;
        log().Error("LoadManifests: HTTP failed: " + WideToUtf8(response.error));
        return false;
    }
    remote_ = ManifestParser::Parse(response.body);
    if (remote_.version.empty() || remote_.versionCode < 1 || remote_.files.empty()) {
        err = L"Manifest remoto inválido (corpo: " + std::to_wstring(response.body.size()) + L" bytes)";
        log().Error("LoadManifests: parse invalid, body size=" + std::to_string(response.body.size()));
        return false;
    }
    log().Info("Remote version: " + remote_.version + " (" + std::to_string(remote_.files.size()) + " files)");
    return true;
}

bool Updater::WaitForExesGate(std::wstring const& statusText) {
    Report(-1, 0, 0, 0, statusText);
    auto const start = system_.clock->now();
    std::string const folder = InstallFolderUtf8();
    for (;;) {
        bool closed = false;
        for (std::uint32_t const pid : waitPids)
            if (pid != 0 && system_.processRunning(pid)) closed = true;
        for (char const* exe : {kDesktopExe, kRecorderExe}) {
            if (system_.installedProgramRunning(exe, folder)) closed = true;
            if (system_.fileInUse(folder + "/" + exe)) closed = true;
        }
        if (!closed) {
            log().Info("Process gate cleared.");
            return true;
        }
        auto const waited = std::chrono::duration_cast<std::chrono::milliseconds>(system_.clock->now() - start);
        if (waited.count() > kGateTimeoutMs) {
            log().Warn("Process gate timeout — will fall back to delayed-replace.");
            return false;
        }
        system_.clock->sleep_for(std::chrono::milliseconds(kGatePollMs));
    }
}

bool Updater::ReplaceFileWithFallback(std::string const& source, std::string const& target, bool elevated) {
    int error = 0;
    for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
        if (system_.moveReplace(source, target, error)) return true;
        system_.clock->sleep_for(std::chrono::milliseconds(kReplaceRetryMs));
    }
    log().Warn("MoveFileEx failed for " + target + " (err=" + std::to_string(error) + ")");
    if (!elevated) return false;
    log().Warn("Scheduling replace at next reboot (elevated).");
    return system_.scheduleReplaceAtReboot(source, target);
}

bool Updater::WriteLocalManifest() {
    ManifestInfo written = remote_;
    if (!skippedOptional_.empty()) {
        std::vector<FileEntry> files;
        for (FileEntry const& f : remote_.files) {
            bool skipped = false;
            for (std::string const& p : skippedOptional_) skipped = skipped || p == f.path;
            if (!skipped) {
                files.push_back(f);
                continue;
            }
            // What is installed for it is still the old release's file (if any).
            for (FileEntry const& old : local_.files) {
                if (old.path == f.path) {
                    files.push_back(old);
                    break;
                }
            }
        }
        written.files = std::move(files);
    }
    std::string const path = InstallFolderUtf8() + "/" + kManifestFile;
    std::string const text = ManifestParser::Generate(written);
    // Already so (nothing changed, as on an install this user may not write).
    std::string current;
    if (platform::read_whole_file(path, current) == platform::ReadResult::Ok && current == text) return true;
    platform::AtomicWriteResult const r = platform::write_replace(path, text, 0644);
    if (r == platform::AtomicWriteResult::Ok) return true;
    log().Error("Could not write the local manifest: " + path);
    return false;
}

bool Updater::DoUpdate(std::wstring& err) {
    log().Info("=== DoUpdate started ===");
    bool elevated = false;
    if (system_.isElevated) elevated = system_.isElevated();
    log().Info(std::string("Elevated: ") + (elevated ? "yes" : "no"));
    skippedOptional_.clear();

    // Only a folder that holds a release is updated: a mistyped path ("/",
    // an empty or foreign folder) would otherwise receive a whole release.
    {
        std::string const folder = InstallFolderUtf8();
        std::error_code ec;
        if (folder.empty() || folder == "/" ||
            !(std::filesystem::is_regular_file(folder + "/manifest.json", ec) ||
              std::filesystem::is_regular_file(folder + "/yonu", ec))) {
            log().Error("Install folder holds no release: " + folder);
            err = L"Pasta de instalação inválida: " + installFolder;
            return false;
        }
    }

    // One run per install folder, held to the end: a second run (the user
    // reopened the program and applied again) waits, or gives up, instead
    // of writing into the files this one checked.
    FolderLock folderLock;
    {
        auto const start = system_.clock->now();
        bool busy = false;
        bool announced = false;
        while (!folderLock.try_lock(InstallFolderUtf8(), busy)) {
            if (!busy) {
                log().Error("Install folder cannot be opened: " + InstallFolderUtf8());
                err = L"Pasta de instalação inválida: " + installFolder;
                return false;
            }
            if (!announced) {
                log().Info("Another update is running on this install folder — waiting for it.");
                Report(-1, 0, 0, 0, L"Aguardando outra atualização terminar...");
                announced = true;
            }
            if (system_.clock->now() - start >= system_.folderLockWait) {
                log().Error("Another update still holds the install folder — giving up.");
                err =
                    L"Outra atualização desta instalação ainda está em andamento. Aguarde ela terminar e tente de "
                    L"novo.";
                return false;
            }
            system_.clock->sleep_for(std::chrono::milliseconds(250));
        }
    }

    Report(-1, 0, 0, 0, L"Verificando atualização...");
    if (!LoadManifests(err)) return false;

    // What changed: compared by path and hash text only.
    std::vector<FileEntry> changed;
    for (FileEntry const& r : remote_.files) {
        FileEntry const* local = nullptr;
        for (FileEntry const& l : local_.files) {
            if (l.path == r.path) {
                local = &l;
                break;
            }
        }
        if (!local || local->hash != r.hash) changed.push_back(r);
    }
    std::vector<FileEntry> updates;
    for (FileEntry const& f : StripUpdater(changed)) {
        if (is_local_manifest(f.path)) {
            log().Info("Skipping " + f.path + " (written by the updater itself).");
            continue;
        }
        updates.push_back(f);
    }

    std::vector<std::string> deletes;
    for (FileEntry const& l : local_.files) {
        bool listed = false;
        for (FileEntry const& r : remote_.files) listed = listed || r.path == l.path;
        if (!listed && !is_updater_exe(l.path) && !is_local_manifest(l.path)) deletes.push_back(l.path);
    }

    for (FileEntry const& f : updates) {
        if (!IsSafeRelativePath(f.path)) {
            log().Error("Manifest path rejected: " + f.path);
            err = L"Manifest inválido (caminho fora da pasta de instalação).";
            return false;
        }
    }
    for (std::string const& p : deletes) {
        if (!IsSafeRelativePath(p)) {
            log().Error("Manifest delete path rejected: " + p);
            err = L"Manifest inválido (caminho fora da pasta de instalação).";
            return false;
        }
    }
    // No file goes in without a digest to check it against.
    for (FileEntry const& f : updates) {
        if (!IsSha256Hex(f.hash)) {
            log().Error("Manifest hash rejected: " + f.path);
            err = L"Manifest inválido (hash SHA-256 ausente ou malformado): " + Utf8ToWide(f.path);
            return false;
        }
    }

    // Another platform's release (the Windows build's ".exe" files) is
    // refused before anything is downloaded or deleted.
    std::vector<std::string> remote_paths, installed_paths;
    for (FileEntry const& f : remote_.files) remote_paths.push_back(f.path);
    for (FileEntry const& f : local_.files) installed_paths.push_back(f.path);
    std::string const foreign = platform::foreign_release_reason(remote_paths, installed_paths);
    if (!foreign.empty()) {
        err = L"O manifest remoto não é desta plataforma: nada foi baixado nem apagado.";
        log().Error("Manifest is not this platform's release: it " + foreign);
        return false;
    }
    if (!remote_.minVersion.empty()) log().Info("minVersion in manifest: " + remote_.minVersion);

    if (updates.empty() && deletes.empty()) {
        log().Info("Nothing to do — already up to date.");
        if (!WriteLocalManifest()) {
            err = kManifestNotWritten;
            return false;
        }
        return true;
    }

    // An install this user may not change (read-only, another owner's) is
    // told apart from one in use, at once and before anything is fetched.
    if (system_.writable) {
        std::vector<std::string> must_write{InstallFolderUtf8()};
        std::string const manifest = InstallFolderUtf8() + "/" + kManifestFile;
        if (platform::path_exists(manifest)) must_write.push_back(manifest);
        for (FileEntry const& f : updates) {
            std::string const target = TargetPath(f.path);
            must_write.push_back(nearest_existing_folder(target));
            if (platform::path_exists(target)) must_write.push_back(target);
        }
        for (std::string const& p : deletes) {
            std::string const target = TargetPath(p);
            if (platform::path_exists(target)) must_write.push_back(folder_of(target));
        }
        for (std::string const& path : must_write) {
            if (system_.writable(path)) continue;
            log().Error("Install not writable by this user: " + path);
            err = L"Sem permissão para alterar a instalação (somente leitura ou de outro usuário): " +
                  Utf8ToWide(path) + L". Nada foi alterado.";
            return false;
        }
    }

    std::uint64_t total = 0;
    for (FileEntry const& f : updates) total += f.size;
    log().Info("Files to update: " + std::to_string(updates.size()) + " (" + std::to_string(total) + " bytes)");
    log().Info("Files to delete: " + std::to_string(deletes.size()));

    // A file listed without a usable size (read as 0) may take at most the
    // free space the listed files leave, less the margin: a body that never
    // ends cannot fill the disk. Without a free-space answer, at most the
    // largest size a manifest can state.
    std::uint64_t unsized_cap = 4294967295ull;
    if (system_.freeBytes) {
        auto const free = system_.freeBytes(InstallFolderUtf8());
        if (free && *free < total + kFreeSpaceMargin) {
            log().Error("Not enough free disk space");
            err = L"Espaço em disco insuficiente para baixar a atualização.";
            return false;
        }
        if (free) unsized_cap = *free - total - kFreeSpaceMargin;
    }

    HttpClient client(system_.caFile);
    auto const count = static_cast<std::int32_t>(updates.size());
    std::int32_t index = 0;
    std::uint64_t done = 0;
    std::vector<Working> downloaded;
    auto remove_downloaded = [&] {
        for (Working& d : downloaded) {
            close_working(d);
            remove_quietly(d.temp);
        }
    };
    struct CloseAll {
        std::vector<Working>& list;
        ~CloseAll() {
            for (Working& w : list) close_working(w);
        }
    } const close_all{downloaded};

    for (FileEntry const& entry : updates) {
        std::wstring const wpath = Utf8ToWide(entry.path);
        std::string const url = FileUrl(system_.origin, entry.path, UnixSeconds());
        std::string const target = TargetPath(entry.path);
        CreateDirectoryRecursive(folder_of(target));
        remove_stale_working_files(target);

        Report(index, count, done, total, wpath);
        log().Info("Downloading " + entry.path);

        bool ok = false;
        // A name of this run's own, created new: nothing another run (or
        // anyone) made can stand in for it.
        std::string temp = target + "." + std::string(kWorkingUniqueLen, 'X') + kWorkingSuffix;
        int fd = ::mkostemps(temp.data(), static_cast<int>(kWorkingSuffixLen), O_CLOEXEC);
        if (fd < 0) temp.clear();
        std::uint64_t const limit = entry.size > 0 ? entry.size : unsized_cap;
        // A listed size scales the deadline; an unlisted one gets a fixed
        // allowance (the space it may fill is no measure of its time).
        int const deadline = entry.size > 0 ? deadline_ms(system_.requestBase, limit, system_.floorBytesPerSecond)
                                            : deadline_ms(system_.requestBase + system_.unsizedAllowance, 0,
                                                          system_.floorBytesPerSecond);
        std::uint64_t received = 0;
        if (fd >= 0) {
            std::string head;
            bool write_failed = false;
            ok = client.Download(
                url,
                [&](char const* data, std::size_t n) {
                    // A body longer than the manifest says is not the release's
                    // file; one without a size stops at the free space left.
                    if (received + n > limit) return false;
                    std::size_t written = 0;
                    while (written < n) {
                        ssize_t const w = ::write(fd, data + written, n - written);
                        if (w < 0 && errno == EINTR) continue;
                        if (w <= 0) {
                            write_failed = true;
                            return false;
                        }
                        written += static_cast<std::size_t>(w);
                    }
                    if (head.size() < 4) head.append(data, std::min<std::size_t>(n, 4 - head.size()));
                    received += n;
                    Report(index, count, done + received, total, wpath);
                    return true;
                },
                deadline, [this] { return cancelled_.load(); });
            ok = ok && !write_failed && ::fsync(fd) == 0;
            ::fchmod(fd, mode_for(target, head));
        }

        if (ok) {
            // The digest of the bytes behind this run's own descriptor.
            std::string const digest = platform::sha256_fd_hex(fd);
            if (digest.empty() || !equals_ignore_ascii_case(digest, entry.hash)) {
                log().Error("Hash mismatch on " + entry.path + " (expected " + entry.hash + ", got " + digest + ")");
                ::close(fd);
                remove_quietly(temp);
                remove_downloaded();
                err = L"Arquivo corrompido no download: " + wpath;
                return false;
            }
            downloaded.push_back({entry, temp, fd});
            done += entry.size;
            if (entry.size == 0) unsized_cap -= received;  // what the files without a size share
        } else {
            if (fd >= 0) ::close(fd);
            if (!temp.empty()) remove_quietly(temp);
            if (cancelled_.load()) break;
            log().Error("Download failed for " + entry.path);
            if (entry.required) {
                remove_downloaded();
                err = L"Falha ao baixar: " + wpath;
                return false;
            }
            skippedOptional_.push_back(entry.path);
        }
        ++index;
    }

    // Closed by the user (a download had stalled): nothing was swapped in.
    if (cancelled_.load()) {
        remove_downloaded();
        log().Warn("Update cancelled by the user — nothing was changed.");
        err = kCancelled;
        return false;
    }

    if (!WaitForExesGate(L"Aguardando o Yonu encerrar...")) {
        if (!elevated) {
            remove_downloaded();
            log().Error("Process gate timed out without elevation — aborting before touching files.");
            err = L"O Yonu (ou o jogo) ainda está aberto. Feche e tente de novo.";
            return false;
        }
        log().Warn("Gate timed out but elevated — locked files will swap at next reboot.");
    }

    Report(-1, 0, 0, 0, L"Instalando...");
    std::vector<std::string> failed;
    for (Working& d : downloaded) {
        std::string const target = TargetPath(d.entry.path);
        // Only the very file whose digest was checked goes in.
        if (!same_file(d.fd, d.temp)) {
            log().Error("Working file of " + d.entry.path + " is no longer the one checked: " + d.temp);
            log().Error("Replace failed for " + target);
            failed.push_back(d.entry.path);
            continue;
        }
        if (!ReplaceFileWithFallback(d.temp, target, elevated)) {
            log().Error("Replace failed for " + target);
            failed.push_back(d.entry.path);
        }
        close_working(d);
    }

    for (std::string const& p : deletes) {
        std::string const target = TargetPath(p);
        if (system_.deleteFile(target) == DeleteOutcome::Failed) {
            if (elevated)
                system_.scheduleDeleteAtReboot(target);
            else
                log().Warn("Could not delete " + p);
        }
    }

    if (!failed.empty()) {
        std::string list;
        for (std::size_t i = 0; i < failed.size() && i < 3; ++i) list += (i ? ", " : "") + failed[i];
        err = L"Não foi possível substituir: " + Utf8ToWide(list) + L". Feche o Yonu e rode a atualização de novo.";
        return false;
    }

    Report(count, count, total, total, L"Finalizando...");
    // The files are in, but a release whose manifest was not written is not
    // installed: the next run compares against the old one and fetches again.
    if (!WriteLocalManifest()) {
        err = kManifestNotWritten;
        return false;
    }
    log().Info("=== DoUpdate finished OK ===");
    return true;
}

void Updater::RunThread() {
    log().Info("UpdateThread: enter");
    std::wstring err;
    bool ok = false;
    try {
        ok = DoUpdate(err);
    } catch (std::exception const& e) {
        ok = false;
        err = L"Exceção: " + Utf8ToWide(e.what());
        log().Error(std::string("DoUpdate std::exception: ") + e.what());
    } catch (...) {
        ok = false;
        err = L"Exceção desconhecida no updater.";
        log().Error("DoUpdate unknown exception");
    }
    if (!ok && err.empty()) {
        err = L"Falha desconhecida — veja yonu_updater.log.";
        log().Warn("DoUpdate returned false with empty err — using default message.");
    }
    log().Info(std::string("UpdateThread: exit success=") + (ok ? "1" : "0") + " err='" + WideToUtf8(err) + "'");
    // The caller may destroy this object as soon as it hears the outcome:
    // call a copy, and touch nothing of ours afterwards.
    CompletionReport const report = completion;
    if (report) report(ok, err);
}

void Updater::StartUpdate() {
    std::thread([this] { RunThread(); }).detach();
}

}  // namespace yonu
