#include "desktop/browser/local_http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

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
    dbg_log_from(log_source::kLocalHttp, s.c_str());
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

// A byte position: digits only; one too large for any file saturates.
bool read_position(std::string_view s, int64_t& out) {
    if (s.empty()) return false;
    int64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (c - '0');
    }
    out = v;
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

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

RangeAnswer plan_range(const std::string& header, int64_t size, int64_t& first, int64_t& last) {
    const std::string_view value = trim_blanks(header);
    if (value.substr(0, 6) != "bytes=") return RangeAnswer::whole;  // not byte ranges: ignored
    const std::string_view spec = trim_blanks(value.substr(6));
    // A player asks for one range at a time; several get the whole file,
    // which is never larger than what they ask for together.
    if (spec.find(',') != std::string_view::npos) return RangeAnswer::whole;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeAnswer::unsatisfiable;
    const std::string_view a = trim_blanks(spec.substr(0, dash)), b = trim_blanks(spec.substr(dash + 1));
    int64_t from = 0, to = 0;
    if (a.empty()) {  // the last n bytes
        if (!read_position(b, to) || to == 0 || size <= 0) return RangeAnswer::unsatisfiable;
        first = size - std::min(to, size);
        last = size - 1;
        return RangeAnswer::partial;
    }
    if (!read_position(a, from)) return RangeAnswer::unsatisfiable;
    if (b.empty())
        to = INT64_MAX;
    else if (!read_position(b, to))
        return RangeAnswer::unsatisfiable;
    if (from >= size || to < from) return RangeAnswer::unsatisfiable;
    first = from;
    last = std::min(to, size - 1);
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

namespace {

// Request heads must be whole within this time, counted from the connection.
constexpr auto kHeadDeadline = std::chrono::seconds(3);
// A connection that has sent or taken nothing for this long is closed: a
// client that stops reading a video holds it no longer than this.
constexpr unsigned kIdleSeconds = 10;
// Connections whose heads are under way; a new one beyond this pushes out the
// one that has been waiting longest, so a flood of idle connections never
// keeps a request from the page out.
constexpr size_t kMaxWaiting = 64;
// All connections: the waiting ones and those being answered. Every client
// comes from 127.0.0.1, so a limit per address would be this one again.
// Past it a new connection pushes out the oldest one being answered: a
// client that takes a video and never reads it holds its place only until
// the places run out. The library itself takes a few more, so that the
// newcomer is accepted while the pushed-out one closes.
constexpr unsigned kMaxConnections = 128;
constexpr unsigned kSpareConnections = 16;
// One request head, with its headers, must fit in this: a longer one is
// answered 431 by the library.
constexpr size_t kConnectionMemory = size_t{16} * 1024;
// The library's thread: nothing on it recurses, whatever the shell's limit.
constexpr size_t kThreadStack = size_t{2} * 1024 * 1024;
constexpr int kLinesPerSecond = 10;

int peer_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
    return ntohs(a.sin_port);
}

MHD_Response* empty_response() { return MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT); }

std::string header_value(MHD_Connection* c, const char* name) {
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return v ? v : std::string();
}

// The library decodes the path and query itself unless told not to: the
// video route decodes the path once, as the client sent it.
size_t keep_as_sent(void*, MHD_Connection*, char* s) { return std::strlen(s); }

