#include "updater/updater_http.h"

namespace yonu {
namespace {

constexpr std::size_t kPiece = 8192;

std::wstring error_text(platform::HttpResult const& r) {
    switch (r.error) {
        case platform::HttpErrorKind::bad_url:
            return L"Failed to parse URL";
        case platform::HttpErrorKind::resolve:
        case platform::HttpErrorKind::connect:
            return L"Failed to connect to server";
        case platform::HttpErrorKind::tls:
        case platform::HttpErrorKind::send:
            return L"Failed to send request";
        default:
            return L"Failed to receive response";
    }
}

// Releases are code we install and run: they come over https, or from this
// machine (the run command's and the tests' local origin).
bool transport_allowed(platform::UrlParts const& parts) {
    return parts.https || platform::is_loopback_host(parts.host);
}

}  // namespace

HttpClient::HttpClient(std::string ca_file) : ca_file_(std::move(ca_file)) {}

platform::HttpTimeouts HttpClient::DefaultTimeouts() {
    platform::HttpTimeouts t;
    t.resolve_ms = 0;
    t.connect_ms = 60000;
    t.send_ms = 30000;
    t.receive_ms = 30000;
    return t;
}

platform::HttpRequest HttpClient::MakeRequest(std::string const& url, int total_ms) const {
    platform::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.user_agent = kUserAgent;
    req.timeouts = DefaultTimeouts();
    req.timeouts.total_ms = total_ms > 0 ? total_ms : 0;
    req.ca_file = ca_file_;
    req.skip_cert_checks = false;
    // Storage may move a file behind a redirect; the transport refuses one
    // from https to http.
    req.follow_redirects = true;
    req.max_redirects = 5;
    return req;
}

HttpGetResponse HttpClient::Get(std::string const& url, int total_ms) const {
    HttpGetResponse out;
    platform::UrlParts parts;
    if (!platform::split_url(url, parts) || parts.host.size() > 255 || parts.path.size() > 2047) {
        out.error = L"Failed to parse URL";
        return out;
    }
    if (!transport_allowed(parts)) {
        out.error = L"Refused: not an https address";
        return out;
    }
    platform::HttpRequest req = MakeRequest(url, total_ms);
    bool too_large = false;
    req.on_body = [&](char const* data, std::size_t n) {
        if (out.body.size() + n > kMaxBodyBytes) {
            too_large = true;
            return false;
        }
        out.body.append(data, n);
        return true;
    };
    platform::HttpResult const r = platform::http_perform(req);
    out.status = static_cast<std::uint32_t>(r.status);
    // A body cut short is no response to read a manifest from.
    if (r.error != platform::HttpErrorKind::none || too_large) {
        out.error = too_large ? L"Failed to receive response" : error_text(r);
        out.body.clear();
        out.success = false;
        return out;
    }
    out.success = r.status >= 200 && r.status <= 299;
    return out;
}

bool HttpClient::Download(std::string const& url, std::function<bool(char const* data, std::size_t n)> const& on_piece,
                          int total_ms, std::function<bool()> should_stop) const {
    platform::UrlParts parts;
    if (!platform::split_url(url, parts) || !transport_allowed(parts)) return false;
    platform::HttpRequest req = MakeRequest(url, total_ms);
    req.should_stop = std::move(should_stop);
    bool ok_status = false;
    req.on_response = [&](int status, platform::HttpResult const&) {
        ok_status = status >= 200 && status <= 299;
        return ok_status;
    };
    req.on_body = [&](char const* data, std::size_t n) {
        while (n > 0) {
            std::size_t const take = n < kPiece ? n : kPiece;
            if (!on_piece(data, take)) return false;
            data += take;
            n -= take;
        }
        return true;
    };
    platform::HttpResult const r = platform::http_perform(req);
    return ok_status && r.error == platform::HttpErrorKind::none && r.status >= 200 && r.status <= 299;
}

}  // namespace yonu
