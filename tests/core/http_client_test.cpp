#include "desktop/core/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>

#include "peers/harness/hung_peer.h"
#include "peers/harness/peer_server.h"
#include "peers/harness/trickle_peer.h"
#include "platform/http.h"

namespace yonu {
namespace {

using peers::PeerServer;
using peers::Reply;
namespace fs = std::filesystem;

// Generous limits for tests that are not about time-outs: a loaded test
// machine must not turn a slow handshake into a failure.
constexpr HttpClient::Timeouts kRelaxed{30000, 30000, 30000, 30000};

struct TestClient : HttpClient {
    TestClient() { set_timeouts(kRelaxed, kRelaxed); }
};

// A loopback port with nothing listening on it.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bool const bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    return bound ? ntohs(addr.sin_port) : 1;
}

class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "yonu-http-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(std::string const& name, std::size_t size) const {
        std::string p = path_ + "/" + name;
        std::ofstream out(p, std::ios::binary);
        std::string block(std::size_t{64} * 1024, 'y');
        for (std::size_t left = size; left > 0;) {
            auto n = std::min(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        return p;
    }
    std::string const& path() const { return path_; }

private:
    std::string path_;
};

TEST(HttpClient, StatusBodyAndQuery) {
    PeerServer peer;
    peer.on("GET", "/empty", Reply::status_only(204));
    peer.on("GET", "/missing", Reply::json(R"({"error":"nope"})", 404));
    peer.on("GET", "/manifest.json", Reply::json(R"({"v":1})"));
    ASSERT_TRUE(peer.start());
    TestClient client;

    auto r = client.get(peer.url("/empty"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.error, "");

    r = client.get(peer.url("/missing"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"nope"})");
    EXPECT_EQ(r.error, "");

    r = client.get(peer.url("/manifest.json?nocache=12345"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, R"({"v":1})");
    auto const reqs = peer.requests("GET", "/manifest.json");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "nocache=12345");
    EXPECT_EQ(reqs[0].header("User-Agent"), "YonuDesktop/1.0");
    EXPECT_FALSE(reqs[0].has_header("Accept"));
    EXPECT_FALSE(reqs[0].has_header("Authorization"));
}

TEST(HttpClient, MethodsBodiesAndHeaders) {
    PeerServer peer;
    peer.on("*", "/api/*", Reply::json("{}"));
    ASSERT_TRUE(peer.start());
    TestClient client;
    client.set_auth_token("tok-1");
    client.set_basic_auth("riot", "s3cr3t");

    EXPECT_TRUE(client.post(peer.url("/api/a"), R"({"x":1})").ok);
    EXPECT_TRUE(client.put(peer.url("/api/b"), "", {{"content-type", "text/plain"}, {"X-Yonu-Match", "BR1_9"}}).ok);
    EXPECT_TRUE(client.patch(peer.url("/api/c"), "p").ok);
    EXPECT_TRUE(client.del(peer.url("/api/d")).ok);
    client.set_auth_token("");
    EXPECT_TRUE(client.get(peer.url("/api/e")).ok);

    auto const reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, R"({"x":1})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].header("Content-Type"), "text/plain");
    EXPECT_EQ(reqs[1].header("X-Yonu-Match"), "BR1_9");
    EXPECT_EQ(reqs[1].body_size, 0u);
    EXPECT_EQ(reqs[1].header("Content-Length"), "0");
    EXPECT_EQ(reqs[2].method, "PATCH");
    EXPECT_EQ(reqs[3].method, "DELETE");
    EXPECT_FALSE(reqs[3].has_header("Content-Type"));

    // Both Authorization lines while the token is set; only Basic after clearing it.
    std::vector<std::string> auth0, auth4;
    for (auto const& [k, v] : reqs[0].headers)
        if (k == "Authorization") auth0.push_back(v);
    for (auto const& [k, v] : reqs[4].headers)
        if (k == "Authorization") auth4.push_back(v);
    EXPECT_EQ(auth0, (std::vector<std::string>{"Bearer tok-1", "Basic " + HttpClient::base64_encode("riot:s3cr3t")}));
    EXPECT_EQ(auth4, (std::vector<std::string>{"Basic cmlvdDpzM2NyM3Q="}));
}

TEST(HttpClient, FollowsRedirectsLikeTheSystemStack) {
    PeerServer peer;
    Reply moved = Reply::status_only(302);
    moved.headers = {{"Location", "/new"}};
    peer.on("GET", "/old", moved);
    peer.on("GET", "/new", Reply::json(R"({"here":true})"));
    ASSERT_TRUE(peer.start());
    TestClient client;
    auto const r = client.get(peer.url("/old"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, R"({"here":true})");

    platform::HttpRequest plain;  // the bare transport follows only when asked
    plain.url = peer.url("/old");
    EXPECT_EQ(platform::http_perform(plain).status, 302);
}

// A credential of a header of its own (the agent's) never reaches the host
// a redirect points to: such a request takes the 3xx as its answer. The
// other host is "localhost" where the request went to 127.0.0.1, a host
// change as the transport sees it.
TEST(HttpClient, CredentialHeadersFollowNoRedirect) {
    PeerServer other;
    other.on("*", "/*", Reply::json(R"({"taken":true})"));
    ASSERT_TRUE(other.start());
    PeerServer peer;
    Reply moved = Reply::status_only(302);
    moved.headers = {{"Location", "http://localhost:" + std::to_string(other.port()) + "/grab"}};
    peer.on("*", "/agentes/sinal", moved);
    ASSERT_TRUE(peer.start());
    TestClient client;
    auto const got = client.get(peer.url("/agentes/sinal"), {{"X-Yonu-Agente", "cred-secreta-1"}});
    auto const posted = client.post(peer.url("/agentes/sinal"), "{}", {{"x-yonu-agente", "cred-secreta-1"}});
    for (auto const& r : {got, posted}) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status, 302);
    }
    for (auto const& r : other.requests()) EXPECT_FALSE(r.has_header("X-Yonu-Agente")) << r.path;
    EXPECT_EQ(peer.requests().size(), 2u);

    // Without such a header the redirect is still followed.
    EXPECT_TRUE(client.get(peer.url("/agentes/sinal"), {{"Accept", "application/json"}}).ok);
}

TEST(HttpClient, LineBreaksCannotAddHeaders) {
    PeerServer peer;
    peer.on("GET", "/h", Reply::json("{}"));
    ASSERT_TRUE(peer.start());
    TestClient client;
    client.set_auth_token("tok\r\nX-Injected: 1");
    ASSERT_TRUE(client.get(peer.url("/h"), {{"X-Match", "a\nX-Other: 2"}}).ok);
    auto const reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has_header("X-Injected"));
    EXPECT_FALSE(reqs[0].has_header("X-Other"));
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tokX-Injected: 1");
}

