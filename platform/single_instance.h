#pragma once
// One running instance per user and data folder: an advisory lock on a file
// in the data folder, held for the life of the process, plus a local socket
// file beside it ("instance.sock") on which the holder hears a second
// instance. The folder is the user's own, so no other user can take the
// socket's place; a name in the abstract namespace anyone could.
//
// A second instance asks the holder to bring its window forward
// ("activate"). The instance started by the holder's own administrator
// restart (which is the same user again once it has dropped its rights)
// asks it to hand over ("handover"): the holder answers "closing" and quits,
// and the knocker retries the lock.
//
// The holder accepts a peer only when it runs as the same user or as root
// (SO_PEERCRED), and only those two words; "handover" only while the holder
// expects one (the restart it started). A knocker says its word only to a holder that runs as the
// user or as root. Descriptors are close-on-exec, so children never hold them.
//
// poll() runs on the holder's UI thread (the holder's loop iterates it; its
// descriptor can be watched) and never waits: a peer's word is gathered as
// it arrives, over as many passes as it takes, and a peer that has not said
// it within a short time, or one too many waiting, is hung up on; a pass
// takes at most a few new peers, the rest wait for the next. No logging, no
// exceptions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace yonu::platform {

enum class InstanceRequest { Activate, Handover };

class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;

    // Takes the lock for `data_dir` for user `uid` (an elevated instance
    // gives the socket file to that user). Null when another process holds it (or
    // the lock file cannot be made: then `error` says why).
    static std::unique_ptr<SingleInstance> acquire(std::string const& data_dir, std::uint32_t uid,
                                                   std::string* error = nullptr);

    // What the holder does with a request; the answer to a handover is sent
    // when the handler returns true.
    std::function<bool(InstanceRequest)> on_request;
    // Accepts "handover" until this time passes.
    void expect_handover(std::chrono::steady_clock::time_point until) { handover_until_ = until; }

    // Serves the connections waiting on the socket and the words that
    // arrived from those already taken; returns how many requests were
    // handled. Never blocks.
    int poll();
    // Readable when poll() has work: a new peer, or data (or a hang-up) from one.
    int socket_fd() const { return watch_fd_ >= 0 ? watch_fd_ : listen_fd_; }

private:
    struct Peer {
        int fd = -1;
        std::uint32_t uid = 0;
        std::string line;
        std::chrono::steady_clock::time_point deadline;
    };
    SingleInstance() = default;
    // The word is complete, or the peer is done with: handles it and says so.
    bool serve(Peer& peer, int& handled);
    void drop(std::size_t index);
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int watch_fd_ = -1;        // epoll set of the socket and the peers
    std::string socket_path_;  // removed on release, while the lock is still held
    std::vector<Peer> peers_;
    std::chrono::steady_clock::time_point handover_until_{};
};

// The socket file of the instance of `data_dir`.
std::string instance_socket_path(std::string const& data_dir);

// A second instance of user `uid`: sends the word and waits (up to
// `timeout`) for one line of answer; the answer, empty when nobody answered
// or the holder runs as neither that user nor root.
std::string knock_instance(std::string const& data_dir, std::uint32_t uid, std::string const& word,
                           std::chrono::milliseconds timeout);

}  // namespace yonu::platform
