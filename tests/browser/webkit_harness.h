#pragma once
// What the real-engine tests share: a page server on a loopback ephemeral
// port, the engine started with the program's application object, and a
// bounded pump of the engine's loop.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/browser/app.h"
#include "desktop/browser/js_bridge.h"
#include "desktop/util/debug_log.h"
#include "peers/harness/listen_thread.h"
#include "platform/browser/web_engine.h"
#include "platform/child_process.h"

namespace yonu::testing {

class PageServer {
public:
    PageServer() {
        // One request per connection: the engine keeps connections open,
        // and a kept-alive one would hold stop() for the library's time-out.
        server_.set_keep_alive_max_count(1);
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::string body;
            std::chrono::milliseconds delay{0};
            {
                std::lock_guard lock(mutex_);
                auto it = pages_.find(req.path);
                if (it == pages_.end()) {
                    res.status = 404;
                    return;
                }
                body = it->second;
                if (auto d = delays_.find(req.path); d != delays_.end()) delay = d->second;
                if (auto h = headers_.find(req.path); h != headers_.end())
                    res.set_header(h->second.first, h->second.second);
            }
            // A page that is still loading meanwhile.
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            const bool script = req.path.size() > 3 && req.path.compare(req.path.size() - 3, 3, ".js") == 0;
            res.set_content(body, script ? "text/javascript" : "text/html; charset=utf-8");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = yonu::peers::listen_in_thread(server_);
    }
    ~PageServer() {
        server_.stop();
        thread_.join();
    }
    void add(const std::string& path, const std::string& html) {
        std::lock_guard lock(mutex_);
        pages_[path] = html;
    }
    // `path` is answered only after `delay`.
    void add_slow(const std::string& path, const std::string& body, std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        pages_[path] = body;
        delays_[path] = delay;
    }
    // `path` is answered with the header `name`: `value` too.
    void add_with_header(const std::string& path, const std::string& html, const std::string& name,
                         const std::string& value) {
        std::lock_guard lock(mutex_);
        pages_[path] = html;
        headers_[path] = {name, value};
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::string> pages_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::map<std::string, std::pair<std::string, std::string>> headers_;
};

inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        platform::web::wait_for_work(10);
    }
    return done();
}

inline std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Whether the tests have an X display to put the engine's windows on: the
// one resource a caller may skip for. With a display, an engine that does
// not start is the fault the tests are there to find.
inline bool have_display() {
    char const* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

// Starts the engine as the program does; false when it does not start (check
// have_display() first). The engine keeps its first data folder
// (`cache_path`, none: nothing kept on disk) for the whole process.
// `early_web_process`: the program's own set-up, a web process started
// (with a blank view of its own) before the first browser.
inline bool start_engine(const std::vector<std::string>& trusted, const std::string& log_path,
                         const std::string& cache_path = "", bool early_web_process = false) {
    if (!have_display()) return false;
    set_debug_log_path_for_tests(log_path);
    set_trusted_origins(trusted);
    platform::web::Settings settings;
    settings.extension_dir = std::string(YONU_BIN_DIR) + "/web-extensions";
    settings.render_init_data = render_init_data();
    settings.cache_path = cache_path;
    settings.start_web_process_early = early_web_process;
    return platform::web::initialize(settings, std::make_shared<YonuApp>());
}

// A recording as the recorder leaves it: H.264 and AAC in MP4, its index
// at the end (the player has to ask for ranges to find it). False when
// FFmpeg failed.
inline bool make_recording(const std::string& path, int seconds = 6) {
    platform::ChildProcess make;
    platform::SpawnOptions o;
    const std::string d = std::to_string(seconds);
    o.argv = {std::string(YONU_BIN_DIR) + "/ffmpeg",
              "-nostdin",
              "-loglevel",
              "error",
              "-f",
              "lavfi",
              "-i",
              "testsrc=size=160x90:rate=15:duration=" + d,
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=440:duration=" + d,
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-pix_fmt",
              "yuv420p",
              "-c:a",
              "aac",
              "-y",
              path};
    o.stdin_mode = o.stdout_mode = o.stderr_mode = platform::StreamMode::Null;
    return make.start(o) && make.wait() == 0;
}

// A page script that plays `url` in a <video> and says "video" = "playing"
// once its time has run past a second, or what stopped it.
inline std::string video_player_script(const std::string& url) {
    std::string quoted;
    for (char c : url) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return "const v = document.createElement('video'); v.muted = true; let told = false;"
           "const tell = t => { if (!told) { told = true; yonu.sendMessage('video', t); } };"
           "v.addEventListener('error', () => tell('error ' + (v.error ? v.error.code : '?')));"
           "v.addEventListener('timeupdate', () => { if (v.currentTime > 1) tell('playing'); });"
           "v.src = '" +
           quoted +
           "'; document.body.appendChild(v);"
           "v.play().catch(e => tell('play ' + e.name));";
}

// What this process and its children hold: threads, descriptors and
// resident memory (KiB), from /proc.
struct Holdings {
    long threads = 0, descriptors = 0, rss_kib = 0;
};

inline long count_entries(const std::filesystem::path& dir) {
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

inline long rss_kib_of(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

inline Holdings holdings() {
    Holdings h;
    h.threads = count_entries("/proc/self/task");
    h.descriptors = count_entries("/proc/self/fd");
    h.rss_kib = rss_kib_of("self");
    // The engine's web and network processes are children of this one.
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) h.rss_kib += rss_kib_of(pid);
    }
    return h;
}

// A file of `bytes` bytes that starts with 4096 'm' and is a hole past them
// (reading it costs no disk). False when it could not be written.
inline bool make_sparse_file(const std::string& path, long bytes) {
    std::ofstream f(path, std::ios::binary);
    f << std::string(4096, 'm');
    f.seekp(bytes - 1);
    f.put('\0');
    return static_cast<bool>(f);
}

// A page that starts `n` loads of `url` and reads none of them until the
// test sends it a "release" event, which lets every one of them go at once
// (the answered ones and those still waiting, as a page does when it moves
// on); then one more load reads the first 8 bytes and reports them as
// "after" (status and text). It reports "started" (the loads answered so
// far) 5 s after it opened.
inline std::string unread_loads_page(const std::string& url, int n) {
    return "<html><body><script>const held = [], stop = new AbortController(); let started = 0;"
           "for (let i = 0; i < " +
           std::to_string(n) + "; ++i) fetch('" + url +
           "', {signal: stop.signal}).then(r => { ++started; held.push(r); }, () => {});"
           "setTimeout(() => yonu.sendMessage('started', String(started)), 5000);"
           "addEventListener('release', async () => { stop.abort(); held.length = 0;"
           " const r = await fetch('" +
           url +
           "', {headers: {Range: 'bytes=0-7'}});"
           " yonu.sendMessage('after', r.status + ' ' + (await r.text())); });"
           "</script></body></html>";
}

}  // namespace yonu::testing
