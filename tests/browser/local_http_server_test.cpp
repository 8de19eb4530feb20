// The loopback video server, over real loopback HTTP: host, token and
// origin checks, path checks, ranges, the health probe and the URLs that
// build_local_file_url gives the pages.
#include "desktop/browser/local_http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>

#include "desktop/util/debug_log.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;

// A client socket connected to the server; a segment size and a receive
// buffer, when given, are set before connecting (they then hold).
int connect_raw(int port, int mss, int rcvbuf) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (mss > 0) (void)::setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    if (rcvbuf > 0) (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool send_all(int s, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t r = ::send(s, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

// The first line of the answer, waited for a bounded time.
std::string status_line(int s) {
    std::string got;
    char buf[256];
    while (got.find("\r\n") == std::string::npos) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) break;
        const ssize_t r = ::recv(s, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got.substr(0, got.find("\r\n"));
}

size_t open_fds() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// The CPU time the whole process spent while `wait` ran.
template <typename F>
double cpu_seconds_over(F wait) {
    const auto now = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    const double before = now();
    wait();
    return now() - before;
}

class LoopbackServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("yonu_loopback_" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "rec" / "clips");
        fs::create_directories(dir_ / "rec" / "sub dir");
        fs::create_directories(dir_ / "outside");
        write(dir_ / "rec" / "game.mp4", 1000);
        write(dir_ / "rec" / "game.json", 2);
        write(dir_ / "rec" / "blob.bin", 3);
        write(dir_ / "rec" / "a b+c.mp4", 4);
        write(dir_ / "rec" / "config.json", 2);
        write(dir_ / "rec" / "empty.mp4", 0);
        write(dir_ / "rec" / "game.jpg", 2);
        write(dir_ / "rec" / "notes.json", 2);
        write(dir_ / "rec" / "orphan.jpg", 2);
        write(dir_ / "rec" / ".hidden.mp4", 2);
        write(dir_ / "rec" / "id_rsa", 2);
        write(dir_ / "outside" / "x.mp4", 5);
        fs::create_symlink(dir_ / "outside" / "x.mp4", dir_ / "rec" / "link.mp4");
        set_debug_log_path_for_tests((dir_ / "log.txt").string());
        server_.set_root_provider([this] { return (dir_ / "rec").string(); });
        server_.set_allowed_origins({"https://app.yonu.gg/", "///"});
        ASSERT_TRUE(server_.start());
    }
    void TearDown() override {
        server_.stop();
        set_debug_log_path_for_tests("");
        fs::remove_all(dir_);
    }
    static void write(const fs::path& p, size_t n) {
        std::ofstream f(p, std::ios::binary);
        for (size_t i = 0; i < n; ++i) f.put(static_cast<char>('a' + i % 26));
    }
    httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
        httplib::Client c("127.0.0.1", server_.bound_port());
        c.set_url_encode(false);  // the paths below are sent as written
        return c.Get(path.c_str(), headers);
    }
    std::string t() { return "?t=" + server_.secret(); }

    fs::path dir_;
    LocalHttpServer server_;
};

