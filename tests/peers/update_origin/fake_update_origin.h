#pragma once
// The object storage the updater downloads a release from: the manifest at
// this platform's "manifest.json" and each file of its release folder, over
// HTTPS on 127.0.0.1 (clients trust ca_file()). A file can be served with a
// fault to see how the updater copes.
//
//   yonu::peers::FakeUpdateOrigin origin;
//   origin.set_release("1.4.28", 10428);
//   origin.add_file("yonu", "new program");
//   origin.add_file("locales/pt-BR.pak", "...", OriginFileOptions::optional(OriginFault::missing));
//   ASSERT_TRUE(origin.start());
//   // updater: YONU_STORAGE_ORIGIN=origin.origin(), YONU_CA_FILE=origin.ca_file()
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "harness/peer_server.h"

namespace yonu::peers {

enum class OriginFault {
    none,
    wrong_hash,  // the manifest lists the digest of other bytes
    missing,     // the file answers 404
    slow,        // the body comes in 32 pieces, slow_piece_delay apart
    oversized,   // the body carries more bytes than the manifest's size (same digest as listed)
    dropped,     // the connection closes half way through the body
    held,        // half the body, then the response stays open until release_held()
    trickle,     // one byte at a time, trickle_delay apart: never silent, hardly moving
};

struct OriginFileOptions {
    bool required = true;
    OriginFault fault = OriginFault::none;
    // Listed in the manifest as is when not empty (instead of the digest).
    std::string hash_override;

    static OriginFileOptions faulty(OriginFault f, bool required = true) {
        OriginFileOptions o;
        o.fault = f;
        o.required = required;
        return o;
    }
    static OriginFileOptions optional(OriginFault f = OriginFault::none) { return faulty(f, false); }
    static OriginFileOptions listed_hash(std::string hash) {
        OriginFileOptions o;
        o.hash_override = std::move(hash);
        return o;
    }
};

class FakeUpdateOrigin {
public:
    FakeUpdateOrigin();
    ~FakeUpdateOrigin();

    bool start();
    // "https://127.0.0.1:<port>", the origin the updater is pointed at.
    std::string origin() const;
    std::string ca_file() const;

    void set_release(std::string version, int version_code, std::string min_version = "",
                     std::string notes = "Correções");
    // Adds (or replaces) a file of the release and (re)publishes the manifest.
    void add_file(std::string const& path, std::string const& content, OriginFileOptions options = {});
    void remove_file(std::string const& path);
    // Serves this text as the manifest instead of the generated one.
    void set_manifest_text(std::string text);
    void set_manifest_status(int status);
    void set_slow_piece_delay(std::chrono::milliseconds d) { slow_delay_ = d; }
    void set_trickle_delay(std::chrono::milliseconds d) { trickle_delay_ = d; }
    // Ends every held response.
    void release_held();

    // The generated manifest's text.
    std::string manifest_text() const;
    // How often the file (its manifest path) was requested, and the queries used.
    std::size_t fetch_count(std::string const& path) const;
    std::vector<std::string> queries(std::string const& path) const;
    // URL path of a file as the server sees it (the release folder + encoded path).
    static std::string url_path(std::string const& path);
    static std::string sha256(std::string const& content);

    PeerServer& server() { return server_; }

private:
    struct File {
        std::string path;
        std::string content;
        OriginFileOptions options;
    };
    void publish();
    void serve(File const& f);

    PeerServer server_;
    mutable std::mutex mutex_;
    std::string version_ = "1.0.0";
    int version_code_ = 1;
    std::string min_version_;
    std::string notes_;
    std::vector<File> files_;
    std::string manifest_override_;
    int manifest_status_ = 200;
    std::chrono::milliseconds slow_delay_{10};
    std::chrono::milliseconds trickle_delay_{500};
};

}  // namespace yonu::peers
