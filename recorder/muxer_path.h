#pragma once
// Output paths for libobs' file muxer. On Linux libobs starts its muxer
// helper through a shell, with the output path inside double quotes, so a
// "$", "`", "\" or "\"" in the path would run commands and the recording
// would land elsewhere. A path holding one of them is replaced by a stand-in
// that holds none: a private folder with a link to the real folder, and,
// when the file name itself is unsafe, a plain temporary name that
// finish() moves to the real name (same folder, same file system).

#include <optional>
#include <string>

namespace yonu::rec {

// True when the text can stand inside double quotes on a shell line as is.
bool safe_in_double_quotes(const std::string& text);

class MuxerPath {
public:
    // The stand-in for `path` (the path itself when it is safe); nullopt with
    // `error` set when no stand-in could be made.
    static std::optional<MuxerPath> prepare(const std::string& path, std::string& error);

    MuxerPath(MuxerPath&& other) noexcept;
    MuxerPath& operator=(MuxerPath&& other) noexcept;
    MuxerPath(const MuxerPath&) = delete;
    MuxerPath& operator=(const MuxerPath&) = delete;
    ~MuxerPath();

    // What the muxer is given.
    const std::string& muxer_path() const { return muxer_path_; }
    // Once the muxer has closed the file: moves it to its real name and
    // removes the stand-in. Idempotent.
    void finish();

private:
    MuxerPath() = default;
    std::string muxer_path_;
    std::string link_dir_;    // private folder holding the link; empty when none
    std::string temp_file_;   // real path of a temporary file name; empty when none
    std::string final_file_;  // where temp_file_ goes
};

}  // namespace yonu::rec
