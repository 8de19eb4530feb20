#include "service/fake_service_previous.h"

namespace yonu::peers {

namespace {

constexpr char kUpload[] = "/api/recordings/upload";
constexpr char kLink[] = "/api/link-riot";

std::string header_param(std::string const& value, std::string const& key) {
    auto const at = value.find(key + "=");
    if (at == std::string::npos) return {};
    std::string v = value.substr(at + key.size() + 1);
    auto const end = v.find(';');
    if (end != std::string::npos) v.resize(end);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

std::vector<MultipartPart> parse_multipart(std::string const& body, std::string const& boundary) {
    std::vector<MultipartPart> parts;
    if (boundary.empty()) return parts;
    std::string const delim = "--" + boundary;
    std::size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        pos += delim.size();
        if (body.compare(pos, 2, "--") == 0) break;
        if (body.compare(pos, 2, "\r\n") != 0) return {};
        pos += 2;
        auto const head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) return {};
        std::string const head = body.substr(pos, head_end - pos);
        auto const next = body.find("\r\n" + delim, head_end + 4);
        if (next == std::string::npos) return {};
        MultipartPart part;
        part.body = body.substr(head_end + 4, next - head_end - 4);
        std::size_t line_start = 0;
        while (line_start < head.size()) {
            auto line_end = head.find("\r\n", line_start);
            if (line_end == std::string::npos) line_end = head.size();
            std::string const line = head.substr(line_start, line_end - line_start);
            if (line.rfind("Content-Disposition:", 0) == 0) {
                part.name = header_param(line, "name");
                part.filename = header_param(line, "filename");
            } else if (line.rfind("Content-Type:", 0) == 0) {
                part.content_type = line.substr(13);
                while (!part.content_type.empty() && part.content_type.front() == ' ') part.content_type.erase(0, 1);
            }
            line_start = line_end + 2;
        }
        parts.push_back(std::move(part));
        pos = next + 2;
    }
    return parts;
}

PreviousRoutes::PreviousRoutes(PeerServer& server) : server_(server) {
    // A whole recording arrives in one request.
    if (server_.body_keep_limit() < (16u << 20)) server_.set_body_keep_limit(16u << 20);
    server_.on("POST", kUpload, Reply::json(R"({"id":"rec-1"})"));
    server_.on("POST", kLink, Reply::json(R"({"ok":true})"));
}

void PreviousRoutes::script_upload(std::vector<Reply> replies) {
    server_.on_sequence("POST", kUpload, std::move(replies));
}

void PreviousRoutes::script_link(std::vector<Reply> replies) { server_.on_sequence("POST", kLink, std::move(replies)); }

std::vector<ReceivedUpload> PreviousRoutes::uploads() const {
    std::vector<ReceivedUpload> out;
    for (auto const& r : server_.requests("POST", kUpload)) {
        ReceivedUpload u;
        u.boundary = header_param(r.header("Content-Type"), "boundary");
        u.authorization = r.header("Authorization");
        u.parts = parse_multipart(r.body, u.boundary);
        out.push_back(std::move(u));
    }
    return out;
}

std::vector<RecordedRequest> PreviousRoutes::link_requests() const { return server_.requests("POST", kLink); }

std::vector<nlohmann::json> PreviousRoutes::link_bodies() const {
    std::vector<nlohmann::json> out;
    for (auto const& r : link_requests()) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    return out;
}

}  // namespace yonu::peers
