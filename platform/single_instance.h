#pragma once
// One running instance per user and data folder: an advisory lock on a file
// in the data folder, held for the life of the process, plus a local socket
// (abstract namespace, named from the user id and the folder) on which the
// holder hears a second instance.
//
// A second instance asks the holder to bring its window forward
// ("activate"). An elevated instance (root) started by the holder's own
// administrator restart asks it to hand over ("handover"): the holder
// answers "closing" and quits, and the knocker retries the lock.
//
// The holder accepts a peer only when it runs as the same user or as root
// (SO_PEERCRED), and only those two words; "handover" only while the holder
// expects one. Descriptors are close-on-exec, so children never hold them.
//
// poll() runs on the holder's UI thread (the holder's loop iterates it; its
// descriptor can be watched). No logging, no exceptions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace yonu::platform {

enum class InstanceRequest { Activate, Handover };

class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;

    // Takes the lock for `data_dir` as user `uid` (the socket's name uses
    // it). Null when another process holds it (or the lock file cannot be
    // made: then `error` says why).
    static std::unique_ptr<SingleInstance> acquire(std::string const& data_dir, std::uint32_t uid,
                                                   std::string* error = nullptr);

    // What the holder does with a request; the answer to a handover is sent
    // when the handler returns true.
    std::function<bool(InstanceRequest)> on_request;
    // Accepts "handover" from root until this time passes.
    void expect_handover(std::chrono::steady_clock::time_point until) { handover_until_ = until; }

    // Serves the connections waiting on the socket; returns how many requests
    // were handled.
    int poll();
    int socket_fd() const { return listen_fd_; }

private:
    SingleInstance() = default;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::chrono::steady_clock::time_point handover_until_{};
};

// The socket name for `data_dir` and `uid` (without the leading NUL).
std::string instance_socket_name(std::string const& data_dir, std::uint32_t uid);

// A second instance: sends the word and waits (up to `timeout`) for one
// line of answer; the answer, empty when nobody answered.
std::string knock_instance(std::string const& data_dir, std::uint32_t uid, std::string const& word,
                           std::chrono::milliseconds timeout);

}  // namespace yonu::platform
