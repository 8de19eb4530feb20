#include "desktop/browser/local_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <system_error>

#include "desktop/browser/local_file_handler.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/strings.h"
#include "platform/service_addresses.h"

namespace yonu {

namespace fs = std::filesystem;

namespace {

std::string new_token() {
    std::random_device rd;
    std::string t;
    char buf[9];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
        t += buf;
    }
    return t;
}

void log_cut(const char* line, size_t limit) {
    std::string s(line);
    if (s.size() > limit) s.resize(limit);
    dbg_log(s.c_str());
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char* content_type_for(const std::string& path) {
    const auto dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : path.substr(dot);
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == ".mp4") return "video/mp4";
    if (ext == ".webm") return "video/webm";
    if (ext == ".mkv") return "video/x-matroska";
    if (ext == ".mov") return "video/quicktime";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".json") return "application/json";
    return "application/octet-stream";
}

bool is_below(const fs::path& file, const fs::path& root) {
    const std::string rel = file.lexically_relative(root).generic_string();
    return !(rel.empty() || rel == "." || rel == ".." || rel.rfind("../", 0) == 0);
}

std::string encode_path_segments(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (true) {
        const auto slash = text.find('/', start);
        out += percent_encode(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// The byte ranges of a Range header, each resolved against the file's size.
// False when one of them names no byte of the file.
bool parse_ranges(const std::string& header, int64_t size, std::vector<std::pair<int64_t, int64_t>>& out) {
    const std::string specs = header.substr(6);
    size_t start = 0;
    while (true) {
        const auto comma = specs.find(',', start);
        std::string one = specs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!one.empty() && one.front() == ' ') one.erase(0, 1);
        int64_t s = 0, e = 0;
        if (!LocalFileHandler::ParseRangeHeader("bytes=" + one, size, s, e) || e < s) return false;
        out.emplace_back(s, e);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// A player asks for a handful of ranges at most; more than this is abuse.
constexpr size_t kMaxRanges = 16;

}  // namespace

namespace detail {

bool served_by_library(const fs::path& file) {
    const std::string name = file.filename().string();
    if (name.empty() || name[0] == '.') return false;
    // The credentials and the queue never leave the machine this way,
    // whatever folder the recordings are set to.
    if (name == "config.json" || name == "upload-queue.json") return false;
    std::string ext = file.extension().string();
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static const char* const videos[] = {".mp4", ".webm", ".mkv", ".mov"};
    for (const char* v : videos)
        if (ext == v) return true;
    // Thumbnails and sidecars are named after the video they belong to.
    if (ext != ".jpg" && ext != ".jpeg" && ext != ".png" && ext != ".json") return false;
    std::error_code ec;
    for (const char* v : videos) {
        fs::path video = file;
        video.replace_extension(v);
        if (fs::is_regular_file(video, ec)) return true;
    }
    return false;
}

RangeAnswer plan_ranges(const std::string& header, int64_t size, std::vector<std::pair<int64_t, int64_t>>& merged) {
    merged.clear();
    if (header.rfind("bytes=", 0) != 0) return RangeAnswer::whole;  // not byte ranges: ignored
    std::vector<std::pair<int64_t, int64_t>> ranges;
    if (!parse_ranges(header, size, ranges)) return RangeAnswer::unsatisfiable;
    if (ranges.size() > kMaxRanges) return RangeAnswer::whole;
    std::sort(ranges.begin(), ranges.end());
    for (const auto& r : ranges) {
        // Overlapping and adjacent ranges become one: no byte is sent twice.
        if (!merged.empty() && r.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    return RangeAnswer::partial;
}

std::string decode_video_path(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            const int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(raw[i] == '+' ? ' ' : raw[i]);
    }
    return out;
}

int check_video_path(const std::string& rel) {
    if (rel.empty()) return 400;
    if (rel[0] == '\\' || rel[0] == '/' || (rel.size() > 1 && rel[1] == ':')) return 403;
    if (rel.find_first_of(std::string("\0\n\r", 3)) != std::string::npos) return 403;
    size_t start = 0;
    while (true) {
        const auto sep = rel.find_first_of("/\\", start);
        const std::string seg = rel.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        if (seg == "..") return 403;
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
    return 0;
}

// The server reads each request head itself, on its accept thread, for all
// the connections at once, and hands a connection to a worker only once its
// whole head is in: a client that sends its head slowly, or never, holds no
// worker and is hung up on when the time for a head has passed. The library
// answers the request from the head read. No route takes a body, so none is
// ever read: other methods than GET and HEAD are refused at once. While no
// connection waits for its head the accept thread sleeps in poll().
std::atomic<uint64_t> g_head_reader_wakeups{0};

uint64_t head_reader_wakeups() { return g_head_reader_wakeups.load(std::memory_order_relaxed); }

namespace {

constexpr auto kHeadDeadline = std::chrono::seconds(3);
// The library's own limits for the request line and a header line, with room
// for the few headers a player sends.
constexpr size_t kMaxHead = size_t{32} * 1024;
// Connections whose heads are under way; a new one beyond this pushes out the
// one that has been waiting longest.
constexpr size_t kMaxWaiting = 64;
// Connections accepted in one pass, so that a flood of them cannot keep the
// heads already under way from being read.
constexpr int kAcceptsPerPass = 16;
constexpr size_t kWorkers = 16;
constexpr int kWriteTimeoutMs = 5000;

bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int r = 0;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0 || a.sin_family != AF_INET) return;
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf)) ip = buf;
    port = ntohs(a.sin_port);
}

// One connection, as the library reads and writes it: first the head already
// read, then the socket, with every later read bounded by the request's
// deadline and every write by the write timeout (and refused once the server
// stops, so that a video being sent ends with it).
class HeadFirstStream : public httplib::Stream {
public:
    HeadFirstStream(int fd, std::string head, std::chrono::steady_clock::time_point deadline,
                    const std::atomic<bool>& stopping)
        : fd_(fd), head_(std::move(head)), deadline_(deadline), stopping_(stopping) {}

    bool is_readable() const override { return off_ < head_.size() || wait_for(fd_, POLLIN, left_ms()); }
    bool is_writable() const override { return !stopping_.load() && wait_for(fd_, POLLOUT, kWriteTimeoutMs); }
    ssize_t read(char* ptr, size_t size) override {
        if (off_ < head_.size()) {
            const size_t n = std::min(size, head_.size() - off_);
            std::memcpy(ptr, head_.data() + off_, n);
            off_ += n;
            return static_cast<ssize_t>(n);
        }
        const int left = left_ms();
        if (left <= 0 || !wait_for(fd_, POLLIN, left)) return -1;
        ssize_t r = 0;
        do {
            r = ::recv(fd_, ptr, size, 0);
        } while (r < 0 && errno == EINTR);
        return r;
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t r = 0;
        do {
            r = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (r < 0 && errno == EINTR);
        return r;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
    int socket() const override { return fd_; }

private:
    int left_ms() const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    const int fd_;
    const std::string head_;
    size_t off_ = 0;
    const std::chrono::steady_clock::time_point deadline_;
    const std::atomic<bool>& stopping_;
};

}  // namespace

class LoopbackServer : public httplib::Server {
public:
    LoopbackServer() {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    }
    ~LoopbackServer() override {
        stop_serving();
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The port bound on 127.0.0.1, or 0.
    int bind_loopback() {
        if (wake_[0] < 0) return 0;
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0) return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(s);
            return 0;
        }
        listen_fd_ = s;
        return ntohs(a.sin_port);
    }
    void start_serving() {
        // The library sends a response body only while it sees its listening
        // socket: the server's own stands in for it, and going takes any
        // body being sent with it.
        svr_sock_ = listen_fd_;
        pool_ = std::make_unique<httplib::ThreadPool>(kWorkers);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    void stop_serving() {
        stopping_.store(true);
        svr_sock_ = -1;
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
        if (accept_thread_.joinable()) accept_thread_.join();
        if (pool_) pool_->shutdown();
        pool_.reset();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
    }

private:
    struct Waiting {
        int fd = -1;
        std::string head;
        std::chrono::steady_clock::time_point deadline;
    };

    void accept_loop() {
        std::vector<Waiting> waiting;
        std::vector<pollfd> fds;
        while (!stopping_.load()) {
            fds.clear();
            fds.push_back({wake_[0], POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            for (const auto& w : waiting) fds.push_back({w.fd, POLLIN, 0});
            int timeout = -1;
            if (!waiting.empty()) {
                const auto first = std::min_element(waiting.begin(), waiting.end(), [](const auto& x, const auto& y) {
                    return x.deadline < y.deadline;
                });
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(first->deadline - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
            }
            const int r = ::poll(fds.data(), fds.size(), timeout);
            if (r < 0 && errno != EINTR) break;
            g_head_reader_wakeups.fetch_add(1, std::memory_order_relaxed);
            if (stopping_.load()) break;
            const auto now = std::chrono::steady_clock::now();
            // Heads first: the connections accepted below have sent nothing yet.
            std::vector<Waiting> still;
            for (size_t i = 0; i < waiting.size(); ++i) {
                Waiting& w = waiting[i];
                if (fds[i + 2].revents && !read_head(w)) continue;
                if (w.fd < 0) continue;  // handed over
                if (now >= w.deadline) {
                    cut(w, "request head too slow");
                    continue;
                }
                still.push_back(std::move(w));
            }
            waiting = std::move(still);
            if (fds[1].revents & POLLIN) {
                for (int n = 0; n < kAcceptsPerPass; ++n) {
                    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c < 0) break;
                    if (waiting.size() >= kMaxWaiting) {
                        cut(waiting.front(), "too many request heads under way");
                        waiting.erase(waiting.begin());
                    }
                    waiting.push_back({c, std::string(), now + kHeadDeadline});
                }
            }
        }
        for (auto& w : waiting) ::close(w.fd);
    }

    // Reads what the connection sent; false when it is done with (closed or
    // handed to a worker along with its head).
    bool read_head(Waiting& w) {
        char buf[4096];
        for (;;) {
            const size_t room = std::min(sizeof buf, kMaxHead - w.head.size());
            const ssize_t r = ::recv(w.fd, buf, room, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (r <= 0) {
                ::close(w.fd);
                return false;
            }
            const size_t from = w.head.size() > 3 ? w.head.size() - 3 : 0;
            w.head.append(buf, static_cast<size_t>(r));
            if (w.head.find("\r\n\r\n", from) != std::string::npos) {
                hand_over(w);
                return false;
            }
            if (w.head.size() >= kMaxHead) {
                static const char kTooLarge[] =
                    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)::send(w.fd, kTooLarge, sizeof kTooLarge - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                ::shutdown(w.fd, SHUT_RDWR);
                ::close(w.fd);
                return false;
            }
        }
    }

    void hand_over(Waiting& w) {
        const int fd = w.fd;
        // The worker blocks in poll(), never in the socket.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        auto head = std::make_shared<std::string>(std::move(w.head));
        const auto deadline = w.deadline;
        pool_->enqueue([this, fd, head, deadline] {
            {
                HeadFirstStream strm(fd, std::move(*head), deadline, stopping_);
                bool closed = false;
                process_request(strm, true, closed, nullptr);
            }
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        });
    }

    static void cut(Waiting& w, const char* why) {
        std::string ip;
        int port = 0;
        address_of(w.fd, true, ip, port);
        ::shutdown(w.fd, SHUT_RDWR);
        ::close(w.fd);
        w.fd = -1;
        char line[160];
        std::snprintf(line, sizeof line, "[LocalHttp] connection from port %d cut: %s", port, why);
        dbg_log(line);
    }

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::unique_ptr<httplib::ThreadPool> pool_;
    std::thread accept_thread_;
};

}  // namespace detail

LocalHttpServer::LocalHttpServer() { allowed_origins.push_back(platform::web_origin()); }

LocalHttpServer::~LocalHttpServer() { stop(); }

std::string LocalHttpServer::base_url() const {
    const int p = port.load();
    return p > 0 ? "http://127.0.0.1:" + std::to_string(p) : std::string();
}

void LocalHttpServer::set_root_provider(std::function<std::string()> provider) {
    std::lock_guard lock(root_mutex);
    root_provider = std::move(provider);
}

void LocalHttpServer::set_allowed_origins(std::vector<std::string> origins) {
    std::vector<std::string> kept;
    for (auto& o : origins) {
        while (!o.empty() && o.back() == '/') o.pop_back();
        if (!o.empty()) kept.push_back(std::move(o));
    }
    std::lock_guard lock(origins_mutex);
    allowed_origins = std::move(kept);
}

std::string LocalHttpServer::current_root() const {
    std::function<std::string()> copy;
    {
        std::lock_guard lock(root_mutex);
        copy = root_provider;
    }
    return copy ? copy() : std::string();
}

bool LocalHttpServer::token_ok(const std::string& candidate) const {
    std::lock_guard lock(token_mutex);
    if (token.empty() || candidate.empty() || token.size() != candidate.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(token[i] ^ candidate[i]);
    return diff == 0;
}

std::string LocalHttpServer::secret() const {
    std::lock_guard lock(token_mutex);
    return token;
}

bool LocalHttpServer::origin_allowed(const std::string& origin) const {
    if (origin.empty()) return false;
    std::lock_guard lock(origins_mutex);
    for (const auto& o : allowed_origins)
        if (o == origin) return true;
    return false;
}

bool LocalHttpServer::start() {
    if (running.load()) return true;
    {
        std::lock_guard lock(token_mutex);
        token = new_token();
    }
    server = std::make_unique<detail::LoopbackServer>();
    detail::LoopbackServer& srv = *server;
    // Nothing here takes a body: other methods are answered before one is
    // read, and the library never reads more than this of one.
    srv.set_payload_max_length(size_t{64} * 1024);
    srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        return httplib::Server::HandlerResponse::Handled;
    });

    srv.Get("/videos/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string host = req.get_header_value("Host");
        // The raw target, as the client sent it: the library's own decoded
        // path would decode a second time.
        std::string raw = req.target.empty() ? req.path : req.target;
        if (const auto q = raw.find('?'); q != std::string::npos) raw.resize(q);
        const std::string below = raw.size() > 8 ? raw.substr(8) : std::string();
        char line[200];
        std::snprintf(line, sizeof line, "[LocalHttp] GET /videos/%s host=%s", below.c_str(), host.c_str());
        log_cut(line, 199);

        int status = 0;
        const std::string origin = req.get_header_value("Origin");
        if (host != "127.0.0.1:" + std::to_string(port.load()))
            status = 421;
        else if (!token_ok(req.has_param("t") ? req.get_param_value("t") : std::string()))
            status = 401;
        else if (!origin.empty() && origin != "null" && !origin_allowed(origin))
            status = 403;
        if (status) {
            std::snprintf(line, sizeof line, "[LocalHttp] check_request rejected status=%d", status);
            dbg_log(line);
            res.status = status;
            return;
        }
        const std::string root = current_root();
        if (root.empty()) {
            res.status = 503;
            return;
        }
        const std::string rel = detail::decode_video_path(below);
        if (int s = detail::check_video_path(rel)) {
            res.status = s;
            return;
        }
        std::error_code ec;
        const fs::path root_c = fs::weakly_canonical(fs::u8path(root), ec);
        if (ec) {
            res.status = 500;
            return;
        }
        const fs::path file_c = fs::weakly_canonical(fs::u8path(root) / fs::u8path(rel), ec);
        if (ec) {
            res.status = 404;
            return;
        }
        if (!is_below(file_c, root_c)) {
            res.status = 403;
            return;
        }
        const auto st = fs::status(file_c, ec);
        if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) {
            res.status = 404;
            return;
        }
        if (st.type() != fs::file_type::regular) {
            res.status = 403;
            return;
        }
        // Only what the library lists, whatever else lies in the folder.
        if (!detail::served_by_library(file_c)) {
            res.status = 403;
            return;
        }
        const auto size = fs::file_size(file_c, ec);
        if (ec) {
            res.status = 500;
            return;
        }
        if (!origin.empty() && origin_allowed(origin)) res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        const std::string range = req.get_header_value("Range");
        char okline[400];
        std::snprintf(okline, sizeof okline, "[LocalHttp] OK path=%s size=%lld range=%s", file_c.string().c_str(),
                      static_cast<long long>(size), range.empty() ? "(none)" : range.c_str());
        log_cut(okline, 399);
        // The library answers an unsatisfiable range with a broken 206 (its
        // length underflows), so such ranges are refused here first; the
        // ones it serves are merged first, and too many get the whole file.
        if (!range.empty()) {
            std::vector<std::pair<int64_t, int64_t>> merged;
            auto& ranges = const_cast<httplib::Request&>(req).ranges;
            switch (detail::plan_ranges(range, static_cast<int64_t>(size), merged)) {
                case detail::RangeAnswer::unsatisfiable:
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(size));
                    return;
                case detail::RangeAnswer::whole:
                    ranges.clear();
                    break;
                case detail::RangeAnswer::partial:
                    ranges.clear();
                    for (const auto& [first, last] : merged)
                        ranges.emplace_back(static_cast<ssize_t>(first), static_cast<ssize_t>(last));
                    break;
            }
        }
        auto stream = std::make_shared<std::ifstream>(file_c, std::ios::binary);
        if (!stream->is_open()) {
            dbg_log("[LocalHttp] FAIL: ifstream open failed");
            res.status = 500;
            return;
        }
        res.set_content_provider(
            static_cast<size_t>(size), content_type_for(file_c.string()),
            [stream](size_t offset, size_t length, httplib::DataSink& sink) -> bool {
                try {
                    if (!sink.write || !sink.is_writable) return false;
                    if (!sink.is_writable()) return false;
                    stream->clear();
                    stream->seekg(static_cast<std::streamoff>(offset));
                    if (!*stream) return false;
                    std::vector<char> buf(65536);
                    while (length > 0 && sink.is_writable()) {
                        stream->read(buf.data(), static_cast<std::streamsize>(std::min<size_t>(length, buf.size())));
                        const auto got = stream->gcount();
                        if (got <= 0) break;
                        if (!sink.write(buf.data(), static_cast<size_t>(got))) return true;
                        length -= static_cast<size_t>(got);
                    }
                    if (sink.done) sink.done();
                    return true;
                } catch (const std::exception& e) {
                    char l[300];
                    std::snprintf(l, sizeof l, "[LocalHttp] provider exception: %.255s", e.what());
                    dbg_log(l);
                    return false;
                } catch (...) {
                    dbg_log("[LocalHttp] provider unknown exception");
                    return false;
                }
            });
    });

    srv.Get("/healthz", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Host") == "127.0.0.1:" + std::to_string(port.load())) {
            res.status = 200;
            res.set_content("ok", "text/plain");
        } else {
            res.status = 421;
        }
    });

    const int p = srv.bind_loopback();
    if (p > 0) {
        port.store(p);
        char line[120];
        std::snprintf(line, sizeof line, "[LocalHttp] bound http://127.0.0.1:%d (token len=%zu)", p, secret().size());
        dbg_log(line);
        running.store(true);
        srv.start_serving();
        return true;
    }
    dbg_log("[LocalHttp] bind failed");
    server.reset();
    port.store(0);
    return false;
}

