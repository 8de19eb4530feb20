#pragma once
// HTTP(S) transport: one blocking request per call on the caller's thread
// (libcurl underneath, one easy handle per request). The desktop HTTP and
// event-stream clients and the updater sit on it.
//
// Certificate checks can be skipped only for loopback hosts (127.0.0.1, ::1,
// localhost); for any other host the request silently keeps its checks on and
// the result says so (cert_skip_refused). A CA file adds a trust anchor (tests
// trust their own CA this way); a process-wide default comes from
// set_default_ca_file() or the environment variable YONU_CA_FILE. The trust
// store of each set of anchors is built once and shared by the connections;
// an anchor file that changes is read again.
//
// Nothing here logs and nothing throws for network failures.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yonu::platform {

// Milliseconds. The connect limit also covers name resolution (the larger of
// the two applies). send/receive are no-progress limits: the request fails
// when no byte moved in that direction for that long. total_ms bounds the
// whole request from its start, so that a peer moving a byte now and then
// cannot hold it without end. 0 = no limit.
struct HttpTimeouts {
    int resolve_ms = 5000;
    int connect_ms = 5000;
    int send_ms = 10000;
    int receive_ms = 10000;
    int total_ms = 0;
};

// Far above any real reply of the League client, the game or the service.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{64} << 20;

// Stops a running request from another thread. Owned by the caller, must
// outlive the request it is attached to. abort() is sticky until reset().
class HttpAbort {
public:
    HttpAbort() = default;
    HttpAbort(HttpAbort const&) = delete;
    HttpAbort& operator=(HttpAbort const&) = delete;

    // Makes a request blocked in connect, send or receive return at once.
    void abort();
    bool aborted() const { return flag_.load(); }
    void reset() { flag_.store(false); }

    // Used by the transport while a request runs (wakes its wait).
    void attach(void* waker);
    void detach();

private:
    std::atomic<bool> flag_{false};
    std::mutex mutex_;
    void* waker_ = nullptr;
};

enum class HttpErrorKind {
    none,
    bad_url,  // the URL could not be parsed (scheme other than http/https, no host...)
    resolve,  // host name not found
    connect,  // connection refused / unreachable / connect time-out
    tls,      // handshake or certificate failure
    send,     // failure or time-out while sending the request or its body
    receive,  // failure or time-out while waiting for / reading the response
    aborted,  // HttpAbort, a callback, or should_stop asked to stop
    other,
};

struct HttpResult {
    int status = 0;                                            // 0 when no response arrived
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response, as received
    std::string body;                                          // unless on_body took it
    bool response_received = false;                            // a status line and headers arrived
    HttpErrorKind error = HttpErrorKind::none;
    std::string error_text;          // libcurl's description, empty on success
    unsigned long system_error = 0;  // Windows-HTTP-style code for the failure (12002 time-out,
                                     // 12007 name not resolved, 12029 cannot connect, 12030
                                     // connection aborted, 12175 secure failure, 12017 cancelled)
    bool aborted = false;            // stopped by HttpAbort or by a callback
    bool timed_out = false;
    bool cert_skip_refused = false;  // skip_cert_checks was asked for a non-loopback host
    bool body_too_large = false;     // the body passed max_body_bytes (error receive, body dropped)
    std::uint64_t bytes_sent = 0;    // request body bytes handed to the connection
    // The header's value (first match, name compared without regard to case).
    std::string header(std::string_view name) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order. A header with an empty value is sent as "Name:".
    std::vector<std::pair<std::string, std::string>> headers;
    std::string user_agent;

    // Request body: either a whole body in memory...
    std::string body;
    bool send_body = false;  // send `body` even when empty (POST/PUT with length 0)
    // ...or streamed: read_body fills buf with up to cap bytes and returns the count;
    // 0 ends the body; a negative value stops the request (aborted). body_size is
    // announced as Content-Length (must be >= 0 for a streamed body).
    std::function<long long(char* buf, std::size_t cap)> read_body;
    long long body_size = -1;

    // Streamed response: each piece of the body as it arrives (not kept in
    // HttpResult::body). Return false to stop the request (aborted).
    std::function<bool(char const* data, std::size_t n)> on_body;
    // Called once when the final response's status and headers are in, before
    // the body. Return false to stop without reading the body (aborted).
    std::function<bool(int status, HttpResult const& head)> on_response;
    // Transfer progress (request body sent / announced, response body
    // received / announced by Content-Length, 0 when unknown), called as bytes
    // move and about once a second otherwise. Return false to stop (aborted).
    std::function<bool(std::uint64_t sent, std::uint64_t send_total, std::uint64_t received,
                       std::uint64_t receive_total)>
        on_progress;
    // Polled while the request runs (about every 50 ms and around every
    // transfer step); true stops the request (aborted).
    std::function<bool()> should_stop;

    HttpTimeouts timeouts;
    HttpAbort* abort = nullptr;  // optional, see HttpAbort

    bool skip_cert_checks = false;  // honoured only for loopback hosts
    std::string ca_file;            // extra trust anchor (PEM); empty = process default
    // Follow redirects (at most 10; from https only to https; not while
    // certificate checks are skipped). libcurl drops the Authorization header
    // when a redirect leads to another host.
    bool follow_redirects = false;
    int max_redirects = 10;  // when following: more fail the request
    // Fixed name-to-address entries "host:port:address" (as curl's --resolve).
    std::vector<std::string> resolve;
    // Largest response body kept in HttpResult::body; a longer one stops the
    // request (body_too_large) so that no peer can fill our memory. 0 = no
    // limit. A streamed body (on_body) is the callback's to bound.
    std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
    // Size of the transport's upload buffer (bytes asked of read_body at most).
    std::size_t upload_buffer_size = std::size_t{512} * 1024;
};

// Runs the request to its end. Network and TLS failures come back in the
// result; an exception thrown by one of the request's callbacks ends the
// transfer and is rethrown here.
HttpResult http_perform(HttpRequest const& request);

// True for 127.0.0.1, ::1 (with or without brackets) and localhost (any case).
bool is_loopback_host(std::string_view host);

// Scheme, host (without brackets) and port of an http/https URL; false when
// it cannot be split. Port is the URL's or the scheme's default.
struct UrlParts {
    bool https = false;
    std::string host;
    int port = 0;
    std::string path;  // path and query, "/" when empty
};
bool split_url(std::string_view url, UrlParts& out);

// Process-wide extra CA file used when a request names none. The
// environment variable YONU_CA_FILE sets it at first use.
void set_default_ca_file(std::string path);
std::string default_ca_file();

}  // namespace yonu::platform
