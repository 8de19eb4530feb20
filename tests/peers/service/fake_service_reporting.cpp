// The fake service's reporting routes: esports events, in-game frame
// batches, attendance records, the should-stream check and the tournament
// room check, each answering a script of replies.
#include "service/fake_service.h"

namespace yonu::peers {

namespace {

constexpr char kEvents[] = "/api/esports/events";
constexpr char kFrames[] = "/api/esports/ingame/frames";
constexpr char kAttendance[] = "/api/league/attendance";
constexpr char kShouldStream[] = "/api/esports/should-stream/*";
constexpr char kSalaCheck[] = "/api/orq/me/sala-check";

std::vector<nlohmann::json> parsed_bodies(std::vector<RecordedRequest> const& requests) {
    std::vector<nlohmann::json> out;
    out.reserve(requests.size());
    for (auto const& r : requests) {
        nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
        out.push_back(j.is_discarded() ? nlohmann::json() : j);
    }
    return out;
}

}  // namespace

void FakeService::install_reporting_routes() {
    server_.on("POST", kEvents, Reply::json("{}"));
    server_.on("POST", kFrames, Reply::json("{}"));
    server_.on("POST", kAttendance, Reply::json("{}"));
    server_.on("GET", kShouldStream, Reply::json(R"({"stream":false})"));
    server_.on("POST", kSalaCheck, Reply::json(R"({"abrir":false})"));
}

void FakeService::script_esports_events(std::vector<Reply> replies) {
    server_.on_sequence("POST", kEvents, std::move(replies));
}
void FakeService::script_ingame_frames(std::vector<Reply> replies) {
    server_.on_sequence("POST", kFrames, std::move(replies));
}
void FakeService::script_attendance(std::vector<Reply> replies) {
    server_.on_sequence("POST", kAttendance, std::move(replies));
}
void FakeService::script_should_stream(std::vector<Reply> replies) {
    server_.on_sequence("GET", kShouldStream, std::move(replies));
}
void FakeService::script_sala_check(std::vector<Reply> replies) {
    server_.on_sequence("POST", kSalaCheck, std::move(replies));
}

Reply FakeService::error_with_body(int status, std::size_t bytes) {
    std::string body = "E";
    for (std::size_t i = 1; body.size() < bytes; ++i) body += std::to_string(i % 10);
    return Reply::text(body.substr(0, bytes), status);
}

std::vector<nlohmann::json> FakeService::esports_events() const {
    return parsed_bodies(server_.requests("POST", kEvents));
}
std::vector<nlohmann::json> FakeService::ingame_frame_batches() const {
    return parsed_bodies(server_.requests("POST", kFrames));
}
std::vector<nlohmann::json> FakeService::attendance_records() const {
    return parsed_bodies(server_.requests("POST", kAttendance));
}
std::vector<nlohmann::json> FakeService::sala_check_bodies() const {
    return parsed_bodies(server_.requests("POST", kSalaCheck));
}
std::vector<RecordedRequest> FakeService::should_stream_requests() const {
    return server_.requests("GET", kShouldStream);
}
std::vector<RecordedRequest> FakeService::sala_check_requests() const { return server_.requests("POST", kSalaCheck); }

}  // namespace yonu::peers
