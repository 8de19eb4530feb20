// Server-sent-events client over the platform transport.
//
// Threads: run() executes on its caller's thread and calls on_event and
// should_stop there; abort() comes from another thread (the owner's stop
// path). The mutex guards only the current request's abort handle and the
// aborted mark, and is never held across network work.
#include "desktop/core/sse_client.h"

#include <cctype>
#include <charconv>

#include "desktop/util/strings.h"
#include "platform/http.h"

namespace yonu {
namespace {

constexpr char kUserAgent[] = "YonuDesktop-SSE/1.0";

bool parse_retry(std::string const& value, std::int32_t& out) {
    if (value.empty()) return false;
    for (char c : value)
        if (c < '0' || c > '9') return false;
    std::int32_t v = 0;
    auto const [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || ptr != value.data() + value.size()) return false;
    out = v;
    return true;
}

void dispatch_block(std::string_view block, std::function<void(SseEvent const&)> const& on_event,
                    SseParseState& state) {
    SseEvent ev;
    bool has_id = false;
    std::size_t pos = 0;
    while (pos <= block.size()) {
        auto nl = block.find('\n', pos);
        if (nl == std::string_view::npos) nl = block.size();
        std::string_view line = block.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == ':') continue;

        std::string_view name = line, value;
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            name = line.substr(0, colon);
            value = line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        }
        if (name == "event") {
            ev.event = std::string(value);
        } else if (name == "data") {
            if (!ev.data.empty()) ev.data.push_back('\n');
            ev.data.append(value);
        } else if (name == "id") {
            if (value.find('\0') == std::string_view::npos) {
                ev.id = std::string(value);
                has_id = true;
            }
        } else if (name == "retry") {
            std::int32_t r = 0;
            if (parse_retry(std::string(value), r)) state.retry = r;
        }
    }
    if (has_id) state.last_event_id = ev.id;
    if (!ev.event.empty() || !ev.data.empty()) on_event(ev);
}

}  // namespace

std::size_t flush_events(std::string const& buffer, std::function<void(SseEvent const&)> const& on_event,
                         SseParseState& state) {
    std::size_t pos = 0;
    // Each separator kind is searched again only once the blocks passed its
    // last match: a buffer of many LF-ended blocks is not scanned to its end
    // for a CR LF CR LF once per block.
    std::size_t crlf = buffer.find("\r\n\r\n");
    std::size_t lflf = buffer.find("\n\n");
    for (;;) {
        if (crlf != std::string::npos && crlf < pos) crlf = buffer.find("\r\n\r\n", pos);
        if (lflf != std::string::npos && lflf < pos) lflf = buffer.find("\n\n", pos);
        std::size_t sep;
        std::size_t sep_len;
        if (crlf == std::string::npos && lflf == std::string::npos) return pos;
        if (lflf == std::string::npos || (crlf != std::string::npos && crlf < lflf)) {
            sep = crlf;
            sep_len = 4;
        } else {
            sep = lflf;
            sep_len = 2;
        }
        dispatch_block(std::string_view(buffer).substr(pos, sep - pos), on_event, state);
        pos = sep + sep_len;
    }
}

SseClient::SseClient() = default;

SseClient::~SseClient() { close_handles(); }

void SseClient::abort() {
    std::shared_ptr<platform::HttpAbort> request;
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        request = std::move(request_);
        request_.reset();
    }
    if (request) request->abort();
}

void SseClient::reset() {
    std::lock_guard lock(mutex_);
    aborted_ = false;
}

bool SseClient::adopt_handles(std::shared_ptr<platform::HttpAbort> handles) {
    std::lock_guard lock(mutex_);
    if (aborted_) {
        if (handles) handles->abort();
        return false;
    }
    request_ = std::move(handles);
    return true;
}

void SseClient::close_handles() {
    std::shared_ptr<platform::HttpAbort> request;
    {
        std::lock_guard lock(mutex_);
        request = std::move(request_);
        request_.reset();
    }
    if (request) request->abort();
}

void SseClient::set_timeouts(Timeouts timeouts) {
    std::lock_guard lock(mutex_);
    timeouts_ = timeouts;
}

void SseClient::set_ca_file(std::string const& path) {
    std::lock_guard lock(mutex_);
    ca_file_ = path;
}

