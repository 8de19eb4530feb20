#include "update_origin/fake_update_origin.h"

#include <nlohmann/json.hpp>

#include "platform/release_channel.h"
#include "platform/sha256.h"

namespace yonu::peers {

FakeUpdateOrigin::FakeUpdateOrigin() : server_(PeerServer::Scheme::https) { publish(); }

FakeUpdateOrigin::~FakeUpdateOrigin() {
    server_.release_streams();
    server_.stop();
}

bool FakeUpdateOrigin::start() { return server_.start(); }

std::string FakeUpdateOrigin::origin() const { return server_.url(""); }

std::string FakeUpdateOrigin::ca_file() const { return server_.ca_file(); }

std::string FakeUpdateOrigin::sha256(std::string const& content) { return platform::sha256_hex(content); }

std::string FakeUpdateOrigin::url_path(std::string const& path) {
    static char const hex[] = "0123456789ABCDEF";
    std::string out = platform::release_folder();
    for (char const c : path) {
        auto const b = static_cast<unsigned char>(c);
        bool const plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

void FakeUpdateOrigin::set_release(std::string version, int version_code, std::string min_version, std::string notes) {
    {
        std::lock_guard lock(mutex_);
        version_ = std::move(version);
        version_code_ = version_code;
        min_version_ = std::move(min_version);
        notes_ = std::move(notes);
    }
    publish();
}

void FakeUpdateOrigin::add_file(std::string const& path, std::string const& content, OriginFileOptions options) {
    File f{path, content, std::move(options)};
    {
        std::lock_guard lock(mutex_);
        bool replaced = false;
        for (File& existing : files_) {
            if (existing.path == path) {
                existing = f;
                replaced = true;
            }
        }
        if (!replaced) files_.push_back(f);
    }
    // "manifest.json" listed in the release is the manifest itself.
    if (path != "manifest.json") serve(f);
    publish();
}

void FakeUpdateOrigin::remove_file(std::string const& path) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(files_, [&](File const& f) { return f.path == path; });
    }
    server_.on("GET", url_path(path), Reply::status_only(404));
    publish();
}

void FakeUpdateOrigin::serve(File const& f) {
    std::string const route = url_path(f.path);
    Reply reply;
    reply.content_type = "application/octet-stream";
    switch (f.options.fault) {
        case OriginFault::missing:
            server_.on("GET", route, Reply::status_only(404));
            return;
        case OriginFault::slow: {
            std::size_t const piece = f.content.size() / 32 + 1;
            for (std::size_t at = 0; at < f.content.size(); at += piece)
                reply.chunks.push_back(f.content.substr(at, piece));
            reply.chunk_delay = slow_delay_;
            break;
        }
        case OriginFault::trickle:
            for (char const c : f.content) reply.chunks.emplace_back(1, c);
            reply.chunk_delay = trickle_delay_;
            break;
        case OriginFault::oversized:
            reply.body = f.content + std::string(4096, 'X');
            break;
        case OriginFault::dropped:
            reply.body = f.content;
            reply.drop_after = static_cast<long long>(f.content.size() / 2);
            break;
        case OriginFault::held:
            reply.chunks.push_back(f.content.substr(0, f.content.size() / 2));
            reply.hold_open = true;
            break;
        default:
            reply.body = f.content;
    }
    server_.on("GET", route, reply);
}

void FakeUpdateOrigin::publish() {
    std::string text;
    int status;
    {
        std::lock_guard lock(mutex_);
        status = manifest_status_;
        text = manifest_override_;
    }
    if (text.empty()) text = manifest_text();
    server_.on("GET", platform::release_folder() + "manifest.json", Reply::json(text, status));
}

std::string FakeUpdateOrigin::manifest_text() const {
    std::lock_guard lock(mutex_);
    nlohmann::json files = nlohmann::json::array();
    for (File const& f : files_) {
        std::string hash = f.options.hash_override;
        if (hash.empty())
            hash = sha256(f.options.fault == OriginFault::wrong_hash ? f.content + "tampered" : f.content);
        files.push_back(
            {{"path", f.path}, {"hash", hash}, {"size", f.content.size()}, {"required", f.options.required}});
    }
    nlohmann::json doc = {{"version", version_},    {"versionCode", version_code_}, {"releaseDate", "2026-12-01"},
                          {"releaseNotes", notes_}, {"minVersion", min_version_},   {"forceUpdate", false},
                          {"files", files}};
    return doc.dump(2);
}

void FakeUpdateOrigin::set_manifest_text(std::string text) {
    {
        std::lock_guard lock(mutex_);
        manifest_override_ = std::move(text);
    }
    publish();
}

void FakeUpdateOrigin::set_manifest_status(int status) {
    {
        std::lock_guard lock(mutex_);
        manifest_status_ = status;
    }
    publish();
}

void FakeUpdateOrigin::release_held() { server_.release_streams(); }

std::size_t FakeUpdateOrigin::fetch_count(std::string const& path) const {
    return server_.count("GET", url_path(path));
}

std::vector<std::string> FakeUpdateOrigin::queries(std::string const& path) const {
    std::vector<std::string> out;
    for (RecordedRequest const& r : server_.requests("GET", url_path(path))) out.push_back(r.query);
    return out;
}

}  // namespace yonu::peers
