#pragma once
// The update engine: compares the installed manifest with the release
// manifest of the update origin, downloads the changed files beside their
// targets as "<path>.new" (while the desktop program is still shutting down),
// checks each one's SHA-256, waits until the desktop program and the recorder
// engine are gone and their executables free, swaps the new files in,
// deletes what the release no longer lists and rewrites manifest.json.
//
// Threads: StartUpdate() runs the whole update on one detached thread; the
// progress and completion reports are called on it. The caller fills the
// public members before StartUpdate(), leaves the object alone while the run
// goes on and keeps it alive until the completion report has arrived (the
// thread touches nothing of it after that report).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "updater/manifest.h"
#include "updater/updater_system.h"

namespace yonu {

class Updater {
public:
    using ProgressReport = std::function<void(std::int32_t index, std::int32_t count, std::uint64_t done,
                                              std::uint64_t total, std::wstring const& text)>;
    using CompletionReport = std::function<void(bool success, std::wstring const& error)>;

    // File names the engine must know (the programs carry no ".exe" here).
    static constexpr char kUpdaterExe[] = "yonu_updater";
    static constexpr char kDesktopExe[] = "yonu";
    static constexpr char kRecorderExe[] = "yonu-recorder";
    static constexpr char kManifestFile[] = "manifest.json";
    static constexpr std::uint64_t kFreeSpaceMargin = 209715200;  // 200 MiB
    static constexpr int kGateTimeoutMs = 60000;
    static constexpr int kGatePollMs = 500;
    static constexpr int kReplaceAttempts = 5;
    static constexpr int kReplaceRetryMs = 500;

    explicit Updater(UpdaterSystem system = RealUpdaterSystem());

    std::wstring installFolder;           // no trailing separator
    std::vector<std::uint32_t> waitPids;  // 0 entries are ignored
    ProgressReport progress;              // optional
    CompletionReport completion;          // optional

    // Starts the run on a detached thread and returns at once.
    void StartUpdate();
    // Any thread: ends the run as soon as it can, before anything is swapped
    // in (a download under way stops, the working files go). The run then
    // fails with kCancelled.
    void Cancel() { cancelled_.store(true); }
    static constexpr wchar_t kCancelled[] = L"Atualização cancelada. Nada foi alterado.";
    static constexpr wchar_t kManifestNotWritten[] =
        L"Não foi possível gravar o manifest.json da instalação (disco cheio?). Libere espaço e rode a atualização "
        L"de novo.";

    // The whole run on the calling thread; on false `err` holds the reason
    // shown to the user.
    bool DoUpdate(std::wstring& err);
    bool LoadManifests(std::wstring& err);
    std::vector<FileEntry> StripUpdater(std::vector<FileEntry> const& files) const;
    static bool IsSafeRelativePath(std::string const& path);
    bool WaitForExesGate(std::wstring const& statusText);
    bool ReplaceFileWithFallback(std::string const& source, std::string const& target, bool elevated);
    // Writes the local manifest as every other file of the install goes in
    // (a new file, synced, renamed over the old one); false when it could
    // not, the old manifest then staying whole.
    bool WriteLocalManifest();

    // The file's URL on the origin: each path segment percent-encoded.
    static std::string FileUrl(std::string const& origin, std::string const& relativePath, std::int64_t unixSeconds);
    // Whether the text is a SHA-256 digest: 64 hexadecimal digits.
    static bool IsSha256Hex(std::string const& hash);

    ManifestInfo const& localManifest() const { return local_; }
    ManifestInfo const& remoteManifest() const { return remote_; }

private:
    void Report(std::int32_t index, std::int32_t count, std::uint64_t done, std::uint64_t total,
                std::wstring const& text);
    std::string InstallFolderUtf8() const;
    std::string TargetPath(std::string const& relativePath) const;
    std::int64_t UnixSeconds() const;
    void RunThread();

    UpdaterSystem system_;
    std::atomic<bool> cancelled_{false};
    ManifestInfo local_;
    ManifestInfo remote_;
    // Optional entries that could not be fetched this run: the written
    // manifest keeps what is installed for them, so the next run tries again.
    std::vector<std::string> skippedOptional_;
};

}  // namespace yonu
