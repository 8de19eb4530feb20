#pragma once
// Unpacking a zip archive into a folder, in-process (libarchive). Every
// entry is checked before anything is written: a relative path without a
// ".." component (either separator), no drive letter, a plain file or folder
// (no link, hard link or device). Written files keep only their owner's
// permission bits, and are at least readable and writable by the owner.
// No logging, no exceptions; callable from any thread.
#include <functional>
#include <string>

namespace yonu::platform {

enum class UnpackStatus {
    Ok,
    OpenFailed,  // not a readable zip
    BadEntry,    // an entry failed the checks; nothing was written
    Failed,      // a read or write failed part way
    Stopped,     // should_stop said so part way
};

struct UnpackResult {
    UnpackStatus status = UnpackStatus::Failed;
    std::string entry;  // the entry concerned (BadEntry, Failed)
    std::string error;  // what went wrong, for the log
};

// Unpacks `zip_path` into `dest` (an existing folder). A "\" in an entry's
// path separates folders as "/" does. `should_stop` (may be empty) is asked
// between entries and between blocks of data; files written so far stay for
// the caller to remove.
UnpackResult unpack_zip(std::string const& zip_path, std::string const& dest,
                        std::function<bool()> const& should_stop = {});

// Why an entry path is refused; empty when it may be written under the target.
std::string zip_entry_path_problem(std::string const& path);

}  // namespace yonu::platform
