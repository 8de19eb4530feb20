#pragma once
// A small fake-peer server for tests: HTTP or HTTPS on 127.0.0.1 with an
// ephemeral port, scripted replies per method + path, a record of every
// request, slow / dropped / streamed (event-stream) replies.
//
//   yonu::peers::PeerServer peer(yonu::peers::PeerServer::Scheme::https);
//   peer.on("GET", "/lol-gameflow/v1/session", Reply::json(R"({"phase":"Lobby"})"));
//   ASSERT_TRUE(peer.start());
//   client.get(peer.url("/lol-gameflow/v1/session"));   // trust peer.ca_file()
//   EXPECT_EQ(peer.count("GET", "/lol-gameflow/v1/session"), 1u);
//
// Routes can be added or changed while the server runs. Request bodies are
// received streamed: body_size always counts every byte, body keeps at most
// body_keep_limit() bytes (1 MiB by default), so large uploads cost no memory.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace yonu::peers {

// A CA and a server certificate (signed by it) valid for 127.0.0.1, ::1 and
// localhost, made with OpenSSL in a temporary folder once per process (the
// folder is removed at exit). Clients trust ca_file. When the environment
// variable YONU_TEST_PKI_DIR names a folder, the files are made there (or
// reused when already there) and kept: a test shares its PKI with the peer
// processes it starts this way.
struct TestPki {
    std::string dir;
    std::string ca_file;                // CA certificate, PEM
    std::string cert_file;              // server certificate, PEM
    std::string key_file;               // server private key, PEM
    std::string self_signed_cert_file;  // a self-signed server certificate (no CA) ...
    std::string self_signed_key_file;   // ... and its key, for "unknown issuer" cases
};
TestPki const& test_pki();

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "application/json";
    std::string body;
    // Wait before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    // >= 0: announce body's full length but close the connection after this
    // many body bytes.
    long long drop_after = -1;
    // Not empty: the body is written in these pieces, one write each, in order,
    // with chunk_delay between them (chunked transfer encoding); body is unused.
    std::vector<std::string> chunks;
    std::chrono::milliseconds chunk_delay{0};
    // After the chunks, keep the response open until release_streams(),
    // stop() or the client goes away.
    bool hold_open = false;

    static Reply json(std::string body, int status = 200);
    static Reply text(std::string body, int status = 200);
    static Reply status_only(int status);
    // text/event-stream written piece by piece (pieces may split blocks anywhere).
    static Reply event_stream(std::vector<std::string> pieces, bool hold_open = false);
};

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw text after "?", empty when none
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t body_size = 0;
    std::string body;  // the first body_keep_limit() bytes
    // First header of that name (any letter case); empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

using Handler = std::function<Reply(RecordedRequest const&)>;

class PeerServer {
public:
    enum class Scheme { http, https };

    // https: served with test_pki()'s CA-signed certificate, or with the
    // self-signed one when self_signed is true.
    explicit PeerServer(Scheme scheme = Scheme::http, bool self_signed = false);
    ~PeerServer();
    PeerServer(PeerServer const&) = delete;
    PeerServer& operator=(PeerServer const&) = delete;

    // Binds 127.0.0.1 on an ephemeral port and serves on a thread of its own.
    bool start();
    void stop();
    int port() const;
    // "http(s)://127.0.0.1:<port>" followed by path.
    std::string url(std::string_view path = "") const;
    // The CA file a client must trust to reach this server over https.
    std::string ca_file() const;

    // path is matched exactly (without the query), or as a prefix when it
    // ends with "*". method "*" matches every method. Later routes win.
    void on(std::string method, std::string path, Reply reply);
    // One reply per request in order; the last one repeats.
    void on_sequence(std::string method, std::string path, std::vector<Reply> replies);
    void on(std::string method, std::string path, Handler handler);
    // Reply for requests no route matches (default: 404, empty body).
    void set_fallback(Reply reply);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
    std::size_t count(std::string_view method, std::string_view path) const;
    // Waits until at least n requests were recorded (all routes).
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
    void clear_requests();

    void set_body_keep_limit(std::size_t bytes);
    std::size_t body_keep_limit() const;

    // Ends every held-open stream.
    void release_streams();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace yonu::peers