TEST(HttpClient, Base64) {
    EXPECT_EQ(HttpClient::base64_encode(""), "");
    EXPECT_EQ(HttpClient::base64_encode("f"), "Zg==");
    EXPECT_EQ(HttpClient::base64_encode("fo"), "Zm8=");
    EXPECT_EQ(HttpClient::base64_encode("foo"), "Zm9v");
    EXPECT_EQ(HttpClient::base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(HttpClient::base64_encode(std::string("\xFF\xFE\x00", 3)), "//4A");
}

TEST(HttpClient, TransportFailuresComeBackAsTexts) {
    TestClient client;
    auto r = client.get("http://127.0.0.1:" + std::to_string(closed_port()) + "/x");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "WinHttpSendRequest falhou, erro: 12029");

    r = client.get("ftp://127.0.0.1/x");
    EXPECT_EQ(r.error, "Falha ao parsear URL: ftp://127.0.0.1/x");
    r = client.get("no url");
    EXPECT_EQ(r.error, "Falha ao parsear URL: no url");
}

TEST(HttpClient, CutOffBodyIsNotASuccess) {
    PeerServer peer;
    Reply cut = Reply::text(std::string(100000, 'z'));
    cut.drop_after = 1000;
    peer.on("GET", "/file", cut);
    ASSERT_TRUE(peer.start());
    TestClient client;
    auto const r = client.get(peer.url("/file"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.error.rfind("WinHttpQueryDataAvailable falhou, erro: ", 0), 0u) << r.error;
}

TEST(HttpClient, ReceiveTimeout) {
    PeerServer peer;
    Reply slow = Reply::json("{}");
    slow.delay = std::chrono::seconds(30);
    peer.on("GET", "/slow", slow);
    ASSERT_TRUE(peer.start());
    TestClient client;
    client.set_timeouts({5000, 5000, 5000, 800}, HttpClient::kUploadTimeouts);
    auto const t0 = std::chrono::steady_clock::now();
    auto const r = client.get(peer.url("/slow"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "WinHttpReceiveResponse falhou, erro: 12002");
}

TEST(HttpClient, BodyStallTimeout) {
    PeerServer peer;
    peer.on("GET", "/stall", Reply::event_stream({"first piece"}, /*hold_open=*/true));
    ASSERT_TRUE(peer.start());
    TestClient client;
    client.set_timeouts({5000, 5000, 5000, 800}, HttpClient::kUploadTimeouts);
    auto const r = client.get(peer.url("/stall"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.error, "WinHttpQueryDataAvailable falhou, erro: 12002");
}

// A self-signed https peer and one signed by the test CA, both answering "/".
struct TlsPeers {
    PeerServer self_signed{PeerServer::Scheme::https, /*self_signed=*/true};
    PeerServer ca_signed{PeerServer::Scheme::https};
    bool start() {
        self_signed.on("GET", "/", Reply::json("{}"));
        ca_signed.on("GET", "/", Reply::json("{}"));
        return self_signed.start() && ca_signed.start();
    }
};

// Certificate checks: on by default, off only for loopback hosts, a CA file
// trusted on request.
TEST(HttpClient, CertificateChecks) {
    TlsPeers tls;
    ASSERT_TRUE(tls.start());

    TestClient client;
    auto r = client.get(tls.self_signed.url("/"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "WinHttpSendRequest falhou, erro: 12175");

    client.set_skip_ssl_verify(true);
    EXPECT_TRUE(client.get(tls.self_signed.url("/")).ok);
    std::string const localhost_url = "https://localhost:" + std::to_string(tls.self_signed.port()) + "/";
    EXPECT_TRUE(client.get(localhost_url).ok);

    TestClient trusting;
    EXPECT_FALSE(trusting.get(tls.ca_signed.url("/")).ok);
    trusting.set_ca_file(tls.ca_signed.ca_file());
    EXPECT_TRUE(trusting.get(tls.ca_signed.url("/")).ok);
    EXPECT_TRUE(trusting.get("https://localhost:" + std::to_string(tls.ca_signed.port()) + "/").ok);
    // The CA does not vouch for the self-signed server.
    EXPECT_FALSE(trusting.get(tls.self_signed.url("/")).ok);

    // Skipping has no effect over http.
    PeerServer plain;
    plain.on("GET", "/", Reply::json("{}"));
    ASSERT_TRUE(plain.start());
    EXPECT_TRUE(client.get(plain.url("/")).ok);
}

// Trust stores are built once and shared between connections: one built
// from an anchor file must not outlive the file's content.
TEST(HttpTransport, AnExtraTrustAnchorIsReadAgainWhenItsFileChanges) {
    TlsPeers tls;
    ASSERT_TRUE(tls.start());

    TempDir dir;
    std::string const anchor = dir.path() + "/anchor.pem";
    // Replaced the way an editor or installer does: a new file moved over it.
    auto put = [&](std::string const& text) {
        std::string const next = anchor + ".new";
        std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
        fs::rename(next, anchor);
    };
    auto read = [](std::string const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto get = [&](PeerServer const& server) {
        platform::HttpRequest req;
        req.timeouts = {30000, 30000, 30000, 30000};
        req.url = server.url("/");
        req.ca_file = anchor;
        return platform::http_perform(req);
    };

    put(read(tls.ca_signed.ca_file()));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(get(tls.ca_signed).status, 200);
        EXPECT_EQ(get(tls.self_signed).error, platform::HttpErrorKind::tls);
    }
    put(read(peers::test_pki().self_signed_cert_file));
    EXPECT_EQ(get(tls.self_signed).status, 200);
    EXPECT_EQ(get(tls.ca_signed).error, platform::HttpErrorKind::tls);
    // No certificate in it, or no file: nothing is trusted through it.
    put("not a certificate\n");
    EXPECT_EQ(get(tls.self_signed).error, platform::HttpErrorKind::tls);
    fs::remove(anchor);
    EXPECT_EQ(get(tls.self_signed).error, platform::HttpErrorKind::tls);
    put(read(tls.ca_signed.ca_file()));
    EXPECT_EQ(get(tls.ca_signed).status, 200);
}

TEST(HttpTransport, CertificateSkipIsRefusedForOtherHosts) {
    PeerServer self_signed(PeerServer::Scheme::https, /*self_signed=*/true);
    self_signed.on("GET", "/", Reply::json("{}"));
    ASSERT_TRUE(self_signed.start());
    auto const port = std::to_string(self_signed.port());

    platform::HttpRequest req;
    req.timeouts = {30000, 30000, 30000, 30000};
    req.url = "https://api.yonu.test:" + port + "/";
    req.resolve = {"api.yonu.test:" + port + ":127.0.0.1"};
    req.skip_cert_checks = true;
    req.headers = {{"Authorization", "Bearer secret"}};
    auto const r = platform::http_perform(req);
    EXPECT_TRUE(r.cert_skip_refused);
    EXPECT_EQ(r.error, platform::HttpErrorKind::tls);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(self_signed.count("GET", "/"), 0u);

    req.url = "https://127.0.0.1:" + port + "/";
    auto const ok = platform::http_perform(req);
    EXPECT_FALSE(ok.cert_skip_refused);
    EXPECT_EQ(ok.status, 200);

    struct Case {
        char const* host;
        bool loopback;
    };
    for (auto const& c : {Case{"127.0.0.1", true}, Case{"::1", true}, Case{"[::1]", true}, Case{"localhost", true},
                          Case{"LocalHost", true}, Case{"127.0.0.2", false}, Case{"localhost.evil.com", false},
                          Case{"app.yonu.gg", false}, Case{"", false}})
        EXPECT_EQ(platform::is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(HttpTransport, SplitUrl) {
    platform::UrlParts p;
    ASSERT_TRUE(platform::split_url("https://cdn.yonu.gg/yonu/updates/manifest.json?nocache=5", p));
    EXPECT_TRUE(p.https);
    EXPECT_EQ(p.host, "cdn.yonu.gg");
    EXPECT_EQ(p.port, 443);
    EXPECT_EQ(p.path, "/yonu/updates/manifest.json?nocache=5");
    ASSERT_TRUE(platform::split_url("http://[::1]:8080", p));
    EXPECT_EQ(p.host, "::1");
    EXPECT_EQ(p.port, 8080);
    EXPECT_EQ(p.path, "/");
    ASSERT_TRUE(platform::split_url("HTTP://host", p));
    EXPECT_EQ(p.port, 80);
    EXPECT_FALSE(platform::split_url("ftp://host/", p));
    EXPECT_FALSE(platform::split_url("http://:80/", p));
    EXPECT_FALSE(platform::split_url("http://host:99999/", p));
    EXPECT_FALSE(platform::split_url("host/path", p));
}

TEST(HttpTransport, AbortFromAnotherThread) {
    PeerServer peer;
    Reply slow = Reply::json("{}");
    slow.delay = std::chrono::seconds(30);
    peer.on("GET", "/slow", slow);
    ASSERT_TRUE(peer.start());
    platform::HttpAbort abort;
    platform::HttpRequest req;
    req.url = peer.url("/slow");
    req.abort = &abort;
    std::thread stopper([&] {
        peer.wait_for_requests(1, std::chrono::seconds(10));
        abort.abort();
    });
    auto const r = platform::http_perform(req);
    stopper.join();
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.error, platform::HttpErrorKind::aborted);
    EXPECT_EQ(r.status, 0);
}

TEST(HttpTransport, StreamedDownloadWithProgressAndStop) {
    PeerServer peer;
    std::string const payload(3 * 1024 * 1024 + 5, 'd');
    peer.on("GET", "/file", Reply::text(payload));
    ASSERT_TRUE(peer.start());

    platform::HttpRequest req;
    req.timeouts = {30000, 30000, 30000, 30000};
    req.url = peer.url("/file");
    std::uint64_t received = 0, announced = 0;
    req.on_body = [&](char const*, std::size_t n) {
        received += n;
        return true;
    };
    req.on_progress = [&](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t total) {
        announced = std::max(announced, total);
        return true;
    };
    auto r = platform::http_perform(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.error, platform::HttpErrorKind::none);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(received, payload.size());
    EXPECT_EQ(announced, payload.size());
    EXPECT_EQ(r.header("content-length"), std::to_string(payload.size()));

    // The writer stops part way.
    received = 0;
    req.on_body = [&](char const*, std::size_t n) {
        received += n;
        return received < 100000;
    };
    r = platform::http_perform(req);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.error, platform::HttpErrorKind::aborted);
    EXPECT_LT(received, payload.size());
}

TEST(HttpClient, PutFileStreamsInChunksWithProgress) {
    TempDir dir;
    auto const path = dir.file("rec.mp4", 5 * 1024 * 1024 + 7);
    PeerServer peer;
    peer.on("PUT", "/upload", Reply::json(R"({"etag":"x"})"));
    ASSERT_TRUE(peer.start());
    TestClient client;
    std::vector<std::pair<unsigned long long, unsigned long long>> seen;
    int cancel_looks = 0;
    auto const r = client.put_file(
        peer.url("/upload"), path, "video/mp4", [&](auto sent, auto total) { seen.emplace_back(sent, total); },
        [&] {
            ++cancel_looks;
            return false;
        });
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, R"({"etag":"x"})");
    unsigned long long const size = 5 * 1024 * 1024 + 7;
    std::vector<std::pair<unsigned long long, unsigned long long>> const expected = {
        {0, size}, {2097152, size}, {4194304, size}, {size, size}};
    EXPECT_EQ(seen, expected);
    EXPECT_GE(cancel_looks, 3);  // before each later chunk, and while the transport waits
    auto const reqs = peer.requests("PUT", "/upload");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body_size, size);
    EXPECT_EQ(reqs[0].header("Content-Type"), "video/mp4");
    EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(size));
    EXPECT_EQ(reqs[0].header("User-Agent"), "YonuDesktop/1.0");
}

TEST(HttpClient, PutFileCancelled) {
    TempDir dir;
    auto const path = dir.file("rec.mp4", std::size_t{5} * 1024 * 1024);
    PeerServer peer;
    peer.on("PUT", "/upload", Reply::json("{}"));
    ASSERT_TRUE(peer.start());
    TestClient client;

    // Cancelled at the first look (the transport may look before the request
    // goes out): no body byte leaves, no response is read.
    int progress_calls = 0;
    auto r = client.put_file(
        peer.url("/upload"), path, "video/mp4", [&](auto, auto) { ++progress_calls; }, [] { return true; });
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.error, "cancelled");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_LE(progress_calls, 1);  // at most the (0, size) call

    // Cancelled once two chunks went out.
    unsigned long long last = 0;
    r = client.put_file(
        peer.url("/upload"), path, "video/mp4", [&](auto sent, auto) { last = sent; },
        [&] { return last >= 2ULL * 2097152ULL; });
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(last, 2u * 2097152u);
    for (auto const& req : peer.requests()) EXPECT_LT(req.body_size, 5u * 1024 * 1024);
}

