#include "desktop/browser/local_http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

// Connections that are slow to send their request. The library reads each
// request on one of a few worker threads, with a time limit per read but
// none for the whole head, so a client that sends its head a byte at a time
// holds a worker for as long as it likes. The guard looks at the server's
// connections a few times a second and cuts the ones that have not sent a
// whole head within the deadline, and the oldest ones of a client that has
// more than a few heads under way, so that the workers go back to the
// others. It finds them among the process's descriptors by their local
// address; the route handlers report the heads read.
std::atomic<uint64_t> g_guard_scans{0};

class ConnectionGuard {
public:
    static constexpr auto kHeadDeadline = std::chrono::seconds(3);
    static constexpr size_t kHeadsPerClient = 6;

    explicit ConnectionGuard(int port) : port_(port), thread_([this] { run(); }) {}
    ~ConnectionGuard() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // A request head was read on the connection from this client port.
    void head_read(int peer_port) {
        std::lock_guard lock(mutex_);
        heads_read_[peer_port] = std::chrono::steady_clock::now();
    }
    // The server accepted a connection: the guard looks again.
    void connection_accepted() {
        {
            std::lock_guard lock(mutex_);
            accepted_ = true;
        }
        wake_.notify_all();
    }

private:
    struct Conn {
        int fd = -1;
        uint32_t peer_addr = 0;
        int peer_port = 0;
        std::chrono::steady_clock::time_point seen;
        bool head_read = false;
    };

    // Scans a few times a second while connections of ours are open, and
    // sleeps until the next one is accepted when none is: an idle server
    // costs nothing.
    void run() {
        std::unique_lock lock(mutex_);
        bool watching = false;
        for (;;) {
            if (watching)
                wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
            else
                wake_.wait(lock, [this] { return stopping_ || accepted_; });
            if (stopping_) return;
            accepted_ = false;
            lock.unlock();
            const bool open = scan();
            lock.lock();
            watching = open || accepted_;
        }
    }

    // The descriptor's socket inode when it is a connection to our port.
    bool ours(int fd, ino_t& inode, uint32_t& peer_addr, int& peer_port) const {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port_)
            return false;
        len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;  // the listener
        inode = st.st_ino;
        peer_addr = peer.sin_addr.s_addr;
        peer_port = ntohs(peer.sin_port);
        return true;
    }

    // True while connections of ours are open.
    bool scan() {
        g_guard_scans.fetch_add(1, std::memory_order_relaxed);
        const auto now = std::chrono::steady_clock::now();
        std::map<ino_t, Conn> live;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
            const int fd = std::atoi(entry.path().filename().c_str());
            ino_t inode = 0;
            Conn c;
            if (!ours(fd, inode, c.peer_addr, c.peer_port)) continue;
            c.fd = fd;
            c.seen = now;
            if (auto old = conns_.find(inode); old != conns_.end()) {
                c.seen = old->second.seen;
                c.head_read = old->second.head_read;
            }
            live[inode] = c;
        }
        {
            std::lock_guard lock(mutex_);
            for (auto& [inode, c] : live) {
                if (auto h = heads_read_.find(c.peer_port); h != heads_read_.end()) {
                    c.head_read = true;
                    heads_read_.erase(h);
                }
            }
            for (auto it = heads_read_.begin(); it != heads_read_.end();)
                it = now - it->second > std::chrono::seconds(10) ? heads_read_.erase(it) : std::next(it);
        }
        conns_ = std::move(live);
        std::map<uint32_t, std::vector<std::pair<std::chrono::steady_clock::time_point, ino_t>>> waiting;
        for (auto& [inode, c] : conns_) {
            if (c.head_read) continue;
            if (now - c.seen >= kHeadDeadline)
                cut(inode, c);
            else
                waiting[c.peer_addr].emplace_back(c.seen, inode);
        }
        for (auto& [addr, list] : waiting) {
            if (list.size() <= kHeadsPerClient) continue;
            std::sort(list.begin(), list.end());
            for (size_t i = 0; i + kHeadsPerClient < list.size(); ++i) cut(list[i].second, conns_[list[i].second]);
        }
        return !conns_.empty();
    }

    // The descriptor may have been closed and its number given to another
    // socket since the scan: only the same socket is cut.
    static void cut(ino_t inode, Conn& c) {
        struct stat st {};
        if (c.head_read || ::fstat(c.fd, &st) != 0 || st.st_ino != inode) return;
        ::shutdown(c.fd, SHUT_RDWR);
        c.head_read = true;  // once
        char line[120];
        std::snprintf(line, sizeof line, "[LocalHttp] connection from port %d cut: request head too slow", c.peer_port);
        dbg_log(line);
    }

    const int port_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool accepted_ = false;
    std::map<int, std::chrono::steady_clock::time_point> heads_read_;
    std::map<ino_t, Conn> conns_;  // the scanning thread's own
    std::thread thread_;
};

uint64_t connection_guard_scans() { return g_guard_scans.load(std::memory_order_relaxed); }

// The server's workers; each accepted connection wakes the guard.
class GuardedPool : public httplib::ThreadPool {
public:
    GuardedPool(size_t workers, ConnectionGuard* guard) : httplib::ThreadPool(workers), guard_(guard) {}
    void enqueue(std::function<void()> fn) override {
        if (guard_) guard_->connection_accepted();
        httplib::ThreadPool::enqueue(std::move(fn));
    }

private:
    ConnectionGuard* guard_;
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
    server = std::make_unique<httplib::Server>();
    httplib::Server& srv = *server;
    // Enough workers that a few slow clients leave room for the player; one
    // request per connection, so that each head is watched by the guard.
    srv.new_task_queue = [this] { return new detail::GuardedPool(16, guard.get()); };
    srv.set_keep_alive_max_count(1);
    srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        if (guard) guard->head_read(req.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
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

    const int p = srv.bind_to_any_port("127.0.0.1");
    if (p > 0) {
        port.store(p);
        guard = std::make_unique<detail::ConnectionGuard>(p);
        char line[120];
        std::snprintf(line, sizeof line, "[LocalHttp] bound http://127.0.0.1:%d (token len=%zu)", p, secret().size());
        dbg_log(line);
        running.store(true);
        listen_thread = std::thread([&srv] { srv.listen_after_bind(); });
        // The library ignores stop() until its loop runs: wait for it (briefly),
        // so that an early stop() cannot leave the loop waiting forever.
        for (int i = 0; i < 2000 && !srv.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    dbg_log("[LocalHttp] bind_to_any_port failed");
    server.reset();
    port.store(0);
    return false;
}

void LocalHttpServer::stop() {
    if (!running.exchange(false)) return;
    if (server) server->stop();
    if (listen_thread.joinable()) listen_thread.join();
    guard.reset();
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
