#pragma once
// The updater's own GET-only HTTP client, over the platform's transport.
// Certificate checks always stay on: the update origin is never loopback in
// production, and tests trust their own CA through the CA setting.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/http.h"

namespace yonu {

struct HttpGetResponse {
    std::uint32_t status = 0;  // 0 when no response arrived
    std::string body;
    std::wstring error;    // empty when a response arrived, whatever its status
    bool success = false;  // status in 200..299
};

class HttpClient {
public:
    static constexpr char kUserAgent[] = "Yonu Updater/1.0";
    // The remote manifest is held in memory whole; anything larger than this
    // is not a manifest.
    static constexpr std::size_t kMaxBodyBytes = std::size_t{32} * 1024 * 1024;

    // `ca_file`: an extra trust anchor; empty uses the process default.
    explicit HttpClient(std::string ca_file = {});

    // `total_ms`: the whole request's deadline from its start, on top of the
    // no-progress limits (0: none), so that a server sending a byte now and
    // then cannot hold the run.
    HttpGetResponse Get(std::string const& url, int total_ms = 0) const;

    // Streams the body of a GET to `on_piece` (pieces of at most 8192 bytes).
    // True when a 2xx response arrived whole and `on_piece` never refused.
    // `should_stop`, when set, is polled while the request runs (also while
    // nothing arrives); true ends it as a failure.
    bool Download(std::string const& url, std::function<bool(char const* data, std::size_t n)> const& on_piece,
                  int total_ms = 0, std::function<bool()> should_stop = {}) const;

    // The transport's time-outs: the figures the Windows HTTP stack uses
    // when none are set (no resolve limit, 60 s connect, 30 s send and receive).
    static platform::HttpTimeouts DefaultTimeouts();

private:
    platform::HttpRequest MakeRequest(std::string const& url, int total_ms) const;
    std::string ca_file_;
};

}  // namespace yonu
