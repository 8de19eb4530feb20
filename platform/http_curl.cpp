// libcurl implementation of platform/http.h.
//
// Each request gets its own easy handle, driven through a private multi
// handle on the caller's thread: the multi handle gives us a wait that
// another thread can interrupt (HttpAbort -> curl_multi_wakeup) and a place
// to enforce the no-progress send and receive limits that libcurl itself
// only offers in whole seconds.
#include "platform/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

namespace yonu::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Windows HTTP error numbers, kept so that failure texts read the same on
// every platform.
constexpr unsigned long kErrTimeout = 12002;
constexpr unsigned long kErrInvalidUrl = 12005;
constexpr unsigned long kErrNameNotResolved = 12007;
constexpr unsigned long kErrCancelled = 12017;
constexpr unsigned long kErrCannotConnect = 12029;
constexpr unsigned long kErrConnectionError = 12030;
constexpr unsigned long kErrInvalidServerResponse = 12152;
constexpr unsigned long kErrSecureFailure = 12175;

// Trust stores, built once per set of anchors and shared by every
// connection. Left to itself libcurl has OpenSSL parse the whole system
// bundle again for each connection (tens of milliseconds of CPU), and every
// request makes a connection of its own: a program that only polls a
// service every few seconds would spend most of its idle time there. An
// extra trust anchor joins the system's store rather than replacing it: the
// connection keeps trusting every public authority as well. A store is
// reference-counted and safe for lookups from several threads.
struct TrustSetup {
    std::string bundle;  // libcurl's own defaults
    std::string capath;
    std::string anchor;  // extra trust anchor (PEM), may be empty
};

// What tells a rewritten file from the one a store was built from.
std::string file_identity(std::string const& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return "-";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

struct CachedStore {
    std::string identity;
    X509_STORE* store = nullptr;
};
std::mutex g_trust_mutex;
std::map<std::string, CachedStore> g_trust_stores;

X509_STORE* build_trust_store(TrustSetup const& t) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    bool ok = true;
    if (!t.bundle.empty()) ok = X509_STORE_load_file(store, t.bundle.c_str()) == 1;
    if (ok && !t.capath.empty()) ok = X509_STORE_load_path(store, t.capath.c_str()) == 1;
    if (ok && !t.anchor.empty()) ok = X509_STORE_load_file(store, t.anchor.c_str()) == 1;
    if (!ok) {
        X509_STORE_free(store);
        return nullptr;
    }
    // As libcurl sets up its own store for a verified connection.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// The shared store for `t`, with a reference for the caller (the cache keeps
// its own); null when a file could not be read. A file changed since is read
// again.
X509_STORE* shared_trust_store(TrustSetup const& t) {
    std::string const key = t.bundle + '\n' + t.capath + '\n' + t.anchor;
    std::string const identity = file_identity(t.bundle) + " " + file_identity(t.anchor);
    std::lock_guard lock(g_trust_mutex);
    auto it = g_trust_stores.find(key);
    if (it != g_trust_stores.end() && it->second.identity == identity) {
        X509_STORE_up_ref(it->second.store);
        return it->second.store;
    }
    X509_STORE* store = build_trust_store(t);
    if (!store) return nullptr;
    if (it != g_trust_stores.end()) {
        X509_STORE_free(it->second.store);  // connections using it hold their own references
        it->second = {identity, store};
    } else {
        g_trust_stores.emplace(key, CachedStore{identity, store});
    }
    X509_STORE_up_ref(store);
    return store;
}

CURLcode use_shared_trust(CURL*, void* ssl_ctx, void* setup) {
    X509_STORE* store = shared_trust_store(*static_cast<TrustSetup const*>(setup));
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    X509_STORE_free(store);
    return CURLE_OK;
}

// libcurl is loaded by the first request rather than with the program: with
// the TLS, LDAP, SSH and RTMP libraries it brings, loading it cost the
// desktop program about 20 ms before its first window, and the first
// request comes later.
// clang-format off
#define YONU_CURL_FUNCTIONS(X)                                                       \
    X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo)        \
    X(easy_strerror) X(multi_init) X(multi_cleanup) X(multi_add_handle)               \
    X(multi_remove_handle) X(multi_perform) X(multi_poll) X(multi_wakeup)             \
    X(multi_info_read) X(slist_append) X(slist_free_all)
