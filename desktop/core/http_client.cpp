// The desktop program's HTTP client over the platform transport.
//
// Threads: none of its own; every request runs on its caller's thread and
// blocks it. The mutex guards only the settings and is held just long
// enough to copy them.
#include "desktop/core/http_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "desktop/util/strings.h"
#include "platform/http.h"

namespace yonu {
namespace {

constexpr char kUserAgent[] = "YonuDesktop/1.0";

platform::HttpTimeouts to_platform(HttpClient::Timeouts t) {
    platform::HttpTimeouts p;
    p.resolve_ms = t.resolve_ms;
    p.connect_ms = t.connect_ms;
    p.send_ms = t.send_ms;
    p.receive_ms = t.receive_ms;
    p.total_ms = t.total_ms;
    return p;
}

// Caller headers that carry nothing secret or that the transport itself
// keeps from another host (Authorization, Cookie). Any other caller header
// (the agent's credential "X-Yonu-Agente", say) would be sent again to
// wherever a redirect points, so a request with one follows no redirect:
// the 3xx comes back as the answer.
bool survives_redirect(std::string const& name) {
    static char const* const kPlain[] = {"Content-Type",  "Accept", "Accept-Language", "Authorization", "Cookie",
                                         "Last-Event-ID", "Range",  "If-None-Match",   "Cache-Control"};
    for (char const* plain : kPlain)
        if (iequals_ascii(name, plain)) return true;
    return false;
}

// The request line-up common to every operation: caller headers in map
// order, then Content-Type (unless the caller named one), then the
// Authorization lines.
platform::HttpRequest make_request(std::string const& method, std::string const& url,
                                   HttpClient::Headers const& headers, std::string const& content_type,
                                   HttpClient::AuthSnapshot const& auth, HttpClient::Timeouts timeouts,
                                   std::string const& ca_file) {
    platform::HttpRequest req;
    req.method = method;
    req.url = url;
    req.user_agent = kUserAgent;
    req.timeouts = to_platform(timeouts);
    req.ca_file = ca_file;
    req.skip_cert_checks = auth.skip_ssl_verify;
    req.follow_redirects = true;  // as the system HTTP stack does by default
    bool caller_content_type = false;
    for (auto const& [name, value] : headers) {
        if (iequals_ascii(name, "Content-Type")) caller_content_type = true;
        if (!survives_redirect(name)) req.follow_redirects = false;
        req.headers.emplace_back(name, value);
    }
    if (!content_type.empty() && !caller_content_type) req.headers.emplace_back("Content-Type", content_type);
    if (!auth.auth_token.empty()) req.headers.emplace_back("Authorization", "Bearer " + auth.auth_token);
    if (!auth.basic_auth.empty()) req.headers.emplace_back("Authorization", auth.basic_auth);
    return req;
}

// Failure texts as the callers log them. A failure before any response is a
// send failure unless the request went out and the wait for the answer
// failed; a failure part way through the body is reported too, so a cut-off
// download never passes for a complete one.
void fill_response(platform::HttpResult const& r, HttpResponse& out) {
    out.status = r.status;
    out.body = r.body;
    if (r.error == platform::HttpErrorKind::none) {
        out.ok = r.status >= 200 && r.status <= 299;
        return;
    }
    out.ok = false;
    out.cause = r.error_text;
    auto const code = std::to_string(r.system_error);
    if (r.body_too_large) {
        out.error = r.error_text;  // names the limit
    } else if (r.error == platform::HttpErrorKind::bad_url) {
        out.error = "WinHttpOpenRequest falhou";
    } else if (r.response_received) {
        out.error = "WinHttpQueryDataAvailable falhou, erro: " + code;
    } else if (r.error == platform::HttpErrorKind::receive) {
        out.error = "WinHttpReceiveResponse falhou, erro: " + code;
    } else {
        out.error = "WinHttpSendRequest falhou, erro: " + code;
    }
}

// Same URL rule for every operation: http or https with a host.
bool url_ok(std::string const& url) {
    platform::UrlParts parts;
    return platform::split_url(url, parts);
}

}  // namespace

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

void HttpClient::set_skip_ssl_verify(bool skip) {
    std::lock_guard lock(mutex_);
    skip_ssl_verify_ = skip;
}

void HttpClient::set_auth_token(std::string const& token) {
    std::lock_guard lock(mutex_);
    auth_token_ = token;
}

void HttpClient::set_basic_auth(std::string const& user, std::string const& password) {
    std::string value = "Basic " + base64_encode(user + ":" + password);
    std::lock_guard lock(mutex_);
    basic_auth_ = std::move(value);
}

HttpClient::AuthSnapshot HttpClient::snapshot() const {
    std::lock_guard lock(mutex_);
    return AuthSnapshot{skip_ssl_verify_, auth_token_, basic_auth_};
}

void HttpClient::set_timeouts(Timeouts ordinary, Timeouts upload) {
    std::lock_guard lock(mutex_);
    ordinary_ = ordinary;
    upload_ = upload;
}

void HttpClient::set_ca_file(std::string const& path) {
    std::lock_guard lock(mutex_);
    ca_file_ = path;
}

void HttpClient::set_max_body_bytes(std::uint64_t limit) {
    std::lock_guard lock(mutex_);
    max_body_bytes_ = limit;
}

void HttpClient::set_stop_check(std::function<bool()> stop) {
    std::lock_guard lock(mutex_);
    stop_check_ = std::move(stop);
}

std::string HttpClient::base64_encode(std::string const& input) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((input.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(input[k]); };
    for (; i + 3 <= input.size(); i += 3) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    std::size_t const rest = input.size() - i;
    if (rest == 1) {
        unsigned v = byte(i) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

struct HttpClient::Settings {
    AuthSnapshot auth;
    Timeouts ordinary;
    Timeouts upload;
    std::string ca_file;
    std::uint64_t max_body_bytes;
    std::function<bool()> stop_check;
};

namespace {
// The stop check of the scope this thread is in (ThreadStopScope).
thread_local std::function<bool()> t_thread_stop;
}  // namespace

HttpClient::ThreadStopScope::ThreadStopScope(std::function<bool()> stop)
    : previous_(std::exchange(t_thread_stop, std::move(stop))) {}

HttpClient::ThreadStopScope::~ThreadStopScope() { t_thread_stop = std::move(previous_); }

HttpClient::Settings HttpClient::settings() const {
    Settings s;
    {
        std::lock_guard lock(mutex_);
        s = Settings{AuthSnapshot{skip_ssl_verify_, auth_token_, basic_auth_},
                     ordinary_,
                     upload_,
                     ca_file_,
                     max_body_bytes_,
                     stop_check_};
    }
    if (t_thread_stop) {
        if (s.stop_check)
            s.stop_check = [own = std::move(s.stop_check), thread = t_thread_stop] { return own() || thread(); };
        else
            s.stop_check = t_thread_stop;
    }
    return s;
}

namespace {

HttpResponse do_request(std::string const& method, std::string const& url, std::string const* body,
                        HttpClient::Headers const& headers, std::string const& content_type,
                        HttpClient::Settings const& s) {
    HttpResponse out;
    if (!url_ok(url)) {
        out.error = "Falha ao parsear URL: " + url;
        return out;
    }
    auto req = make_request(method, url, headers, content_type, s.auth, s.ordinary, s.ca_file);
    req.max_body_bytes = s.max_body_bytes;
    req.should_stop = s.stop_check;
    if (body) {
        req.body = *body;
        req.send_body = true;
    }
    fill_response(platform::http_perform(req), out);
    return out;
}

}  // namespace

HttpResponse HttpClient::get(std::string const& url, Headers const& headers) const {
    auto const s = settings();
    return do_request("GET", url, nullptr, headers, "", s);
}

HttpResponse HttpClient::post(std::string const& url, std::string const& body, Headers const& headers) const {
    auto const s = settings();
    return do_request("POST", url, &body, headers, "application/json", s);
}

HttpResponse HttpClient::put(std::string const& url, std::string const& body, Headers const& headers) const {
    auto const s = settings();
    return do_request("PUT", url, &body, headers, "application/json", s);
}

HttpResponse HttpClient::patch(std::string const& url, std::string const& body, Headers const& headers) const {
    auto const s = settings();
    return do_request("PATCH", url, &body, headers, "application/json", s);
}

HttpResponse HttpClient::del(std::string const& url, Headers const& headers) const {
    auto const s = settings();
    return do_request("DELETE", url, nullptr, headers, "", s);
}

HttpResponse HttpClient::put_file(std::string const& url, std::string const& file_path, std::string const& content_type,
                                  std::function<void(unsigned long long, unsigned long long)> progress,
                                  std::function<bool()> cancel, Headers const& headers) const {
    HttpResponse out;
    int const fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.error = "nao abriu o arquivo, erro: " + std::to_string(errno);
        return out;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || S_ISDIR(st.st_mode)) {
        out.error = "GetFileSizeEx falhou";
        return out;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto const size = static_cast<unsigned long long>(st.st_size);

    auto const s = settings();
    if (!url_ok(url)) {
        out.error = "Falha ao parsear URL: " + url;
        return out;
    }
    auto req = make_request("PUT", url, headers, content_type, s.auth, s.upload, s.ca_file);
    req.max_body_bytes = s.max_body_bytes;
    req.timeouts.total_ms = upload_deadline_ms(s.upload, size);

    // One chunk of the file at a time; the transport pulls it in pieces.
    std::vector<char> chunk(kUploadChunk);
    std::size_t chunk_len = 0, chunk_pos = 0;
    unsigned long long sent = 0;
    bool started = false, was_cancelled = false;
    int read_errno = -1;

    auto start = [&] {
        if (started) return;
        started = true;
        if (progress) progress(0, size);
    };

    req.body_size = static_cast<long long>(size);
    req.read_body = [&](char* buf, std::size_t cap) -> long long {
        start();
        if (chunk_pos == chunk_len) {
            if (sent >= size) return 0;
            if (cancel && cancel()) {
                was_cancelled = true;
                return -1;
            }
            auto const want = static_cast<std::size_t>(std::min<unsigned long long>(size - sent, kUploadChunk));
            std::size_t got = 0;
            while (got < want) {
                ssize_t n = ::read(fd, chunk.data() + got, want - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    read_errno = n < 0 ? errno : 0;
                    return -1;
                }
                got += static_cast<std::size_t>(n);
            }
            chunk_len = got;
            chunk_pos = 0;
        }
        std::size_t const n = std::min(cap, chunk_len - chunk_pos);
        std::memcpy(buf, chunk.data() + chunk_pos, n);
        chunk_pos += n;
        if (chunk_pos == chunk_len) {
            sent += chunk_len;
            if (progress) progress(sent, size);
        }
        return static_cast<long long>(n);
    };
    // Polled by the transport in every phase, so that a peer that stopped
    // reading cannot keep a cancel or a stop waiting for the next chunk.
    req.should_stop = [&] {
        if (cancel && cancel()) {
            was_cancelled = true;
            return true;
        }
        return s.stop_check && s.stop_check();
    };
    // An empty file sends no body; the start is marked when the answer arrives.
    req.on_response = [&](int, platform::HttpResult const&) {
        start();
        return true;
    };

    auto const r = platform::http_perform(req);
    if (was_cancelled) {
        out.cancelled = true;
        out.error = "cancelled";
        return out;
    }
    if (read_errno >= 0) {
        out.error = "ReadFile falhou, erro: " + std::to_string(read_errno);
        return out;
    }
    if (r.error != platform::HttpErrorKind::none && !r.response_received && started &&
        r.error != platform::HttpErrorKind::receive) {
        out.error = "WinHttpWriteData falhou, erro: " + std::to_string(r.system_error);
        return out;
    }
    fill_response(r, out);
    return out;
}

int HttpClient::upload_deadline_ms(Timeouts const& base, unsigned long long bytes) {
    if (base.total_ms <= 0) return 0;
    unsigned long long const extra = bytes / kUploadFloorBytesPerSecond * 1000ULL;
    unsigned long long const total = static_cast<unsigned long long>(base.total_ms) + extra;
    return static_cast<int>(std::min<unsigned long long>(total, std::numeric_limits<int>::max()));
}

HttpResponse HttpClient::post_multipart(std::string const& url, std::vector<MultipartField> const& fields,
                                        Headers const& headers) const {
    static constexpr char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int> pick(0, 61);
    std::string boundary = "----YonuBoundary";
    for (int i = 0; i < 16; ++i) boundary.push_back(kChars[pick(gen)]);

    std::string body;
    for (auto const& f : fields) {
        body += "--" + boundary + "\r\n";
        if (!f.filename.empty()) {
            body += "Content-Disposition: form-data; name=\"" + f.name + "\"; filename=\"" + f.filename + "\"\r\n";
            body += "Content-Type: " + f.content_type + "\r\n";
            body += "\r\n";
            body.append(reinterpret_cast<char const*>(f.data.data()), f.data.size());
            body += "\r\n";
        } else {
            body += "Content-Disposition: form-data; name=\"" + f.name + "\"\r\n";
            body += "\r\n";
            body += f.value + "\r\n";
        }
    }
    body += "--" + boundary + "--\r\n";

    auto const s = settings();
    return do_request("POST", url, &body, headers, "multipart/form-data; boundary=" + boundary, s);
}

}  // namespace yonu