TEST(HttpClient, PutFileEdgeCases) {
    TempDir dir;
    PeerServer peer;
    peer.on("PUT", "/upload", Reply::json("{}"));
    ASSERT_TRUE(peer.start());
    TestClient client;

    std::vector<std::pair<unsigned long long, unsigned long long>> seen;
    auto r = client.put_file(
        peer.url("/upload"), dir.file("empty", 0), "", [&](auto s, auto t) { seen.emplace_back(s, t); }, nullptr);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(seen, (std::vector<std::pair<unsigned long long, unsigned long long>>{{0, 0}}));
    auto reqs = peer.requests("PUT", "/upload");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Content-Length"), "0");

    seen.clear();
    r = client.put_file(
        peer.url("/upload"), dir.path() + "/missing.mp4", "video/mp4", [&](auto s, auto t) { seen.emplace_back(s, t); },
        nullptr);
    EXPECT_EQ(r.error, "nao abriu o arquivo, erro: 2");
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(peer.requests().size(), 1u);

    r = client.put_file("http://127.0.0.1:" + std::to_string(closed_port()) + "/u", dir.file("f", 10), "", nullptr,
                        nullptr);
    EXPECT_EQ(r.error, "WinHttpSendRequest falhou, erro: 12029");
}

// A file upload hears its caller's cancel, the client's stop check and its
// thread's stop scope within a fraction of a second whatever the request is
// doing: a TLS handshake the host never answers, a body the host stopped
// reading, an answer trickled a byte every 1.5 s. Only a cancel is reported
// as one. The limits are 30 s, so only the stop can end the request in time;
// 2 s leaves a loaded machine room over the transport's 50 ms look.
TEST(HttpClient, PutFileHearsCancelAndStopInEveryPhase) {
    TempDir dir;
    auto const path = dir.file("rec.mp4", std::size_t{48} * 1024 * 1024);
    enum class How { cancel, client_stop, thread_scope };
    for (char const* phase : {"handshake", "stalled body", "trickled answer"}) {
        for (How how : {How::cancel, How::client_stop, How::thread_scope}) {
            SCOPED_TRACE(std::string(phase) + " / " + std::to_string(static_cast<int>(how)));
            peers::HungPeer hung;
            peers::TricklePeer trickle;
            ASSERT_GT(hung.port(), 0);
            ASSERT_GT(trickle.port(), 0);
            std::string const p = phase;
            std::string const url = p == "handshake"      ? hung.origin("https") + "/u"
                                    : p == "stalled body" ? hung.origin("http") + "/u"
                                                          : trickle.origin() + "/u";
            auto in_phase = [&] { return p == "trickled answer" ? trickle.writes() > 0 : hung.accepted() > 0; };
            TestClient client;
            client.set_skip_ssl_verify(true);
            std::atomic<bool> flag{false};
            if (how == How::client_stop) client.set_stop_check([&] { return flag.load(); });
            std::atomic<bool> done{false};
            HttpResponse r;
            std::thread owner([&] {
                std::optional<HttpClient::ThreadStopScope> scope;
                if (how == How::thread_scope) scope.emplace([&] { return flag.load(); });
                r = client.put_file(url, path, "video/mp4", nullptr, [&] { return how == How::cancel && flag.load(); });
                done = true;
            });
            for (int i = 0; i < 1000 && !in_phase(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside the phase
            EXPECT_FALSE(done.load());
            auto const asked = std::chrono::steady_clock::now();
            flag = true;
            owner.join();
            EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.cancelled, how == How::cancel) << r.error;
            if (how == How::cancel) {
                EXPECT_EQ(r.error, "cancelled");
                EXPECT_EQ(r.status, 0);
            } else {
                EXPECT_NE(r.error.find("12017"), std::string::npos) << r.error;  // stopped, not timed out
            }
        }
    }
}

// Besides the no-progress limits, a request has a whole-request limit: a
// host that answers a byte every 1.5 s is never silent for the 2 s receive
// limit, yet the request ends at its 3 s deadline as a time-out. A file
// upload's deadline grows with the file.
TEST(HttpClient, AWholeRequestDeadlineEndsATrickle) {
    peers::TricklePeer trickle;
    ASSERT_GT(trickle.port(), 0);
    TestClient client;
    HttpClient::Timeouts const tight{5000, 5000, 2000, 2000, 3000};
    client.set_timeouts(tight, tight);
    TempDir dir;
    auto const file = dir.file("small.mp4", 1000);
    for (char const* method : {"POST", "PUT file"}) {
        SCOPED_TRACE(method);
        auto const t0 = std::chrono::steady_clock::now();
        auto const r = std::string(method) == "POST"
                           ? client.post(trickle.origin() + "/api/x", "{}")
                           : client.put_file(trickle.origin() + "/u", file, "video/mp4", nullptr, nullptr);
        auto const took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, std::chrono::milliseconds(2900));
        EXPECT_LT(took, std::chrono::seconds(8));  // the trickle alone would take a minute
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.cancelled);
        EXPECT_EQ(r.status, 200);  // the head came at once, the body never ends
        EXPECT_EQ(r.error, "WinHttpQueryDataAvailable falhou, erro: 12002");
    }
    HttpClient::Timeouts const base{0, 0, 0, 0, 120000};
    EXPECT_EQ(HttpClient::upload_deadline_ms(base, 0), 120000);
    EXPECT_EQ(HttpClient::upload_deadline_ms(base, 10 * HttpClient::kUploadFloorBytesPerSecond), 130000);
    EXPECT_EQ(HttpClient::upload_deadline_ms(base, 1ULL << 50), std::numeric_limits<int>::max());
    EXPECT_EQ(HttpClient::upload_deadline_ms(HttpClient::Timeouts{0, 0, 0, 0, 0}, 1ULL << 30), 0);
}

