#pragma once
// What the update engine asks of the operating system, gathered in one
// record so that tests can replace single pieces (a process that never
// ends, a full disk, a move that fails) and run every wait on a fake clock.
// RealUpdaterSystem() fills it with the real calls.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace yonu {

enum class DeleteOutcome { Deleted, NotFound, Failed };

struct UpdaterSystem {
    std::shared_ptr<platform::Clock> clock;

    // Origin of the object storage holding the release folders (no trailing "/").
    std::string origin;
    // Extra trust anchor for the origin's certificate; empty: process default.
    std::string caFile;

    // Whole-request deadlines: a request may take requestBase plus one second
    // for every floorBytesPerSecond bytes it is expected to carry (a manifest
    // counts as small), whatever the no-progress limits say.
    std::chrono::milliseconds requestBase{60000};
    std::uint64_t floorBytesPerSecond = std::uint64_t{64} * 1024;
    // A file listed without a size has no size to scale by: its request may
    // take requestBase plus this, however much the disk could hold.
    std::chrono::milliseconds unsizedAllowance{600000};
    // How long a run waits for another run on the same install folder.
    std::chrono::milliseconds folderLockWait{120000};

    // Whether this process runs with administrator rights.
    std::function<bool()> isElevated;
    // Bytes available to this user on the volume holding the folder;
    // nullopt when the query fails.
    std::function<std::optional<std::uint64_t>(std::string const& folder)> freeBytes;
    // Whether the process with that id still runs (ids that cannot be
    // looked at count as ended).
    std::function<bool(std::uint32_t pid)> processRunning;
    // Whether a process runs the install's own program `exeName` (the file
    // installFolder + "/" + exeName): the same file by device and inode, or,
    // once that file was replaced under the running program, the path the
    // kernel recorded for it. Another install's program and a process that
    // merely calls itself so do not count, nor does one whose executable this
    // user may not look at (another account's).
    std::function<bool(std::string const& exeName, std::string const& installFolder)> installedProgramRunning;
    // Whether the path names an existing file that cannot be opened exclusively.
    // A file this user may not write is not "in use": see `writable`.
    std::function<bool(std::string const& path)> fileInUse;
    // Whether this user may change the existing file or folder at the path
    // (write a file; create, rename and delete in a folder).
    std::function<bool(std::string const& path)> writable;
    // Moves `from` over `to`, replacing it, durably. False with the system
    // error code in `error` on failure.
    std::function<bool(std::string const& from, std::string const& to, int& error)> moveReplace;
    // Moves or deletions deferred to the next restart of the machine.
    std::function<bool(std::string const& from, std::string const& to)> scheduleReplaceAtReboot;
    std::function<bool(std::string const& path)> scheduleDeleteAtReboot;
    std::function<DeleteOutcome(std::string const& path)> deleteFile;
};

// The real system. Environment: YONU_STORAGE_ORIGIN overrides the origin;
// YONU_CA_FILE adds a trust anchor.
UpdaterSystem RealUpdaterSystem();

}  // namespace yonu
