#include "platform/exclusive_open.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>

#include "platform/files.h"

namespace yonu::platform {

ExclusiveOpen try_open_exclusive(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ExclusiveOpen::Missing;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        // A file this user may not write says nothing about who runs it: the
        // lock tells that just as well on a descriptor opened for reading.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) return errno == ENOENT ? ExclusiveOpen::Missing : ExclusiveOpen::InUse;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    ExclusiveOpen const result = rc == 0 ? ExclusiveOpen::Opened : ExclusiveOpen::InUse;
    if (rc == 0) ::flock(fd, LOCK_UN);
    ::close(fd);
    return result;
}

InUseMark::InUseMark(std::string const& path) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    int rc;
    do {
        rc = ::flock(fd, LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

InUseMark::~InUseMark() { release(); }

InUseMark::InUseMark(InUseMark&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InUseMark& InUseMark::operator=(InUseMark&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void InUseMark::release() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
    fd_ = -1;
}

bool mark_own_executable_in_use() {
    static std::mutex mutex;
    static InUseMark* mark = nullptr;  // kept for the life of the process
    std::lock_guard<std::mutex> lock(mutex);
    if (mark && mark->held()) return true;
    std::string const exe = executable_path();
    if (exe.empty()) return false;
    auto* m = new InUseMark(exe);
    if (!m->held()) {
        delete m;
        return false;
    }
    mark = m;
    return true;
}

}  // namespace yonu::platform
