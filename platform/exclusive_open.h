#pragma once
// "This executable is in use": Windows refuses to open a running program's
// file exclusively, and the updater relies on that to know the desktop
// program and the recorder engine are really gone. Linux has no such lock,
// so our programs follow one convention instead:
//
//  - every running `yonu` and `yonu-recorder` process holds a shared
//    advisory lock (flock LOCK_SH) on its own executable file for as long as
//    it runs (mark_own_executable_in_use() at start-up; the descriptor is
//    close-on-exec, so children such as the updater do not inherit it);
//  - the updater asks try_open_exclusive() on those files: it opens the file
//    for reading and writing and takes the lock exclusively without waiting.
//
// Opening for writing also fails while the kernel runs the file (ETXTBSY),
// which covers a program that does not follow the convention. A file this
// user may not write (read-only, another owner's, a read-only volume) is
// locked through a descriptor opened for reading instead: not being allowed
// to write is not being in use, and the updater asks about it apart.
#include <string>

namespace yonu::platform {

enum class ExclusiveOpen {
    Opened,   // nobody holds the file: it could be opened exclusively
    Missing,  // nothing at the path, or it is not a regular file
    InUse,    // it exists but could not be opened or locked exclusively
};

ExclusiveOpen try_open_exclusive(std::string const& path);

// Holds a shared lock on a file until destroyed (or released).
class InUseMark {
public:
    InUseMark() = default;
    explicit InUseMark(std::string const& path);
    ~InUseMark();
    InUseMark(InUseMark&& other) noexcept;
    InUseMark& operator=(InUseMark&& other) noexcept;
    InUseMark(InUseMark const&) = delete;
    InUseMark& operator=(InUseMark const&) = delete;

    bool held() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

// Marks this process's executable (/proc/self/exe) in use for the rest of the
// process's life. Idempotent; false when the file could not be opened or locked.
bool mark_own_executable_in_use();

}  // namespace yonu::platform
