#pragma once
// The loopback WHIP peer as a child of a test: a certificate of the test's
// own for 127.0.0.1 (an engine trusts it through YONU_WHIP_CA_FILE), the
// bearer token "t0k3n", and the endpoint's URL once the peer listens.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recorder/child_process.h"

namespace yonu::test {

struct WhipPeerProcess {
    std::filesystem::path cert;
    std::unique_ptr<rec::testing::ChildProcess> process;
    std::string url;  // empty when the peer did not come up

    static constexpr const char* kToken = "t0k3n";

    // Starts the peer with its files in `dir`; `args` go to it as they are
    // (for example {"--rate-kbps", "500"}).
    static WhipPeerProcess start(const std::filesystem::path& dir, const std::vector<std::string>& args = {}) {
        using rec::testing::ChildProcess;
        WhipPeerProcess peer;
        peer.cert = dir / "peer.pem";
        const std::filesystem::path key = dir / "peer.key";
        ChildProcess openssl(
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", key.string(), "-out", peer.cert.string()},
            {}, false);
        while (openssl.read_line(std::chrono::seconds(30))) {}
        if (openssl.wait_exit(std::chrono::seconds(30)) != 0) return peer;
        std::vector<std::string> argv{std::string(YONU_BIN_DIR) + "/yonu_whip_peer",
                                      "--cert",
                                      peer.cert.string(),
                                      "--key",
                                      key.string(),
                                      "--token",
                                      kToken};
        argv.insert(argv.end(), args.begin(), args.end());
        peer.process = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, false);
        const std::string port_line = peer.process->read_line(std::chrono::seconds(10)).value_or("");
        if (port_line.rfind("port ", 0) == 0) peer.url = "https://127.0.0.1:" + port_line.substr(5) + "/whip";
        return peer;
    }
};

}  // namespace yonu::test
