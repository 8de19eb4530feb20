#pragma once
// The desktop program's HTTP client. Each request blocks its caller's thread
// and is self-contained (fresh connection, no reuse). The client keeps only
// three settings under its lock; each request copies them first, so a token
// changed while a request runs takes effect from the next one. Any number of
// threads may use one client at once.
//
// Never logs (the Authorization header and the token stay out of every log
// and every error text) and never throws for network or file failures: they
// come back in HttpResponse.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace yonu {

struct HttpResponse {
    int status = 0;          // 0 when no response was received
    std::string body;        // whatever the server sent, any status
    bool ok = false;         // a response arrived and status is 2xx
    std::string error;       // transport / file failure, empty when a response arrived
    std::string cause;       // the transport's own words for that failure (libcurl's), for people to read
    bool cancelled = false;  // put_file stopped at its cancel check
};

// One field of post_multipart: a file part when filename is not empty.
struct MultipartField {
    std::string name;
    std::string value;
    std::string filename;
    std::string content_type;
    std::vector<std::uint8_t> data;
};

class HttpClient {
public:
    using Headers = std::map<std::string, std::string>;

    struct AuthSnapshot {
        bool skip_ssl_verify = false;
        std::string auth_token;
        std::string basic_auth;
    };

    // Milliseconds: resolve, connect, send, receive (send/receive are
    // no-progress limits) and the whole request (0 = none). A file upload's
    // whole-request limit grows with the file: total_ms plus one second for
    // every kUploadFloorBytesPerSecond bytes.
    struct Timeouts {
        int resolve_ms;
        int connect_ms;
        int send_ms;
        int receive_ms;
        int total_ms = 0;
    };
    static constexpr Timeouts kRequestTimeouts{5000, 5000, 10000, 10000, 0};
    static constexpr Timeouts kUploadTimeouts{5000, 5000, 60000, 60000, 120000};
    static constexpr std::uint64_t kUploadFloorBytesPerSecond = std::uint64_t{32} * 1024;
    static constexpr std::size_t kUploadChunk = std::size_t{2} * 1024 * 1024;
    static constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{64} << 20;

    HttpClient();
    ~HttpClient();
    HttpClient(HttpClient const&) = delete;
    HttpClient& operator=(HttpClient const&) = delete;

    // Certificate checks off for https; honoured only for loopback hosts
    // (127.0.0.1, ::1, localhost), every other host keeps its checks.
    void set_skip_ssl_verify(bool skip);
    // Non-empty: every request carries "Authorization: Bearer <token>".
    void set_auth_token(std::string const& token);
    // "Authorization: Basic base64(user:password)" on every request; cannot be cleared.
    void set_basic_auth(std::string const& user, std::string const& password);
    AuthSnapshot snapshot() const;

    // Timing record (tests shorten it); defaults are the figures above.
    void set_timeouts(Timeouts ordinary, Timeouts upload);
    // Extra trusted CA file (PEM) for https; empty = the process default.
    void set_ca_file(std::string const& path);
    // Largest reply body a request keeps (default kMaxBodyBytes); a longer
    // one fails the request with an error naming the limit. 0 = no limit.
    void set_max_body_bytes(std::uint64_t limit);
    // Polled while a request runs (about every 50 ms); true ends it at once
    // as failed, so that an owner stopping its thread need not wait out a
    // peer that stopped answering.
    void set_stop_check(std::function<bool()> stop);

    // While one lives, every request its thread makes, through any client
    // (the League client link's, a service's), also ends at once as failed
    // when `stop` says true: the owner of a thread can end it without
    // knowing the clients it calls through. Scopes nest; the innermost holds.
    class ThreadStopScope {
    public:
        explicit ThreadStopScope(std::function<bool()> stop);
        ~ThreadStopScope();
        ThreadStopScope(ThreadStopScope const&) = delete;
        ThreadStopScope& operator=(ThreadStopScope const&) = delete;

    private:
        std::function<bool()> previous_;
    };

    static std::string base64_encode(std::string const& input);

    HttpResponse get(std::string const& url, Headers const& headers = {}) const;
    HttpResponse post(std::string const& url, std::string const& body, Headers const& headers = {}) const;
    HttpResponse put(std::string const& url, std::string const& body, Headers const& headers = {}) const;
    HttpResponse patch(std::string const& url, std::string const& body, Headers const& headers = {}) const;
    HttpResponse del(std::string const& url, Headers const& headers = {}) const;

    // Streams the file as a PUT body in 2 MiB chunks: progress(0, size) once
    // after sending the request, then progress(sent, size) after each chunk.
    // cancel is asked while the request runs (about every 50 ms, in every
    // phase: connecting, a send the peer stopped reading, the wait for the
    // answer); true ends it as cancelled (error "cancelled", status 0, no
    // response read). The client's stop check and a ThreadStopScope end it
    // as failed. At most one chunk of the file in memory. The deadline is
    // upload_deadline_ms of the upload timeouts and the file's size.
    HttpResponse put_file(std::string const& url, std::string const& file_path, std::string const& content_type,
                          std::function<void(unsigned long long, unsigned long long)> progress,
                          std::function<bool()> cancel, Headers const& headers = {}) const;
    // Whole-request limit for sending `bytes`: base.total_ms plus a second per
    // kUploadFloorBytesPerSecond bytes; 0 when base.total_ms is 0.
    static int upload_deadline_ms(Timeouts const& base, unsigned long long bytes);

    HttpResponse post_multipart(std::string const& url, std::vector<MultipartField> const& fields,
                                Headers const& headers = {}) const;

    // Everything a request copies from the client before it runs.
    struct Settings;

private:
    Settings settings() const;

    mutable std::mutex mutex_;
    bool skip_ssl_verify_ = false;
    std::string auth_token_;
    std::string basic_auth_;
    Timeouts ordinary_ = kRequestTimeouts;
    Timeouts upload_ = kUploadTimeouts;
    std::string ca_file_;
    std::uint64_t max_body_bytes_ = kMaxBodyBytes;
    std::function<bool()> stop_check_;
};

}  // namespace yonu
