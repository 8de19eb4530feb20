#pragma once
// The earlier build's routes on the fake service: "/api/link-riot" and the
// direct upload "/api/recordings/upload", whose multipart fields, boundary
// and bearer are kept for the test; its replies can be scripted.
//
//   FakeService svc;  svc.start();
//   PreviousRoutes routes(svc.server());
//   routes.script_upload({Reply::json(R"({"id":"r1"})")});
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/peer_server.h"

namespace yonu::peers {

struct MultipartPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string body;
};

struct ReceivedUpload {
    std::string boundary;       // from the Content-Type header
    std::string authorization;  // the whole header
    std::vector<MultipartPart> parts;
};

class PreviousRoutes {
public:
    explicit PreviousRoutes(PeerServer& server);

    // One reply per upload in order, the last one repeating (default 200 {"id":"rec-1"}).
    void script_upload(std::vector<Reply> replies);
    void script_link(std::vector<Reply> replies);

    std::vector<ReceivedUpload> uploads() const;
    std::vector<nlohmann::json> link_bodies() const;
    std::vector<RecordedRequest> link_requests() const;

private:
    PeerServer& server_;
};

// The parts of a multipart body, in order; empty when it does not parse.
std::vector<MultipartPart> parse_multipart(std::string const& body, std::string const& boundary);

}  // namespace yonu::peers
