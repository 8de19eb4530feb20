// The loopback video server, over real loopback HTTP: host, token and
// origin checks, path checks, ranges, the health probe and the URLs that
// build_local_file_url gives the pages.
#include "desktop/browser/local_http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>

#include "desktop/util/debug_log.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;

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
        {"/videos/a%0Ab.mp4" + t(), {}, 404},  // the library's route takes no line break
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

    for (const char* range : {"bytes=5000-", "bytes=1000-", "bytes=5-3", "bytes=0-1,2000-"}) {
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

TEST_F(LoopbackServerTest, OverlappingRangesAreMergedAndTooManyGetTheWholeFile) {
    std::string many = "bytes=0-";
    for (int i = 0; i < 15; ++i) many += ",0-";
    std::string too_many = many + ",0-";
    struct Case {
        std::string range;
        int status;
        size_t max_body;  // the answer never carries much more than the file
        std::string content_range;
    };
    const std::vector<Case> cases = {
        {many, 206, 1000, "bytes 0-999/1000"},                        // sixteen copies of the file: one range
        {"bytes=0-99,50-199,200-299", 206, 300, "bytes 0-299/1000"},  // overlapping and adjacent
        {too_many, 200, 1000, ""},
        {"bytes=0-9,500-509", 206, 400, ""},  // apart: two parts
    };
    for (const auto& c : cases) {
        auto r = get("/videos/game.mp4" + t(), {{"Range", c.range}});
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->status, c.status) << c.range;
        EXPECT_LE(r->body.size(), c.max_body) << c.range;
        if (!c.content_range.empty()) {
            EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
        }
    }
    std::string two_thousand = "bytes=0-";
    for (int i = 0; i < 1999; ++i) two_thousand += ",0-";
    auto r = get("/videos/game.mp4" + t(), {{"Range", two_thousand}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), 1000u);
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
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return s;
    };
    const auto send_all = [](int s, const std::string& text) {
        return ::send(s, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    const auto status_line = [](int s) {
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
    for (int s : trickling) EXPECT_EQ(status_line(s), "HTTP/1.1 405 Method Not Allowed");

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

// The server wakes only for connections: an idle one beside the game costs
// nothing.
TEST_F(LoopbackServerTest, TheServerSleepsWhileNoConnectionIsOpen) {
    const auto settled = [] {
        // Bounded: a closed connection ends the watching at once.
        uint64_t last = detail::head_reader_wakeups();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const uint64_t now = detail::head_reader_wakeups();
            if (now == last) return true;
            last = now;
        }
        return false;
    };
    ASSERT_TRUE(settled());
    const uint64_t idle = detail::head_reader_wakeups();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(detail::head_reader_wakeups(), idle);

    httplib::Client c("127.0.0.1", server_.bound_port());
    c.set_connection_timeout(10);
    c.set_read_timeout(10);
    auto r = c.Get(("/videos/game.mp4" + t()).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_GT(detail::head_reader_wakeups(), idle);
    c.stop();
    EXPECT_TRUE(settled());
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