TEST(HttpClient, PostMultipartLayout) {
    PeerServer peer;
    peer.on("POST", "/form", Reply::json("{}"));
    ASSERT_TRUE(peer.start());
    TestClient client;
    std::vector<MultipartField> fields(2);
    fields[0].name = "matchId";
    fields[0].value = "BR1_1";
    fields[1].name = "file";
    fields[1].filename = "clip.mp4";
    fields[1].content_type = "video/mp4";
    fields[1].data = {'a', 'b', 0, 'c'};
    ASSERT_TRUE(client.post_multipart(peer.url("/form"), fields).ok);
    auto const reqs = peer.requests("POST", "/form");
    ASSERT_EQ(reqs.size(), 1u);
    std::string const ct = reqs[0].header("Content-Type");
    std::string const prefix = "multipart/form-data; boundary=----YonuBoundary";
    ASSERT_EQ(ct.rfind(prefix, 0), 0u) << ct;
    std::string const boundary = ct.substr(std::string("multipart/form-data; boundary=").size());
    ASSERT_EQ(boundary.size(), 16u + 16u);
    std::string const expected = "--" + boundary + "\r\n" +
                                 "Content-Disposition: form-data; name=\"matchId\"\r\n\r\nBR1_1\r\n" + "--" + boundary +
                                 "\r\n" +
                                 "Content-Disposition: form-data; name=\"file\"; filename=\"clip.mp4\"\r\n"
                                 "Content-Type: video/mp4\r\n\r\n" +
                                 std::string("ab\0c", 4) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(reqs[0].body, expected);
}