TEST_F(LoopbackServerTest, ChecksAndAnswers) {
    const std::string base = server_.base_url();
    ASSERT_EQ(base, "http://127.0.0.1:" + std::to_string(server_.bound_port()));
    ASSERT_EQ(server_.secret().size(), 64u);
    const std::string port = std::to_string(server_.bound_port());

    struct Case {
        std::string path;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"/videos/game.mp4" + t(), {{"Host", "localhost:" + port}}, 421},
        {"/videos/game.mp4", {}, 401},
        {"/videos/game.mp4?t=abc", {}, 401},
        {"/videos/game.mp4" + t(), {{"Origin", "https://evil.example"}}, 403},
        {"/videos/game.mp4" + t(), {{"Origin", "https://app.yonu.gg/"}}, 403},
        {"/videos/game.mp4" + t(), {{"Origin", "null"}}, 200},
        {"/videos/%2e%2e/outside/x.mp4" + t(), {}, 403},
        {"/videos/%2E%2E%2Foutside%2Fx.mp4" + t(), {}, 403},
        {"/videos/%5Cgame.mp4" + t(), {}, 403},
        {"/videos/C:%5Cx.mp4" + t(), {}, 403},
        {"/videos/a%00b.mp4" + t(), {}, 403},
        {"/videos/a%0Ab.mp4" + t(), {}, 403},
        {"/videos/link.mp4" + t(), {}, 403},
        {"/videos/clips" + t(), {}, 403},
        {"/videos/config.json" + t(), {}, 403},
        // Only the library's files: videos, and thumbnails and sidecars of a video.
        {"/videos/game.jpg" + t(), {}, 200},
        {"/videos/game.json" + t(), {}, 200},
        {"/videos/notes.json" + t(), {}, 403},
        {"/videos/orphan.jpg" + t(), {}, 403},
        {"/videos/blob.bin" + t(), {}, 403},
        {"/videos/id_rsa" + t(), {}, 403},
        {"/videos/.hidden.mp4" + t(), {}, 403},
        {"/videos/missing.mp4" + t(), {}, 404},
        {"/videos/a%20b%2Bc.mp4" + t(), {}, 200},
        {"/videos/a+b%2Bc.mp4" + t(), {}, 200},
    };
    for (const auto& c : cases) {
        auto r = get(c.path, c.headers);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
    }

    auto r = get("/videos/game.mp4" + t(), {{"Origin", "https://app.yonu.gg"}, {"Range", "bytes=100-199"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 100-199/1000");
    EXPECT_EQ(r->body.size(), 100u);
    EXPECT_EQ(r->body.substr(0, 2), "wx");  // byte 100 is 'a' + 100 % 26
    EXPECT_EQ(r->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "https://app.yonu.gg");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");

    for (const char* range : {"bytes=5000-", "bytes=1000-", "bytes=5-3", "bytes=-0", "bytes=x-"}) {
        r = get("/videos/game.mp4" + t(), {{"Range", range}});
        ASSERT_TRUE(r) << range;
        EXPECT_EQ(r->status, 416) << range;
    }
    r = get("/videos/game.mp4" + t());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), 1000u);
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
    EXPECT_EQ(get("/videos/game.json" + t())->get_header_value("Content-Type"), "application/json");
    r = get("/videos/empty.mp4" + t());  // nothing to stream: still a whole, empty answer
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());

    r = get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(get("/healthz", {{"Host", "evil:1"}})->status, 421);

    // The token is never logged.
    std::ifstream log(dir_ / "log.txt");
    std::string all((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(all.find(server_.secret()), std::string::npos);
    EXPECT_NE(all.find("(token len=64)"), std::string::npos);
    EXPECT_NE(all.find("[LocalHttp] check_request rejected status=421"), std::string::npos);
}

TEST(LoopbackRanges, OneRangeIsServedAndAnythingElseIsTheWholeFileOr416) {
    using detail::RangeAnswer;
    std::string many = "bytes=0-0";
    for (int i = 0; i < 2000; ++i) many += ",0-0";
    struct Case {
        std::string header;
        int64_t size;
        RangeAnswer answer;
        int64_t first, last;
    };
    const std::vector<Case> cases = {
        {"bytes=100-199", 1000, RangeAnswer::partial, 100, 199},
        {"bytes=0-", 1000, RangeAnswer::partial, 0, 999},
        {"bytes=500-99999", 1000, RangeAnswer::partial, 500, 999},
        {"bytes=0-99999999999999999999999", 1000, RangeAnswer::partial, 0, 999},
        {"bytes=-100", 1000, RangeAnswer::partial, 900, 999},
        {"bytes=-5000", 1000, RangeAnswer::partial, 0, 999},
        {" bytes= 10 - 20 ", 1000, RangeAnswer::partial, 10, 20},
        {"bytes=999-999", 1000, RangeAnswer::partial, 999, 999},
        // Several ranges, whatever they ask, and other units: the whole file.
        {"bytes=0-9,500-509", 1000, RangeAnswer::whole, 0, 0},
        {"bytes=0-1,2000-", 1000, RangeAnswer::whole, 0, 0},
        {many, 1000, RangeAnswer::whole, 0, 0},
        {"items=0-1", 1000, RangeAnswer::whole, 0, 0},
        {"", 1000, RangeAnswer::whole, 0, 0},
        // One range that names no byte, or is not written as one.
        {"bytes=1000-", 1000, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 1000, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=5-3", 1000, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=-0", 1000, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=-5", 0, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=", 1000, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=5", 1000, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=-", 1000, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=+5-", 1000, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=-5-9", 1000, RangeAnswer::unsatisfiable, 0, 0},
    };
    for (const auto& c : cases) {
        int64_t first = -7, last = -7;
        EXPECT_EQ(detail::plan_range(c.header, c.size, first, last), c.answer) << c.header.substr(0, 40);
        if (c.answer == RangeAnswer::partial) {
            EXPECT_EQ(first, c.first) << c.header;
            EXPECT_EQ(last, c.last) << c.header;
        }
    }
}

TEST_F(LoopbackServerTest, SeveralRangesGetTheWholeFileOnce) {
    std::string two_thousand = "bytes=0-";
    for (int i = 0; i < 1999; ++i) two_thousand += ",0-";
    for (const std::string& range : {std::string("bytes=0-9,500-509"), two_thousand}) {
        auto r = get("/videos/game.mp4" + t(), {{"Range", range}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body.size(), 1000u);
        EXPECT_FALSE(r->has_header("Content-Range"));
    }
    // The health probe's answer is fixed: no range applies to it.
    auto r = get("/healthz", {{"Range", "bytes=0-0,0-0,0-0"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
}

// Clients that send their request head a byte at a time, more of them than
// the server has workers, without any token: a good request still gets its
// answer, and the slow ones are cut.
TEST_F(LoopbackServerTest, SlowHeadsDoNotStallTheServer) {
    const int port = server_.bound_port();
    std::vector<int> slow;
    for (int i = 0; i < 20; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::send(s, "GET /videos/game.mp4 HTTP/1.1\r\nHo", 34, MSG_NOSIGNAL), 34);
        slow.push_back(s);
    }
    // They go on dribbling while the good request is made (bounded: 12 s).
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        for (int round = 0; round < 120 && !stop; ++round) {
            for (int s : slow) (void)::send(s, "o", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(10);
    c.set_read_timeout(10);
    auto r = c.Get(("/videos/game.mp4" + t()).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), 1000u);
    // Every slow client is hung up on (read: end of stream or reset).
    for (int s : slow) {
        pollfd p{s, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 10000), 1);
        char buf[64];
        EXPECT_LE(::recv(s, buf, sizeof buf, MSG_DONTWAIT), 0);
    }
    stop = true;
    dribble.join();
    for (int s : slow) ::close(s);
}

// Requests with bodies, sent slowly (a byte now and then) and fast (a huge
// PUT), beside slow heads and with no token: each is refused at once without
// its body being read, a good request is answered at once all the while, and
// the server's memory stays flat.
TEST_F(LoopbackServerTest, BodiesAreRefusedUnreadAndStallNothing) {
    const int port = server_.bound_port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const auto connect_one = [&] {
        const int s = connect_raw(port, 0, 0);
        EXPECT_GE(s, 0);
        return s;
    };

    std::vector<int> trickling;
    const char* const methods[] = {"POST", "PUT", "PATCH", "DELETE"};
    for (int i = 0; i < 16; ++i) {
        const int s = connect_one();
        // A length past 64 bits on one of them: refused all the same.
        const char* const length = i == 5 ? "18446744073709551617" : "100000000";
        ASSERT_TRUE(send_all(
            s, std::string(methods[i % 4]) + " /x HTTP/1.1\r\n" + host + "Content-Length: " + length + "\r\n\r\nab"));
        trickling.push_back(s);
    }
    std::vector<int> slow_heads;
    for (int i = 0; i < 4; ++i) {
        const int s = connect_one();
        ASSERT_TRUE(send_all(s, "GET /videos/game.mp4 HTTP/1.1\r\nHo"));
        slow_heads.push_back(s);
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (int round = 0; round < 60 && !stop; ++round) {  // bounded: 6 s
            for (int s : trickling) (void)::send(s, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int s : slow_heads) (void)::send(s, "o", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // Good requests, before and after the slow heads' time runs out.
    for (int i = 0; i < 8; ++i) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(2);
        c.set_read_timeout(2);
        auto r = c.Get(("/videos/game.mp4" + t()).c_str());
        ASSERT_TRUE(r) << "good request " << i << " unanswered";
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body.size(), 1000u);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (size_t i = 0; i < trickling.size(); ++i) {
        // The length past 64 bits is refused by the HTTP library itself,
        // before any route, as too large.
        EXPECT_EQ(status_line(trickling[i]),
                  i == 5 ? "HTTP/1.1 413 Content Too Large" : "HTTP/1.1 405 Method Not Allowed");
    }

    // One PUT with a 200 MiB body, sent as fast as the server takes it.
    const auto rss_kib = [] {
        std::ifstream in("/proc/self/status");
        std::string key;
        long value = 0;
        while (in >> key) {
            if (key == "VmRSS:") {
                in >> value;
                return value;
            }
            in.ignore(1 << 20, '\n');
        }
        return value;
    };
    const long before = rss_kib();
    const int put = connect_one();
    ASSERT_TRUE(
        send_all(put, "PUT /videos/game.mp4" + t() + " HTTP/1.1\r\n" + host + "Content-Length: 209715200\r\n\r\n"));
    const std::string chunk(1 << 20, 'z');
    size_t sent = 0;
    while (sent < (200u << 20)) {
        pollfd p{put, POLLOUT, 0};
        if (::poll(&p, 1, 1000) != 1 || (p.revents & (POLLERR | POLLHUP))) break;
        const ssize_t r = ::send(put, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r <= 0) break;
        sent += static_cast<size_t>(r);
    }
    EXPECT_LT(sent, 64u << 20) << "the server read the body";
    EXPECT_LT(rss_kib() - before, 32 * 1024);
    EXPECT_EQ(status_line(put), "HTTP/1.1 405 Method Not Allowed");
    ::close(put);

    stop = true;
    trickle.join();
    for (int s : trickling) ::close(s);
    for (int s : slow_heads) ::close(s);
}

// Clients that never read what they asked for, with a small segment size
// and receive buffer, sixteen of them, some asking the health probe for
// thousands of ranges and some a large video, beside a flood of idle
// connections well past the server's limits: a good request is answered
// promptly all the while, the server holds a bounded number of descriptors,
// stays idle once the flood ends, writes a bounded log, and stops at once.
TEST_F(LoopbackServerTest, ClientsThatNeverReadAndAFloodOfIdleConnectionsStallNothing) {
    write(dir_ / "rec" / "big.mp4", size_t{8} << 20);
    const int port = server_.bound_port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const fs::path log = dir_ / "log.txt";
    const auto log_before = fs::file_size(log);

    // Idle first: the server costs nothing while nothing happens.
    const double idle_cpu = cpu_seconds_over([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    EXPECT_LT(idle_cpu, 0.1);

    std::string ranges = "bytes=0-0";
    while (ranges.size() < 8000) ranges += ",0-0";
    std::vector<int> stalled;
    for (int i = 0; i < 16; ++i) {
        const int s = connect_raw(port, 536, 1024);
        ASSERT_GE(s, 0);
        const std::string target = i % 2 ? "/healthz" : "/videos/big.mp4" + t();
        const std::string range = i % 2 ? ranges : "bytes=0-,0-,0-,0-";
        ASSERT_TRUE(send_all(s, "GET " + target + " HTTP/1.1\r\n" + host + "Range: " + range + "\r\n\r\n"));
        stalled.push_back(s);
    }

    // The flood: idle connections, ten times what the server takes, each
    // kept open until 400 newer ones are (the client's descriptors are few).
    const size_t baseline_fds = open_fds();
    std::atomic<bool> flooding{true};
    std::deque<int> flood;
    size_t flooded = 0;
    std::mutex flood_mutex;
    std::atomic<bool> flood_done{false};
    std::thread flooder([&] {
        for (int round = 0; round < 40 && flooding; ++round) {  // bounded: 1600 connections over 4 s
            for (int i = 0; i < 40; ++i) {
                const int s = connect_raw(port, 0, 0);
                if (s < 0) continue;
                std::lock_guard lock(flood_mutex);
                flood.push_back(s);
                ++flooded;
                if (flood.size() > 400) {
                    ::close(flood.front());
                    flood.pop_front();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        flood_done = true;
    });
    size_t most_server_fds = 0;
    // Good requests all through the flood, however long a loaded machine
    // takes to send it (bounded).
    for (int i = 0; i < 10 || (!flood_done && i < 60); ++i) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(5);
        c.set_read_timeout(5);
        const auto asked = std::chrono::steady_clock::now();
        auto r = c.Get(("/videos/game.mp4" + t()).c_str());
        const auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(r) << "good request " << i << " unanswered";
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body.size(), 1000u);
        EXPECT_LT(took, std::chrono::seconds(2)) << "good request " << i;
        {
            std::lock_guard lock(flood_mutex);
            const size_t ours = stalled.size() + flood.size();
            const size_t all = open_fds();
            most_server_fds = std::max(most_server_fds, all > baseline_fds + ours ? all - baseline_fds - ours : 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    flooding = false;
    flooder.join();
    EXPECT_GT(flooded, 1000u);
    EXPECT_LT(most_server_fds, 160u);

    // The flood over, the clients that do not read still connected: the
    // server waits on them without spinning.
    const double busy_cpu = cpu_seconds_over([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    EXPECT_LT(busy_cpu, 0.2);

    const auto stopping = std::chrono::steady_clock::now();
    server_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(1));

    // Refusals and cut connections by the hundred: a few lines each second.
    EXPECT_LT(fs::file_size(log) - log_before, uintmax_t{64} * 1024);
    for (int s : stalled) ::close(s);
    for (int s : flood) ::close(s);
}

// More clients than the server has places, each with the token, each taking
// a big video and never reading it: the oldest of them gives way, and a good
// request is answered at once.
TEST_F(LoopbackServerTest, AnsweredClientsThatNeverReadGiveWayToANewRequest) {
    write(dir_ / "rec" / "big.mp4", size_t{8} << 20);
    const int port = server_.bound_port();
    const std::string head =
        "GET /videos/big.mp4" + t() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // All of it well within the 10 s after which the server drops an idle
    // client anyway: the places come from the oldest answered clients.
    const auto began = std::chrono::steady_clock::now();
    std::vector<int> readers;
    for (int i = 0; i < 200; ++i) {
        const int s = connect_raw(port, 536, 1024);
        if (s < 0) continue;
        if (send_all(s, head)) {
            readers.push_back(s);
        } else {
            ::close(s);
        }
    }
    EXPECT_GE(readers.size(), 150u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    const auto asked = std::chrono::steady_clock::now();
    auto r = c.Get(("/videos/game.mp4" + t()).c_str());
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(r) << "the good request was not answered";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), 1000u);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
    for (int s : readers) ::close(s);
}

// A Range header of 16 KiB, far past what a player sends, on the library's
// thread with its 2 MiB stack: a clean refusal, and the server serves on.
TEST_F(LoopbackServerTest, AHugeRangeHeaderIsRefusedCleanly) {
    const int port = server_.bound_port();
    std::string ranges = "bytes=0-0";
    while (ranges.size() < size_t{16} * 1024) ranges += ",0-0";
    for (const std::string& target : {"/videos/game.mp4" + t(), std::string("/healthz")}) {
        const int s = connect_raw(port, 0, 0);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(send_all(s, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nRange: " + ranges + "\r\n\r\n"));
        const std::string line = status_line(s);
        EXPECT_TRUE(line.rfind("HTTP/1.1 431", 0) == 0 || line.rfind("HTTP/1.1 416", 0) == 0) << line;
        ::close(s);
    }
    auto r = get("/videos/game.mp4" + t());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// The file asked for is swapped, again and again, for a link leading out of
// the folder and for a named pipe, while the page asks for it: nothing from
// outside is ever sent, and every request is answered.
TEST_F(LoopbackServerTest, AFileSwappedForALinkOrAPipeIsNeverServedFromOutside) {
    const fs::path rec = dir_ / "rec";
    const std::string outside = "abcde";  // dir_/outside/x.mp4
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        const fs::path tmp = rec / ".swap.tmp";
        for (int i = 0; swapping && i < 200000; ++i) {
            std::error_code ec;
            fs::remove(tmp, ec);
            if (i % 3 == 0)
                std::ofstream(tmp) << "inside-file";
            else if (i % 3 == 1)
                fs::create_symlink(dir_ / "outside" / "x.mp4", tmp, ec);
            else
                ::mkfifo(tmp.c_str(), 0600);
            fs::rename(tmp, rec / "swap.mp4", ec);
        }
    });
    int served = 0, from_outside = 0, unanswered = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until && unanswered == 0) {
        httplib::Client c("127.0.0.1", server_.bound_port());
        c.set_connection_timeout(3);
        c.set_read_timeout(3);
        auto r = c.Get(("/videos/swap.mp4" + t()).c_str());
        if (!r) {
            ++unanswered;
            continue;
        }
        if (r->status == 200) ++served;
        if (r->body == outside) ++from_outside;
    }
    swapping = false;
    swapper.join();
    EXPECT_EQ(from_outside, 0);
    EXPECT_EQ(unanswered, 0);
    EXPECT_GT(served, 0);
}

TEST_F(LoopbackServerTest, OriginsAndLifecycle) {
    EXPECT_TRUE(server_.origin_allowed("https://app.yonu.gg"));
    EXPECT_FALSE(server_.origin_allowed("https://app.yonu.gg/"));
    EXPECT_FALSE(server_.origin_allowed(""));
    EXPECT_FALSE(server_.token_ok(""));
    EXPECT_TRUE(server_.token_ok(server_.secret()));

    const std::string old_token = server_.secret();
    const int old_port = server_.bound_port();
    EXPECT_TRUE(server_.start());  // already running: same server
    EXPECT_EQ(server_.secret(), old_token);
    server_.stop();
    EXPECT_EQ(server_.base_url(), "");
    EXPECT_EQ(server_.secret(), "");
    EXPECT_FALSE(server_.token_ok(old_token));
    ASSERT_TRUE(server_.start());
    EXPECT_NE(server_.secret(), old_token);
    (void)old_port;
    auto r = get("/videos/game.mp4?t=" + old_token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    server_.set_root_provider(nullptr);
    EXPECT_EQ(get("/videos/game.mp4" + t())->status, 503);
}

TEST(LoopbackPaths, DecodeAndCheck) {
    EXPECT_EQ(detail::decode_video_path("a%20b+c%2B%zz%4"), "a b c+%zz%4");
    EXPECT_EQ(detail::check_video_path(""), 400);
    EXPECT_EQ(detail::check_video_path("/abs"), 403);
    EXPECT_EQ(detail::check_video_path("C:x"), 403);
    EXPECT_EQ(detail::check_video_path("a/../b"), 403);
    EXPECT_EQ(detail::check_video_path("a\\..\\b"), 403);
    EXPECT_EQ(detail::check_video_path(".."), 403);
    EXPECT_EQ(detail::check_video_path("a/..b/c..d"), 0);
}

TEST(BuildLocalFileUrl, LoopbackInsideRootSchemeOtherwise) {
    const fs::path dir = fs::temp_directory_path() / ("yonu_urls_" + std::to_string(::getpid()));
    fs::create_directories(dir / "rec" / "sub dir");
    auto& srv = g_local_http_server();
    srv.set_root_provider([dir] { return (dir / "rec").string(); });
    const std::string outside = (dir / "other file.mp4").string();
    // Not running: always the scheme URL.
    EXPECT_EQ(build_local_file_url((dir / "rec" / "a.mp4").string()),
              "yonu://local/" + (dir / "rec").string().substr(1) + "/a.mp4");
    ASSERT_TRUE(srv.start());
    const std::string base = srv.base_url(), tok = srv.secret();
    EXPECT_EQ(build_local_file_url((dir / "rec" / "a b+c.mp4").string()), base + "/videos/a%20b%2Bc.mp4?t=" + tok);
    EXPECT_EQ(build_local_file_url((dir / "rec" / "sub dir" / "x.json").string()),
              base + "/videos/sub%20dir/x.json?t=" + tok);
    EXPECT_EQ(build_local_file_url(outside), "yonu://local/" + dir.string().substr(1) + "/other%20file.mp4");

    // A name the builder encodes comes back decoded to the same file.
    {
        std::ofstream(dir / "rec" / "a b+c.mp4") << "xyz";
        const std::string u = build_local_file_url((dir / "rec" / "a b+c.mp4").string());
        httplib::Client c("127.0.0.1", srv.bound_port());
        auto r = c.Get(u.substr(base.size()).c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "xyz");
    }
    srv.stop();
    srv.set_root_provider(nullptr);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace yonu
