#pragma once
// The desktop program's own folders and whole-file reads and writes.
// UTF-8 paths in and out (the _w forms give UTF-16). Stateless, lock-free,
// never log, never throw: failures are false, 0 or an empty path.
// "/" is the separator; where a path is cut at its last separator, "\" is
// accepted as well.
#include <cstdint>
#include <string>

namespace yonu {

// Creates the folder and every missing parent. Empty or relative path: false.
// True when a folder of that name is there afterwards. The product folder
// (appdata_dir()) is created 0700 and kept private, since config.json and
// the upload queue hold secrets.
bool ensure_dir(std::string const& path);

// True when the path exists and is not a folder.
bool file_exists(std::string const& path);

// Bytes available to the calling user on the volume of the path or of its
// nearest existing parent; 0 when unknown (empty path, nothing exists, error).
std::uint64_t free_disk_bytes(std::string const& path);

// The product folder: the roaming application-data folder + "/yonu"
// ($XDG_DATA_HOME/yonu, by default ~/.local/share/yonu). Empty on failure;
// not created here.
std::wstring appdata_dir_w();
std::string appdata_dir();

// The folder of the running executable, without a trailing separator; empty on failure.
std::wstring exe_dir_w();
std::string exe_dir();

// exe_dir() + "/ffmpeg" when something of that name exists there; else empty.
std::string ffmpeg_path();

// Reads the whole file as bytes into `out`. False, with `out` untouched, when
// the file cannot be opened (folders included) or a read fails part way.
bool read_file(std::string const& path, std::string& out);

// Replaces the file's content with the bytes through a new temporary beside
// it (a fresh unique name, never opened through a link; written, flushed to
// disk, renamed over the target). When the rename fails the bytes are written
// to the target directly, which refuses a link in its place.
// True when the content reached the target. A file created inside the
// product folder gets mode 0600; an existing target keeps its mode.
bool write_file_atomic(std::string const& path, std::string const& bytes);

}  // namespace yonu
