#pragma once
// Server-sent-events client: one GET read as a text/event-stream, each
// complete event handed to a callback as soon as its blank line arrives.
// run() blocks its caller's thread for the whole stream; abort() from any
// other thread makes it return at once. No reconnection, no retries, no
// logging: everything the run learned comes back in SseRunResult.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace yonu {

namespace platform {
class HttpAbort;
}

struct SseEvent {
    std::string event;  // the block's last "event" value, empty when none
    std::string data;   // its "data" values joined with "\n"
    std::string id;     // the block's own "id" value, empty without one
};

// Carried from block to block within one run.
struct SseParseState {
    std::string last_event_id;
    std::int32_t retry = 0;
};

struct SseRunResult {
    int status = 0;            // 0 when no response arrived
    bool ended_clean = false;  // the server ended the stream
    bool aborted = false;      // abort() before or during the run
    std::string error;         // empty when ended clean or by should_stop
    std::string last_event_id;
    std::int32_t retry = 0;
    bool too_large = false;  // one pending event passed the size limit: the run was cut
};

// Parses the complete event blocks at the front of buffer (separators LF LF
// or CR LF CR LF), calls on_event for each that has a name or data, and
// returns the number of bytes consumed; an incomplete last block is left.
std::size_t flush_events(std::string const& buffer, std::function<void(SseEvent const&)> const& on_event,
                         SseParseState& state);

class SseClient {
public:
    using Headers = std::map<std::string, std::string>;

    // Milliseconds. receive_ms bounds the silence between two pieces of the
    // stream (keep-alive comments count).
    struct Timeouts {
        int resolve_ms;
        int connect_ms;
        int send_ms;
        int receive_ms;
    };
    static constexpr Timeouts kTimeouts{5000, 5000, 10000, 60000};

    // Bytes one event may take before its blank line arrives. The service's
    // commands are a few KiB; a stream that keeps sending lines without ever
    // ending an event would otherwise grow without end and be searched again
    // and again. Past it the run ends with an error, as a dropped stream.
    static constexpr std::size_t kMaxEventBytes = std::size_t{1} << 20;

    SseClient();
    ~SseClient();
    SseClient(SseClient const&) = delete;
    SseClient& operator=(SseClient const&) = delete;

    SseRunResult run(std::string const& url, Headers const& headers, std::function<void(SseEvent const&)> on_event,
                     std::function<bool()> should_stop);

    // Any thread: marks the client aborted and stops a blocked run.
    void abort();
    // Clears the aborted mark before the next run.
    void reset();

    // The connection of the run in progress: adopted by run (false when the
    // client was aborted meanwhile) and dropped again when it ends.
    bool adopt_handles(std::shared_ptr<platform::HttpAbort> handles);
    void close_handles();

    // Timing record (tests shorten it); defaults are kTimeouts.
    void set_timeouts(Timeouts timeouts);
    // Extra trusted CA file (PEM); empty = the process default.
    void set_ca_file(std::string const& path);
    // The size limit of one pending event (tests lower it); kMaxEventBytes by default.
    void set_max_event_bytes(std::size_t bytes);

private:
    std::mutex mutex_;
    std::shared_ptr<platform::HttpAbort> request_;
    bool aborted_ = false;
    Timeouts timeouts_ = kTimeouts;
    std::string ca_file_;
    std::size_t max_event_bytes_ = kMaxEventBytes;
};

}  // namespace yonu