// Refusals and cut connections come from anyone who can reach the port:
// their lines are rationed, and the ones left out are counted in the next
// line written.
class LogRation {
public:
    void write(const char* line) {
        uint64_t dropped = 0;
        {
            std::lock_guard lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            if (now - window_ >= std::chrono::seconds(1)) {
                window_ = now;
                used_ = 0;
            }
            if (used_ >= kLinesPerSecond) {
                ++dropped_;
                return;
            }
            ++used_;
            dropped = std::exchange(dropped_, 0);
        }
        if (dropped) {
            char note[96];
            std::snprintf(note, sizeof note, "[LocalHttp] %llu refusals not logged",
                          static_cast<unsigned long long>(dropped));
            dbg_log_from(log_source::kLocalHttp, note);
        }
        dbg_log_from(log_source::kLocalHttp, line);
    }

private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point window_{};
    int used_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace

// The HTTP library runs one event loop for every connection on its own
// thread and sends each file from its descriptor as the client takes it:
// no thread ever waits on a client. Each request is answered whole as soon
// as its head is in, and the connection closes after it; no route takes a
// body, so none is ever read. The connections are also known here, so that
// heads that take too long, and the oldest waiting ones in a flood, can be
// cut: the library only counts idle time.
class LoopbackServer {
public:
    explicit LoopbackServer(LocalHttpServer& owner) : owner_(owner) {}
    ~LoopbackServer() { stop_serving(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The port bound on 127.0.0.1 and serving, or 0.
    int start_serving() {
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
        reaper_ = std::thread([this] { reap(); });
        // The library's thread starts with SIGPIPE blocked (it inherits this
        // thread's mask), so a client gone mid-file costs an EPIPE, never the
        // process, and the library may use sendfile.
        sigset_t pipe_set, old_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
        daemon_ = MHD_start_daemon(
            MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr, &LoopbackServer::on_request, this,
            MHD_OPTION_LISTEN_SOCKET, s, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections + kSpareConnections,
            MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
            MHD_OPTION_THREAD_STACK_SIZE, kThreadStack, MHD_OPTION_NOTIFY_CONNECTION, &LoopbackServer::on_connection,
            this, MHD_OPTION_UNESCAPE_CALLBACK, &keep_as_sent, static_cast<void*>(nullptr),
            MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_END);
        pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
        if (!daemon_) {
            ::close(s);
            stop_reaper();
            return 0;
        }
        return ntohs(a.sin_port);
    }

    // Returns at once whatever the clients do: the connections are shut
    // down first, so the library's last pass over them has nothing to wait for.
    void stop_serving() {
        if (daemon_) {
            const MHD_socket listening = MHD_quiesce_daemon(daemon_);
            {
                std::lock_guard lock(conns_mutex_);
                for (auto& [connection, state] : conns_) ::shutdown(state.fd, SHUT_RDWR);
            }
            MHD_stop_daemon(daemon_);
            daemon_ = nullptr;
            if (listening != MHD_INVALID_SOCKET) ::close(listening);
        }
        stop_reaper();
    }

private:
    struct Conn {
        int fd = -1;
        std::chrono::steady_clock::time_point deadline;
        uint64_t order = 0;
        bool answering = false;  // its head is in
        bool cut = false;
    };

    static void on_connection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<LoopbackServer*>(cls);
        std::lock_guard lock(self->conns_mutex_);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            // The library closes the socket after this: from here on the
            // descriptor is no longer this connection's.
            self->conns_.erase(c);
            return;
        }
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info) return;
        Conn& k = self->conns_[c];
        k.fd = info->connect_fd;
        k.deadline = std::chrono::steady_clock::now() + kHeadDeadline;
        k.order = self->next_order_++;
        size_t waiting = 0;
        Conn* oldest = nullptr;
        for (auto& [other, state] : self->conns_) {
            if (state.answering || state.cut) continue;
            ++waiting;
            if (!oldest || state.order < oldest->order) oldest = &state;
        }
        if (waiting > kMaxWaiting && oldest) self->cut(*oldest, "too many request heads under way");
        size_t open = 0;
        Conn* oldest_answered = nullptr;
        for (auto& [other, state] : self->conns_) {
            if (state.cut) continue;
            ++open;
            if (state.answering && (!oldest_answered || state.order < oldest_answered->order)) oldest_answered = &state;
        }
        if (open > kMaxConnections && oldest_answered) self->cut(*oldest_answered, "too many connections answered");
        self->conns_cv_.notify_one();
    }