// clang-format on

struct Curl {
#define YONU_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    YONU_CURL_FUNCTIONS(YONU_CURL_MEMBER)
#undef YONU_CURL_MEMBER
    bool ok = false;
    std::string error;  // why it could not be used
};

Curl const& curl() {
    static Curl const api = [] {
        Curl c;
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            char const* why = dlerror();
            c.error = why ? why : "libcurl.so.4 could not be loaded";
            return c;
        }
        bool all = true;
#define YONU_CURL_LOAD(name)                                                \
    c.name = reinterpret_cast<decltype(c.name)>(dlsym(lib, "curl_" #name)); \
    all = all && c.name != nullptr;
        YONU_CURL_FUNCTIONS(YONU_CURL_LOAD)
#undef YONU_CURL_LOAD
        if (!all) {
            c.error = "libcurl.so.4 lacks a function this program calls";
            return c;
        }
        if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            c.error = "libcurl could not be initialised";
            return c;
        }
        c.ok = true;
        return c;
    }();
    return api;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        if (std::tolower(ca) != std::tolower(cb)) return false;
    }
    return true;
}

std::mutex g_ca_mutex;
bool g_ca_from_env_read = false;
std::string g_default_ca;

// Everything the callbacks of one request share.
struct Transfer {
    HttpRequest const* req = nullptr;
    HttpResult* res = nullptr;
    CURL* easy = nullptr;

    bool stopped_by_caller = false;  // a callback or should_stop said stop
    bool follows_redirects = false;
    bool head_done = false;
    bool body_too_large = false;
    std::exception_ptr error;  // thrown by a caller's callback

    // No-progress watchdog and the whole-request deadline.
    Clock::time_point started;
    bool transfer_started = false;
    Clock::time_point last_up;
    Clock::time_point last_down;
    Clock::time_point upload_done_at;
    bool upload_done = false;
    curl_off_t ul_seen = 0;
    curl_off_t dl_seen = 0;
    long long body_total = 0;  // request body length

    bool check_stop() {
        if (req->abort && req->abort->aborted()) return true;
        if (req->should_stop) {
            try {
                if (req->should_stop()) {
                    stopped_by_caller = true;
                    return true;
                }
            } catch (...) {
                error = std::current_exception();
                return true;
            }
        }
        return false;
    }
};

// How long the transfer loop may sleep before it looks again. libcurl
// wakes it for its own work (sockets, its time-outs) and an HttpAbort
// through curl_multi_wakeup; the loop itself is needed only for a caller's
// stop check (about every 50 ms), progress reports (about once a second)
// and the no-progress limits (when one runs out). A held request (a long
// poll, an event stream) then costs a wake-up a second, not twenty.
int wait_ms(HttpRequest const& req, Transfer const& t, Clock::time_point now) {
    constexpr int kStopCheckMs = 50;
    constexpr int kIdleMs = 1000;
    if (req.should_stop || !t.transfer_started) return kStopCheckMs;
    Clock::time_point deadline = now + std::chrono::milliseconds(kIdleMs);
    auto limit = [&](Clock::time_point since, int ms) {
        if (ms > 0) deadline = std::min(deadline, since + std::chrono::milliseconds(ms));
    };
    limit(t.started, req.timeouts.total_ms);
    if (!t.head_done && !t.upload_done)
        limit(t.last_up, req.timeouts.send_ms);
    else
        limit(t.last_down, req.timeouts.receive_ms);
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::clamp<long long>(left, 1, kIdleMs));
}

