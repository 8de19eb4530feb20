#pragma once
// A full disk, stood in for by a limit on the size of the files written, and
// the error reports a recorder hands out meanwhile.
#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/recording/recorder.h"

namespace yonu::test {

// The errors a recorder hands out, each "type ended: message" (or "type:
// message" for one that ended no recording).
struct HeardErrors {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> errors;

    void listen_to(Recorder& recorder) {
        recorder.set_error_callback([this](std::string const& type, std::string const& message, bool ended) {
            std::lock_guard<std::mutex> lock(m);
            errors.push_back(type + (ended ? " ended: " : ": ") + message);
            cv.notify_all();
        });
    }
};

// Runs `start`, which starts the processes that write the file: they keep
// the limit, so that their writes past `limit` bytes fail as on a full disk
// (instead of ending them); this process is back to its own limits after.
template <class Start>
bool with_file_size_limit(rlim_t limit, Start start) {
    struct rlimit before {};
    if (::getrlimit(RLIMIT_FSIZE, &before) != 0) return false;
    auto const old_signal = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = limit;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
        ::signal(SIGXFSZ, old_signal);
        return false;
    }
    bool const started = start();
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_signal);
    return started;
}

}  // namespace yonu::test