    // Under conns_mutex_. The library sees the end of the stream and closes
    // the connection on its own thread.
    void cut(Conn& k, const char* why) {
        const int port = peer_port(k.fd);
        ::shutdown(k.fd, SHUT_RDWR);
        k.cut = true;
        char line[160];
        std::snprintf(line, sizeof line, "[LocalHttp] connection from port %d cut: %s", port, why);
        ration_.write(line);
    }

    // Sleeps while no head is under way.
    void reap() {
        std::unique_lock lock(conns_mutex_);
        while (!stopping_) {
            const auto now = std::chrono::steady_clock::now();
            auto next = std::chrono::steady_clock::time_point::max();
            for (auto& [connection, state] : conns_) {
                if (state.answering || state.cut) continue;
                if (state.deadline <= now)
                    cut(state, "request head too slow");
                else
                    next = std::min(next, state.deadline);
            }
            if (next == std::chrono::steady_clock::time_point::max())
                conns_cv_.wait(lock);
            else
                conns_cv_.wait_until(lock, next);
        }
    }

    void stop_reaper() {
        {
            std::lock_guard lock(conns_mutex_);
            stopping_ = true;
        }
        conns_cv_.notify_all();
        if (reaper_.joinable()) reaper_.join();
    }

    static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                 const char*, size_t* upload_size, void** request) {
        auto* self = static_cast<LoopbackServer*>(cls);
        static int answered = 0;
        if (*request) {
            // A body that still arrives after the answer: dropped unread.
            *upload_size = 0;
            return MHD_YES;
        }
        *request = &answered;
        {
            std::lock_guard lock(self->conns_mutex_);
            if (auto it = self->conns_.find(c); it != self->conns_.end()) it->second.answering = true;
        }
        unsigned status = 0;
        MHD_Response* response = self->answer(c, url ? url : "", method ? method : "", status);
        if (!response) return MHD_NO;
        // One request per connection: nothing is left to wait for afterwards.
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        const MHD_Result queued = MHD_queue_response(c, status, response);
        MHD_destroy_response(response);
        return queued;
    }

    MHD_Response* answer(MHD_Connection* c, const std::string& path, const std::string& method, unsigned& status) {
        if (method != "GET" && method != "HEAD") {
            status = 405;
            MHD_Response* r = empty_response();
            if (r) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
            return r;
        }
        const std::string host = header_value(c, MHD_HTTP_HEADER_HOST);
        const bool host_ok = host == "127.0.0.1:" + std::to_string(owner_.bound_port());
        if (path == "/healthz") {
            // A fixed answer: no range, token or origin applies to it.
            if (!host_ok) {
                status = 421;
                return empty_response();
            }
            status = 200;
            static const char kOk[] = "ok";
            MHD_Response* r = MHD_create_response_from_buffer(2, const_cast<char*>(kOk), MHD_RESPMEM_PERSISTENT);
            if (r) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
            return r;
        }
        if (path.size() <= 8 || path.compare(0, 8, "/videos/") != 0) {
            status = 404;
            return empty_response();
        }
        return video(c, path.substr(8), host, host_ok, status);
    }

    MHD_Response* video(MHD_Connection* c, const std::string& below, const std::string& host, bool host_ok,
                        unsigned& status) {
        // Who asks is settled before anything is logged or opened.
        const std::string origin = header_value(c, MHD_HTTP_HEADER_ORIGIN);
        const char* t = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "t");
        if (!host_ok)
            status = 421;
        else if (!owner_.token_ok(t ? t : ""))
            status = 401;
        else if (!origin.empty() && origin != "null" && !owner_.origin_allowed(origin))
            status = 403;
        if (status) {
            char line[80];
            std::snprintf(line, sizeof line, "[LocalHttp] check_request rejected status=%u", status);
            ration_.write(line);
            return empty_response();
        }
        char line[200];
        std::snprintf(line, sizeof line, "[LocalHttp] GET /videos/%s host=%s", below.c_str(), host.c_str());
        log_cut(line, 199);

        status = 503;
        const std::string root = owner_.current_root();
        if (root.empty()) return empty_response();
        const std::string rel = decode_video_path(below);
        if (const int s = check_video_path(rel)) {
            status = static_cast<unsigned>(s);
            return empty_response();
        }
        std::error_code ec;
        const fs::path root_c = fs::weakly_canonical(fs::u8path(root), ec);
        status = 500;
        if (ec) return empty_response();
        const fs::path file_c = fs::weakly_canonical(fs::u8path(root) / fs::u8path(rel), ec);
        status = 404;
        if (ec) return empty_response();
        status = 403;
        if (!is_below(file_c, root_c)) return empty_response();

        // The file is opened once and judged by what was opened: a link or a
        // pipe put in its place after the checks above is refused, unread.
        OpenedFile file;
        switch (open_below(file_c, {root_c.string()}, file)) {
            case OpenRefusal::none:
                break;
            case OpenRefusal::missing:
                status = 404;
                return empty_response();
            case OpenRefusal::not_regular:
            case OpenRefusal::outside:
                status = 403;
                return empty_response();
            case OpenRefusal::failed:
                dbg_log_from(log_source::kLocalHttp, "[LocalHttp] FAIL: ifstream open failed");
                status = 500;
                return empty_response();
        }
        // Only what the library lists, whatever else lies in the folder.
        if (!served_by_library(file.real)) {
            ::close(file.fd);
            status = 403;
            return empty_response();
        }
        const int64_t size = file.size;
        const std::string range = header_value(c, MHD_HTTP_HEADER_RANGE);
        char okline[400];
        std::snprintf(okline, sizeof okline, "[LocalHttp] OK path=%s size=%lld range=%s", file.real.string().c_str(),
                      static_cast<long long>(size), range.empty() ? "(none)" : range.c_str());
        log_cut(okline, 399);

        int64_t first = 0, last = size - 1;
        RangeAnswer plan = RangeAnswer::whole;
        if (!range.empty()) plan = plan_range(range, size, first, last);
        MHD_Response* r = nullptr;
        if (plan == RangeAnswer::unsatisfiable) {
            ::close(file.fd);
            status = 416;
            r = empty_response();
            if (r)
                MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_RANGE, ("bytes */" + std::to_string(size)).c_str());
        } else {
            const int64_t length = plan == RangeAnswer::partial ? last - first + 1 : size;
            if (length <= 0) {
                ::close(file.fd);
                r = empty_response();
            } else {
                // The response owns the descriptor from here and closes it.
                r = MHD_create_response_from_fd_at_offset64(static_cast<uint64_t>(length), file.fd,
                                                            static_cast<uint64_t>(first));
                if (!r) ::close(file.fd);
            }
            status = plan == RangeAnswer::partial ? 206 : 200;
            if (r && plan == RangeAnswer::partial) {
                const std::string content_range =
                    "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
                MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_RANGE, content_range.c_str());
            }
        }
        if (!r) return nullptr;
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, content_type_for(file.real.string()));
        MHD_add_response_header(r, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
        if (!origin.empty() && owner_.origin_allowed(origin))
            MHD_add_response_header(r, MHD_HTTP_HEADER_ACCESS_CONTROL_ALLOW_ORIGIN, origin.c_str());
        MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, "Origin");
        MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
        return r;
    }

    LocalHttpServer& owner_;
    MHD_Daemon* daemon_ = nullptr;
    std::mutex conns_mutex_;
    std::condition_variable conns_cv_;
    std::unordered_map<MHD_Connection*, Conn> conns_;
    uint64_t next_order_ = 0;
    bool stopping_ = false;
    std::thread reaper_;
    LogRation ration_;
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
    server = std::make_unique<detail::LoopbackServer>(*this);
    const int p = server->start_serving();
    if (p > 0) {
        port.store(p);
        char line[120];
        std::snprintf(line, sizeof line, "[LocalHttp] bound http://127.0.0.1:%d (token len=%zu)", p, secret().size());
        dbg_log(line);
        running.store(true);
        return true;
    }
    dbg_log("[LocalHttp] bind_to_any_port failed");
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
