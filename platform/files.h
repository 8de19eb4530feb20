#pragma once
// Files and folders as the operating system offers them: where the user's
// roaming data lives, where this executable is, free space, folder creation
// with a mode and the atomic replace of a file. No logging, no exceptions:
// every failure comes back as false, 0 or an empty text.
#include <sys/types.h>
#include <cstdint>
#include <string>
#include <string_view>

namespace yonu::platform {

// The user's roaming application-data folder: $XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share (the passwd entry's home when HOME
// is unset). Empty when neither can be determined. Not created.
std::string roaming_appdata_dir();

// The programs' folders for what is not the user's data: their logs in the
// user's state folder ($XDG_STATE_HOME when it is an absolute path, else
// $HOME/.local/state) and their caches in the user's cache folder
// ($XDG_CACHE_HOME, else $HOME/.cache), each with "/yonu" added. Empty when
// no home can be determined. Not created.
std::string yonu_state_dir();
std::string yonu_cache_dir();

// Full path of the running executable (/proc/self/exe); empty on failure.
std::string executable_path();

// The folder of the running executable, without a trailing "/"; empty on failure.
std::string executable_dir();

// Whether something exists at the path (any kind, symbolic links followed).
bool path_exists(std::string const& path);
// Whether the path names an existing folder.
bool is_directory(std::string const& path);
// Whether the path names an existing object that is not a folder.
bool is_non_directory(std::string const& path);

// Bytes available to the calling user (statvfs: f_bavail * f_frsize) on the
// file system holding the existing path; 0 on failure.
std::uint64_t free_bytes_for_user(std::string const& existing_path);

// Creates one folder with the given mode (umask applies, as for mkdir).
// True when it was created or a folder of that name already exists.
bool make_dir(std::string const& path, mode_t mode);

// Creates the folder and every missing parent; the folders it creates get
// `mode`. The path must be absolute. True when the folder is there afterwards.
bool make_dirs(std::string const& path, mode_t mode);

// Current permission bits of the path (st_mode & 07777), or -1 when unreadable.
int file_mode(std::string const& path);
// Sets the permission bits; false on failure.
bool set_file_mode(std::string const& path, mode_t mode);

enum class AtomicWriteResult {
    Ok,            // content is at the target
    OpenFailed,    // no temporary could be created beside the target; target untouched
    WriteFailed,   // writing or flushing the temporary failed; target untouched
    RenameFailed,  // content complete but the rename over the target failed; target untouched
};

// Writes `bytes` to a new temporary beside `target` (a fresh unique name,
// created exclusively, never through a link; `mode` applies under the umask),
// fsyncs it and renames it over `target`, then fsyncs the folder. Whatever
// the outcome, no temporary is left behind.
AtomicWriteResult write_replace(std::string const& target, std::string const& bytes, mode_t mode);

// As write_replace, but the content only ever takes a free name: when
// something already has the target's name nothing is replaced and the
// result is RenameFailed (no temporary left either). On a file system
// without RENAME_NOREPLACE and links, see rename_no_replace: the caller
// holds the target's name by other means. On RenameFailed errno tells why
// (EEXIST for a taken name).
AtomicWriteResult write_new(std::string const& target, std::string const& bytes, mode_t mode);

// Writes the bytes straight to the path (created or truncated), flushed to
// disk; true when every byte was written and flushed. A link at the path is
// refused, never written through.
bool write_direct(std::string const& path, std::string const& bytes, mode_t mode);

// Removes a file (not a folder); true when it is gone afterwards.
bool remove_file(std::string const& path);

// Creates an empty file that did not exist (mode 0644, umask applies); false
// when something already has that name or it cannot be made. Two processes
// asking for one name: exactly one gets it.
bool create_new_file(std::string const& path);

// Moves `from` to `to` unless `to` already exists, in which case nothing
// moves and the result is false. Never replaces anything. Where the file
// system has neither RENAME_NOREPLACE nor hard links, `to` is looked at and
// the move is a plain rename when it is free: the caller must hold that name
// by other means (a working file created exclusively under the same base).
// `error`, when given, is 0 on success, EEXIST when the name was taken, else
// the errno of the step that failed.
bool rename_no_replace(std::string const& from, std::string const& to, int* error = nullptr);

enum class ReadResult { Ok, OpenFailed, ReadFailed, TooLarge };

// The most read_whole_file reads unless told otherwise.
inline constexpr std::uint64_t kDefaultMaxFileBytes = std::uint64_t{64} << 20;

// Reads the whole regular file into `out`; `out` is only replaced on Ok. A
// folder, FIFO, socket or device is refused (OpenFailed) without waiting. A
// file longer than `max_bytes` (by its size, or by what its reads bring) is
// refused (TooLarge); memory is never set aside for more than the cap, so a
// sparse file declaring a terabyte costs nothing.
ReadResult read_whole_file(std::string const& path, std::string& out, std::uint64_t max_bytes = kDefaultMaxFileBytes);

// Writes every byte to a descriptor, going on after short writes and EINTR.
bool write_all(int fd, std::string_view bytes);

// Reads a descriptor to its end, appending to `out` and going on after
// EINTR: 0, or the errno of the read that failed.
int read_all(int fd, std::string& out);

}  // namespace yonu::platform