void SseClient::set_max_event_bytes(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    max_event_bytes_ = bytes;
}

SseRunResult SseClient::run(std::string const& url, Headers const& headers,
                            std::function<void(SseEvent const&)> on_event, std::function<bool()> should_stop) {
    SseRunResult result;
    Timeouts timeouts;
    std::string ca_file;
    std::size_t max_event_bytes = 0;
    {
        std::lock_guard lock(mutex_);
        if (aborted_) {
            result.aborted = true;
            result.error = "abortado antes de conectar";
            return result;
        }
        timeouts = timeouts_;
        ca_file = ca_file_;
        max_event_bytes = max_event_bytes_;
    }

    platform::UrlParts parts;
    if (!platform::split_url(url, parts)) {
        result.error = "URL invalida: " + url;
        return result;
    }

    auto handle = std::make_shared<platform::HttpAbort>();
    if (!adopt_handles(handle)) {
        result.aborted = true;
        result.error = "abortado";
        return result;
    }

    platform::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.user_agent = kUserAgent;
    req.timeouts.resolve_ms = timeouts.resolve_ms;
    req.timeouts.connect_ms = timeouts.connect_ms;
    req.timeouts.send_ms = timeouts.send_ms;
    req.timeouts.receive_ms = timeouts.receive_ms;
    req.ca_file = ca_file;
    req.abort = handle.get();
    req.follow_redirects = true;  // as the system HTTP stack does by default
    for (auto const& [name, value] : headers)
        if (!iequals_ascii(name, "Accept")) req.headers.emplace_back(name, value);
    req.headers.emplace_back("Accept", "text/event-stream");

    bool bad_status = false;
    bool stopped = false;
    bool too_large = false;
    std::string buffer;
    buffer.reserve(8192);
    SseParseState state;

    req.on_response = [&](int status, platform::HttpResult const&) {
        result.status = status;
        if (status < 200 || status > 299) {
            bad_status = true;
            return false;
        }
        return true;
    };
    req.on_body = [&](char const* data, std::size_t n) {
        std::size_t const before = buffer.size();
        buffer.append(data, n);
        // What was left held no separator, so a new one ends in the new bytes:
        // the search starts there (three bytes back for a CR LF CR LF cut in
        // two) instead of at the front of a long pending event.
        std::size_t const from = before >= 3 ? before - 3 : 0;
        if (buffer.find("\n\n", from) != std::string::npos || buffer.find("\r\n\r\n", from) != std::string::npos) {
            auto const used = flush_events(buffer, on_event, state);
            buffer.erase(0, used);
        }
        if (buffer.size() > max_event_bytes) {
            too_large = true;
            return false;
        }
        return true;
    };
    if (should_stop) {
        req.should_stop = [&] {
            if (should_stop()) {
                stopped = true;
                return true;
            }
            return false;
        };
    }

    // An exception of on_event or should_stop leaves here; the handle then
    // stays adopted until the next close_handles, abort or the destructor.
    platform::HttpResult const r = platform::http_perform(req);

    if (bad_status) {
        result.error = "Status nao-200: " + std::to_string(result.status);
    } else if (too_large) {
        result.too_large = true;
        result.error = "evento maior que " + std::to_string(max_event_bytes) + " bytes";
    } else if (stopped) {
        // Ended by the caller's stop predicate: neither clean nor an error.
    } else if (r.error == platform::HttpErrorKind::none) {
        result.status = r.status;
        result.ended_clean = true;
    } else if (!r.response_received) {
        switch (r.error) {
            case platform::HttpErrorKind::resolve:
            case platform::HttpErrorKind::connect:
            case platform::HttpErrorKind::tls:
            case platform::HttpErrorKind::send:
                result.error = "WinHttpSendRequest falhou";
                break;
            default:
                result.error = "WinHttpReceiveResponse falhou";
                break;
        }
    } else {
        result.status = r.status;
        result.error = "WinHttpQueryDataAvailable falhou";
    }
    result.last_event_id = state.last_event_id;
    result.retry = state.retry;

    {
        std::lock_guard lock(mutex_);
        if (aborted_) result.aborted = true;
        if (request_ == handle) request_.reset();
    }
    return result;
}

}  // namespace yonu
