// The fake service's remote-control routes: the phone's command stream,
// scripted per connection, and the state documents the desktop posts.
#include "service/fake_service.h"

namespace yonu::peers {

void FakeService::install_remote_routes() {
    script_remote_stream({remote_stream({}, true)});
    server_.on("POST", "/api/remote/state", Reply::json(R"({"ok":true})"));
}

void FakeService::script_remote_stream(std::vector<Reply> replies) {
    server_.on_sequence("GET", "/api/remote/cmd/stream", std::move(replies));
}

std::string FakeService::sse_block(std::string const& event, std::string const& data, std::string const& id,
                                   int retry_ms) {
    std::string out;
    if (!id.empty()) out += "id: " + id + "\n";
    if (retry_ms > 0) out += "retry: " + std::to_string(retry_ms) + "\n";
    if (!event.empty()) out += "event: " + event + "\n";
    if (!data.empty()) out += "data: " + data + "\n";
    if (out.empty()) out = ":\n";
    return out + "\n";
}

Reply FakeService::remote_stream(std::vector<std::string> blocks, bool hold_open,
                                 std::chrono::milliseconds close_after) {
    // A comment first, so the response starts even without events.
    std::string all = ": ok\n\n";
    for (auto const& b : blocks) all += b;
    std::vector<std::string> pieces{all};
    Reply r = Reply::event_stream({}, hold_open);
    if (close_after.count() > 0) {
        pieces.emplace_back(":\n\n");
        r.chunk_delay = close_after;
    }
    r.chunks = std::move(pieces);
    return r;
}

std::vector<RecordedRequest> FakeService::remote_stream_requests() const {
    return server_.requests("GET", "/api/remote/cmd/stream");
}

std::vector<RecordedRequest> FakeService::remote_state_requests() const {
    return server_.requests("POST", "/api/remote/state");
}

std::vector<nlohmann::json> FakeService::remote_states() const {
    std::vector<nlohmann::json> out;
    for (auto const& r : remote_state_requests()) {
        nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
        out.push_back(j.is_discarded() ? nlohmann::json() : j);
    }
    return out;
}

}  // namespace yonu::peers