std::size_t on_header(char* data, std::size_t size, std::size_t nitems, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t const n = size * nitems;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.substr(0, 5) == "HTTP/") {
        t->res->headers.clear();
        return n;
    }
    if (!line.empty()) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = line.substr(0, colon);
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            t->res->headers.emplace_back(std::string(name), std::string(value));
        }
        return n;
    }

    // End of one header block.
    long code = 0;
    curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return n;  // interim reply, the real one follows
    if (t->follows_redirects && code >= 300 && code < 400 && !t->res->header("Location").empty()) return n;
    t->res->status = static_cast<int>(code);
    t->res->response_received = true;
    t->head_done = true;
    t->last_down = Clock::now();
    if (t->req->on_response) {
        try {
            if (!t->req->on_response(t->res->status, *t->res)) {
                t->stopped_by_caller = true;
                return 0;
            }
        } catch (...) {
            t->error = std::current_exception();
            return 0;
        }
    }
    return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t nmemb, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t const n = size * nmemb;
    t->last_down = Clock::now();
    if (t->req->on_body) {
        try {
            if (!t->req->on_body(data, n)) {
                t->stopped_by_caller = true;
                return CURL_WRITEFUNC_ERROR;
            }
        } catch (...) {
            t->error = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }
    std::uint64_t const cap = t->req->max_body_bytes;
    if (cap > 0 && (n > cap || t->res->body.size() > cap - n)) {
        t->body_too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->res->body.append(data, n);
    return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t nitems, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t const cap = size * nitems;
    long long got = 0;
    try {
        got = t->req->read_body(buffer, cap);
    } catch (...) {
        t->error = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
    if (got < 0) {
        t->stopped_by_caller = true;
        return CURL_READFUNC_ABORT;
    }
    got = std::min<long long>(got, static_cast<long long>(cap));
    t->res->bytes_sent += static_cast<std::uint64_t>(got);
    t->last_up = Clock::now();
    return static_cast<std::size_t>(got);
}

int on_progress(void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(userp);
    auto const now = Clock::now();
    if (ulnow != t->ul_seen) {
        t->ul_seen = ulnow;
        t->last_up = now;
    }
    if (dlnow != t->dl_seen) {
        t->dl_seen = dlnow;
        t->last_down = now;
    }
    if (t->req->on_progress) {
        auto u = [](curl_off_t v) { return static_cast<std::uint64_t>(v < 0 ? 0 : v); };
        try {
            if (!t->req->on_progress(u(ulnow), u(ultotal), u(dlnow), u(dltotal))) {
                t->stopped_by_caller = true;
                return 1;
            }
        } catch (...) {
            t->error = std::current_exception();
            return 1;
        }
    }
    return t->check_stop() ? 1 : 0;
}

void classify(CURLcode code, Transfer const& t, HttpResult& res) {
    res.error_text = curl().easy_strerror(code);
    switch (code) {
        case CURLE_OK:
            res.error = HttpErrorKind::none;
            res.error_text.clear();
            return;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            res.error = HttpErrorKind::bad_url;
            res.system_error = kErrInvalidUrl;
            return;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            res.error = HttpErrorKind::resolve;
            res.system_error = kErrNameNotResolved;
            return;
        case CURLE_COULDNT_CONNECT:
            res.error = HttpErrorKind::connect;
            res.system_error = kErrCannotConnect;
            return;
        case CURLE_OPERATION_TIMEDOUT:
            res.timed_out = true;
            res.system_error = kErrTimeout;
            res.error = t.transfer_started ? (t.head_done ? HttpErrorKind::receive : HttpErrorKind::send)
                                           : HttpErrorKind::connect;
            return;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
            res.error = HttpErrorKind::tls;
            res.system_error = kErrSecureFailure;
            return;
        case CURLE_SEND_ERROR:
            res.error = HttpErrorKind::send;
            res.system_error = kErrConnectionError;
            return;
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            res.error = HttpErrorKind::receive;
            res.system_error = kErrConnectionError;
            return;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            res.error = HttpErrorKind::receive;
            res.system_error = kErrInvalidServerResponse;
            return;
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_WRITE_ERROR:
        case CURLE_READ_ERROR:
            res.error = HttpErrorKind::aborted;
            res.aborted = true;
            res.system_error = kErrCancelled;
            return;
        default:
            res.error = t.head_done ? HttpErrorKind::receive : HttpErrorKind::other;
            res.system_error = kErrConnectionError;
            return;
    }
}

// A peer that closes the connection while TLS writes to it raises SIGPIPE
// (OpenSSL writes with write(2)). Block it for this thread during the
// transfer and drop what was raised, so no program dies of a closed socket
// whatever its own signal set-up.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {}
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(SigpipeGuard const&) = delete;
    SigpipeGuard& operator=(SigpipeGuard const&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_ = false;
};

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
struct EasyDeleter {
    void operator()(CURL* e) const { curl().easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl().multi_cleanup(m); }
};

}  // namespace

void HttpAbort::abort() {
    flag_.store(true);
    std::lock_guard lock(mutex_);
    if (waker_) curl().multi_wakeup(static_cast<CURLM*>(waker_));
}

void HttpAbort::attach(void* waker) {
    std::lock_guard lock(mutex_);
    waker_ = waker;
}

void HttpAbort::detach() {
    std::lock_guard lock(mutex_);
    waker_ = nullptr;
}

std::string HttpResult::header(std::string_view name) const {
    for (auto const& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

bool is_loopback_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host == "127.0.0.1" || host == "::1" || iequals(host, "localhost");
}

bool split_url(std::string_view url, UrlParts& out) {
    out = UrlParts{};
    auto const sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    auto const scheme = url.substr(0, sep);
    if (iequals(scheme, "https")) {
        out.https = true;
    } else if (!iequals(scheme, "http")) {
        return false;
    }
    auto rest = url.substr(sep + 3);
    auto const path_at = rest.find_first_of("/?#");
    auto authority = rest.substr(0, path_at);
    out.path = path_at == std::string_view::npos ? std::string("/") : std::string(rest.substr(path_at));
    if (!out.path.empty() && out.path.front() != '/') out.path.insert(out.path.begin(), '/');
    auto const at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return false;

    std::string_view port_text;
    if (authority.front() == '[') {
        auto const close = authority.find(']');
        if (close == std::string_view::npos) return false;
        out.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port_text = after.substr(1);
        }
    } else {
        auto const colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            out.host = std::string(authority.substr(0, colon));
            port_text = authority.substr(colon + 1);
        } else {
            out.host = std::string(authority);
        }
    }
    if (out.host.empty()) return false;
    if (port_text.empty()) {
        out.port = out.https ? 443 : 80;
    } else {
        int port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + (c - '0');
            if (port > 65535) return false;
        }
        if (port == 0) return false;
        out.port = port;
    }
    return true;
}