void LocalHttpServer::stop() {
    if (!running.exchange(false)) return;
    if (server) server->stop_serving();
    server.reset();
    port.store(0);
    std::lock_guard lock(token_mutex);
    token.clear();
}

LocalHttpServer& g_local_http_server() {
    static LocalHttpServer instance;
    return instance;
}

std::string build_local_file_url(const std::string& path) {
    auto& srv = g_local_http_server();
    const std::string base = srv.base_url();
    const std::string tok = srv.secret();
    const std::string root = srv.current_root();
    if (!base.empty() && !tok.empty() && !root.empty()) {
        std::error_code ec1, ec2;
        const fs::path root_c = fs::weakly_canonical(fs::u8path(root), ec1);
        const fs::path file_c = fs::weakly_canonical(fs::u8path(path), ec2);
        if (!ec1 && !ec2) {
            const std::string rel = file_c.lexically_relative(root_c).generic_string();
            if (!(rel.empty() || rel == "." || rel == ".." || rel.rfind("../", 0) == 0))
                return base + "/videos/" + encode_path_segments(rel) + "?t=" + tok;
        }
    }
    std::string p = path;
    for (auto& c : p)
        if (c == '\\') c = '/';
    // The scheme's prefix already ends in '/', and the handler takes every path as absolute.
    if (!p.empty() && p[0] == '/') p.erase(0, 1);
    return "yonu://local/" + encode_path_segments(p);
}

}  // namespace yonu
