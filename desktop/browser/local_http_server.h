#pragma once
// The loopback video server: serves the files below the recordings folder at
// "http://127.0.0.1:" + port + "/videos/" + relative path + "?t=" + token,
// with one byte range, and "/healthz".
//
// Threads: start/stop and configuration run on the UI thread (stop also at
// exit). The HTTP library's one thread runs its event loop (epoll) for every
// connection and calls the routes, which call the root provider; the file is
// sent from its descriptor without a thread waiting on the client. A second,
// small thread of ours cuts the connections whose request heads take too
// long, and sleeps while none is under way. Three mutexes guard token, root
// provider and origins; none is held with another.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace yonu {

namespace detail {
class LoopbackServer;
}  // namespace detail

class LocalHttpServer {
public:
    LocalHttpServer();
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    bool start();
    void stop();
    std::string base_url() const;
    void set_root_provider(std::function<std::string()> provider);
    void set_allowed_origins(std::vector<std::string> origins);
    std::string current_root() const;
    bool token_ok(const std::string& candidate) const;
    std::string secret() const;
    bool origin_allowed(const std::string& origin) const;
    int bound_port() const { return port.load(); }

private:
    std::unique_ptr<detail::LoopbackServer> server;
    std::atomic<int> port{0};
    std::atomic<bool> running{false};
    mutable std::mutex token_mutex;
    std::string token;
    mutable std::mutex root_mutex;
    std::function<std::string()> root_provider;
    mutable std::mutex origins_mutex;
    std::vector<std::string> allowed_origins;
};

// The process's one loopback video server.
LocalHttpServer& g_local_http_server();

// The URL under which a page loads a local file: the loopback server's when
// the file lies below its root and it runs, else the local file scheme's.
std::string build_local_file_url(const std::string& path);

namespace detail {
// The video route's decoding of the raw request path ('%XX' -> byte, '+' -> ' ').
std::string decode_video_path(const std::string& raw);
// 0 when the relative path passes the checks, else the refusal status.
int check_video_path(const std::string& relative);
// Whether the file is one the recordings library lists: a video, or a
// thumbnail or sidecar named after a video beside it.
bool served_by_library(const std::filesystem::path& file);
enum class RangeAnswer { whole, partial, unsatisfiable };
// What a Range header asks of a file of `size` bytes. One range ("a-b",
// "a-" or "-n") that names bytes of the file is sent as [first, last];
// several ranges get the whole file, as does anything but byte ranges; a
// range that names no byte of the file, or is not written as one, is
// unsatisfiable.
RangeAnswer plan_range(const std::string& header, int64_t size, int64_t& first, int64_t& last);
}  // namespace detail

}  // namespace yonu