void set_default_ca_file(std::string path) {
    std::lock_guard lock(g_ca_mutex);
    g_ca_from_env_read = true;
    g_default_ca = std::move(path);
}

std::string default_ca_file() {
    std::lock_guard lock(g_ca_mutex);
    if (!g_ca_from_env_read) {
        g_ca_from_env_read = true;
        if (char const* env = std::getenv("YONU_CA_FILE"); env && *env) g_default_ca = env;
    }
    return g_default_ca;
}

HttpResult http_perform(HttpRequest const& req) {
    HttpResult res;
    UrlParts parts;
    if (!split_url(req.url, parts)) {
        res.error = HttpErrorKind::bad_url;
        res.error_text = "URL could not be parsed";
        res.system_error = kErrInvalidUrl;
        return res;
    }
    if (!curl().ok) {
        res.error = HttpErrorKind::other;
        res.error_text = curl().error;
        return res;
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl().multi_init());
    if (!easy || !multi) {
        res.error = HttpErrorKind::other;
        res.error_text = "could not create a transfer";
        return res;
    }
    CURL* e = easy.get();

    Transfer t;
    t.req = &req;
    t.res = &res;
    t.easy = e;

    bool const streamed_body = static_cast<bool>(req.read_body);
    bool const memory_body = !streamed_body && (req.send_body || !req.body.empty());

    curl().easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl().easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (!req.user_agent.empty()) curl().easy_setopt(e, CURLOPT_USERAGENT, req.user_agent.c_str());

    int const connect_ms = std::max(req.timeouts.resolve_ms, req.timeouts.connect_ms);
    if (connect_ms > 0) curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));

    // Method and body.
    if (streamed_body) {
        curl().easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl().easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
        curl().easy_setopt(e, CURLOPT_READDATA, &t);
        curl().easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(std::max(0LL, req.body_size)));
        long const buf = static_cast<long>(
            std::clamp<std::size_t>(req.upload_buffer_size, std::size_t{16} * 1024, std::size_t{2} * 1024 * 1024));
        curl().easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, buf);
        if (req.method != "PUT") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        t.body_total = std::max(0LL, req.body_size);
    } else if (memory_body) {
        curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl().easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
        if (req.method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        t.body_total = static_cast<long long>(req.body.size());
    } else if (req.method == "HEAD") {
        curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
        curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    // Headers: the caller's in order; libcurl adds no Accept, no Expect (the
    // body follows the headers at once) and no form Content-Type of its own.
    curl_slist* list = nullptr;
    bool has_accept = false, has_content_type = false, has_expect = false;
    for (auto const& [name, value] : req.headers) {
        if (iequals(name, "Accept")) has_accept = true;
        if (iequals(name, "Content-Type")) has_content_type = true;
        if (iequals(name, "Expect")) has_expect = true;
        // A line break inside a name or value would start a header of its
        // own (values can come from outside input, such as a token).
        std::string line = name;
        line += value.empty() ? ";" : ": ";
        line += value;
        std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
        list = curl().slist_append(list, line.c_str());
    }
    if (!has_accept) list = curl().slist_append(list, "Accept:");
    if (!has_expect) list = curl().slist_append(list, "Expect:");
    if (!has_content_type && (memory_body || streamed_body)) list = curl().slist_append(list, "Content-Type:");
    std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, list);

    // TLS.
    if (parts.https) {
        if (req.skip_cert_checks) {
            if (is_loopback_host(parts.host)) {
                curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
                curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
            } else {
                res.cert_skip_refused = true;
            }
        }
    }
    // Redirects: never from https down to http, and never while certificate
    // checks are off (they were switched off for this loopback host only).
    bool const checks_skipped = parts.https && req.skip_cert_checks && !res.cert_skip_refused;
    if (req.follow_redirects && !checks_skipped) {
        curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl().easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
        t.follows_redirects = true;
        if (parts.https) curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    TrustSetup trust;
    if (parts.https) {
        // libcurl reads no bundle of its own: the connection gets the shared
        // store of the same anchors instead (see shared_trust_store).
        char* bundle = nullptr;
        char* capath = nullptr;
        curl().easy_getinfo(e, CURLINFO_CAINFO, &bundle);
        curl().easy_getinfo(e, CURLINFO_CAPATH, &capath);
        trust.bundle = bundle ? bundle : "";
        trust.capath = capath ? capath : "";
        trust.anchor = req.ca_file.empty() ? default_ca_file() : req.ca_file;
        curl().easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl().easy_setopt(e, CURLOPT_CAPATH, nullptr);
        if (!checks_skipped) {
            curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_shared_trust);
            curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, &trust);
        }
    }

    curl_slist* resolve = nullptr;
    for (auto const& entry : req.resolve) resolve = curl().slist_append(resolve, entry.c_str());
    std::unique_ptr<curl_slist, SlistDeleter> resolve_list(resolve);
    if (resolve) curl().easy_setopt(e, CURLOPT_RESOLVE, resolve);

    SigpipeGuard no_sigpipe;
    curl().multi_add_handle(multi.get(), e);
    if (req.abort) req.abort->attach(multi.get());

    auto const started = Clock::now();
    t.started = started;
    t.last_up = t.last_down = started;
    CURLcode done_code = CURLE_OK;
    bool finished = false;
    bool watchdog_fired = false;
    bool deadline_passed = false;

    for (;;) {
        int running = 0;
        CURLMcode mc = curl().multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            done_code = CURLE_FAILED_INIT;
            finished = true;
            break;
        }
        int msgs = 0;
        while (CURLMsg* m = curl().multi_info_read(multi.get(), &msgs)) {
            if (m->msg == CURLMSG_DONE) {
                done_code = m->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) break;
        if (t.error) break;
        if (t.check_stop()) {
            res.aborted = true;
            break;
        }

        // No-progress limits once the request is under way.
        auto const now = Clock::now();
        if (!t.transfer_started) {
            curl_off_t pre = 0;
            curl().easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
            if (pre > 0) {
                t.transfer_started = true;
                t.last_up = t.last_down = now;
            }
        }
        if (t.transfer_started && !t.head_done) {
            if (!t.upload_done && t.ul_seen >= t.body_total) {
                t.upload_done = true;
                t.upload_done_at = now;
                t.last_down = now;
            }
            if (!t.upload_done) {
                if (req.timeouts.send_ms > 0 && now - t.last_up > std::chrono::milliseconds(req.timeouts.send_ms)) {
                    res.error = HttpErrorKind::send;
                    watchdog_fired = true;
                }
            } else if (req.timeouts.receive_ms > 0 &&
                       now - t.last_down > std::chrono::milliseconds(req.timeouts.receive_ms)) {
                res.error = HttpErrorKind::receive;
                watchdog_fired = true;
            }
        } else if (t.head_done && req.timeouts.receive_ms > 0 &&
                   now - t.last_down > std::chrono::milliseconds(req.timeouts.receive_ms)) {
            res.error = HttpErrorKind::receive;
            watchdog_fired = true;
        }
        if (!watchdog_fired && req.timeouts.total_ms > 0 &&
            now - started >= std::chrono::milliseconds(req.timeouts.total_ms)) {
            res.error = !t.transfer_started              ? HttpErrorKind::connect
                        : (t.head_done || t.upload_done) ? HttpErrorKind::receive
                                                         : HttpErrorKind::send;
            watchdog_fired = true;
            deadline_passed = true;
        }
        if (watchdog_fired) break;

        curl().multi_poll(multi.get(), nullptr, 0, wait_ms(req, t, now), nullptr);
    }

    if (req.abort) req.abort->detach();
    curl_off_t uploaded = 0;
    curl().easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    if (!streamed_body) res.bytes_sent = static_cast<std::uint64_t>(uploaded);
    curl().multi_remove_handle(multi.get(), e);

    if (t.error) std::rethrow_exception(t.error);

    if (watchdog_fired) {
        res.timed_out = true;
        res.system_error = kErrTimeout;
        res.error_text = deadline_passed ? "request not done within its deadline" : "no progress within the time limit";
    } else if (res.aborted && !finished) {
        res.error = HttpErrorKind::aborted;
        res.error_text = "aborted";
        res.system_error = kErrCancelled;
    } else if (finished) {
        classify(done_code, t, res);
        if (t.stopped_by_caller || (req.abort && req.abort->aborted())) {
            if (done_code != CURLE_OK) {
                res.error = HttpErrorKind::aborted;
                res.aborted = true;
                res.system_error = kErrCancelled;
            }
        }
    } else {
        res.error = HttpErrorKind::other;
        res.error_text = "transfer ended unexpectedly";
        res.system_error = kErrConnectionError;
    }
    if (t.body_too_large) {
        res.error = HttpErrorKind::receive;
        res.aborted = false;
        res.body_too_large = true;
        res.system_error = kErrInvalidServerResponse;
        res.error_text = "response body larger than " + std::to_string(req.max_body_bytes) + " bytes";
        res.body.clear();
        res.body.shrink_to_fit();
    }
    if (res.error != HttpErrorKind::none && !t.head_done) res.response_received = false;
    return res;
}

}  // namespace yonu::platform
