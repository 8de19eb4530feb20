#pragma once
// How the web process's media player reaches a recording by the program's
// own scheme. The engine's player (GStreamer) takes media from web
// addresses only; for our scheme it asks the browser process instead, which
// judges the address exactly as it judges the scheme's requests (the same
// handlers, the same mark of trusted frames) and, when the answer is a whole
// file, hands over that file opened for reading. The player then reads it
// where it needs, seeking included, without a copy.
//
// One request and one answer per connection, each a single record of a
// local SOCK_SEQPACKET socket in a folder only the user can enter:
//   request  "<page id>[ <page id>...]\n<address>"
//   answer   "ok <size>" with the file's descriptor, or "error <reason>"
#include <cstdint>
#include <string>
#include <vector>

namespace yonu::platform::web::media {

struct Request {
    std::uint64_t page_id = 0;
    // The other pages of the web process: the player does not say which
    // page it plays for, so each of them is judged as the first.
    std::vector<std::uint64_t> more_pages;
    std::string uri;
};

// The most pages one request names.
inline constexpr std::size_t kMaxPages = 64;

struct Answer {
    bool ok = false;
    std::int64_t size = 0;
    std::string error;
    int fd = -1;  // the receiver's to close
};

// The largest record either side reads.
inline constexpr std::size_t kMaxRecord = 16384;

// The listening socket at `path` (SOCK_SEQPACKET, close-on-exec), or -1.
int listen_at(const std::string& path);
// A connection to `path`, or -1.
int connect_to(const std::string& path);
// Whether the process at the other end runs as this process's user.
bool peer_is_same_user(int sock);

bool send_request(int sock, const Request& request);
// Waits up to timeout_ms for the record; false when none came, or a bad one.
bool receive_request(int sock, Request& request, int timeout_ms);
// Sends the answer; an ok answer carries answer.fd (which stays the caller's).
bool send_answer(int sock, const Answer& answer);
bool receive_answer(int sock, Answer& answer, int timeout_ms);

}  // namespace yonu::platform::web::media