TEST(HttpClient, ConcurrentRequestsShareOneClient) {
    PeerServer peer;
    peer.on("GET", "/n", Reply::json("{}"));
    ASSERT_TRUE(peer.start());
    TestClient client;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k) {
                client.set_auth_token("t" + std::to_string(i));
                if (client.get(peer.url("/n")).ok) ++ok;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 40);
}

// A thread's owner ends a request the thread makes through a client it
// does not know (the League client link's, a service's), here against a
// peer that accepts and never answers; other threads' requests go on.
TEST(HttpClient, AThreadStopScopeEndsThatThreadsRequestsOnly) {
    peers::HungPeer hung;
    ASSERT_GT(hung.port(), 0);
    PeerServer peer;
    peer.on("GET", "/n", Reply::json("{}"));
    ASSERT_TRUE(peer.start());
    TestClient client;  // 30 s limits: only the stop can end the hung request in time
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    HttpResponse hung_reply;
    std::thread owner([&] {
        HttpClient::ThreadStopScope const scope([&] { return stop.load(); });
        hung_reply = client.get(hung.origin("http") + "/liveclientdata/allgamedata");
        done = true;
    });
    for (int i = 0; i < 500 && hung.accepted() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(hung.accepted(), 1);
    EXPECT_TRUE(client.get(peer.url("/n")).ok);  // no scope on this thread
    EXPECT_FALSE(done.load());
    auto const before = std::chrono::steady_clock::now();
    stop = true;
    owner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_FALSE(hung_reply.ok);
    EXPECT_EQ(hung_reply.status, 0);
    // The scope ended with its thread's block: a later request is not stopped.
    EXPECT_TRUE(client.get(peer.url("/n")).ok);
}

}  // namespace
}  // namespace yonu
