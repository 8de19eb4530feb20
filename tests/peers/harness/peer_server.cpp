// The fake-peer server: cpp-httplib on 127.0.0.1, HTTP or HTTPS.
//
// Threads: one listen thread (cpp-httplib's accept loop) and its worker
// pool, which runs the route handlers. Routes, recorded requests and the
// stop/release marks are guarded by one mutex; waits inside replies (delays,
// held-open streams) sleep on a condition variable that stop() and
// release_streams() wake.
#include "peers/harness/peer_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "peers/harness/listen_thread.h"

namespace yonu::peers {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool path_matches(std::string const& pattern, std::string const& path) {
    if (!pattern.empty() && pattern.back() == '*')
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == path;
}

}  // namespace

Reply Reply::json(std::string body, int status) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Reply Reply::text(std::string body, int status) {
    Reply r;
    r.status = status;
    r.content_type = "text/plain";
    r.body = std::move(body);
    return r;
}

Reply Reply::status_only(int status) {
    Reply r;
    r.status = status;
    r.content_type.clear();
    return r;
}

Reply Reply::event_stream(std::vector<std::string> pieces, bool hold_open) {
    Reply r;
    r.content_type = "text/event-stream";
    r.chunks = std::move(pieces);
    r.hold_open = hold_open;
    r.headers.emplace_back("Cache-Control", "no-cache");
    return r;
}

std::string RecordedRequest::header(std::string_view name) const {
    for (auto const& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
    for (auto const& [k, v] : headers)
        if (iequals(k, name)) return true;
    return false;
}

struct PeerServer::Impl {
    struct Route {
        std::string method;
        std::string path;
        std::vector<Reply> replies;  // fixed (one) or a sequence
        Handler handler;
        std::size_t served = 0;
    };

    Scheme scheme;
    bool self_signed;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // new request, stop, release
    std::vector<Route> routes;
    Reply fallback = Reply::status_only(404);
    std::vector<RecordedRequest> recorded;
    std::size_t keep_limit = std::size_t{1024} * 1024;
    bool stopping = false;
    std::uint64_t release_generation = 0;

    // Sleeps up to d; false when the server is stopping.
    bool wait_for(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, d, [&] { return stopping; });
        return !stopping;
    }

    Reply pick_reply(RecordedRequest const& rec) {
        Handler handler;
        Reply reply;
        {
            std::lock_guard lock(mutex);
            Route* found = nullptr;
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                if ((it->method == "*" || it->method == rec.method) && path_matches(it->path, rec.path)) {
                    found = &*it;
                    break;
                }
            }
            if (!found) return fallback;
            if (found->handler) {
                handler = found->handler;
            } else {
                std::size_t const i = std::min(found->served, found->replies.size() - 1);
                reply = found->replies[i];
            }
            ++found->served;
        }
        if (handler) {
            try {
                return handler(rec);
            } catch (std::exception const& e) {
                return Reply::text(std::string("handler threw: ") + e.what(), 500);
            }
        }
        return reply;
    }

    void handle(httplib::Request const& req, httplib::Response& res, httplib::ContentReader const* reader) {
        RecordedRequest rec;
        rec.method = req.method;
        std::string const& target = req.target.empty() ? req.path : req.target;
        auto const q = target.find('?');
        rec.path = target.substr(0, q);
        if (q != std::string::npos) rec.query = target.substr(q + 1);
        for (auto const& [k, v] : req.headers) rec.headers.emplace_back(k, v);

        std::size_t limit;
        {
            std::lock_guard lock(mutex);
            limit = keep_limit;
        }
        if (reader) {
            // Read the body raw, also a multipart one (the library would
            // otherwise split it into parts).
            auto& mutable_req = const_cast<httplib::Request&>(req);
            if (req.is_multipart_form_data()) {
                mutable_req.headers.erase("Content-Type");
                mutable_req.set_header("Content-Type", "application/octet-stream");
            }
            (*reader)([&](char const* data, std::size_t n) {
                rec.body_size += n;
                if (rec.body.size() < limit) rec.body.append(data, std::min(n, limit - rec.body.size()));
                return true;
            });
        } else {
            rec.body_size = req.body.size();
            rec.body = req.body.substr(0, limit);
        }

        {
            std::lock_guard lock(mutex);
            recorded.push_back(rec);
        }
        changed.notify_all();

        Reply reply = pick_reply(rec);
        if (reply.delay.count() > 0 && !wait_for(reply.delay)) {
            res.status = 503;
            return;
        }

        res.status = reply.status;
        for (auto const& [k, v] : reply.headers) res.set_header(k, v);

        if (!reply.chunks.empty() || reply.hold_open) {
            auto shared = std::make_shared<Reply>(std::move(reply));
            std::uint64_t generation;
            {
                std::lock_guard lock(mutex);
                generation = release_generation;
            }
            res.set_chunked_content_provider(shared->content_type, [this, shared, generation, next = std::size_t{0}](
                                                                       std::size_t, httplib::DataSink& sink) mutable {
                if (next < shared->chunks.size()) {
                    if (next > 0 && shared->chunk_delay.count() > 0 && !wait_for(shared->chunk_delay)) return false;
                    auto const& piece = shared->chunks[next++];
                    if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
                    return true;
                }
                if (shared->hold_open) {
                    std::unique_lock lock(mutex);
                    for (;;) {
                        if (stopping) return false;
                        if (release_generation != generation) break;
                        lock.unlock();
                        bool const open = !sink.is_writable || sink.is_writable();
                        lock.lock();
                        if (!open) return false;
                        changed.wait_for(lock, std::chrono::milliseconds(50));
                    }
                }
                sink.done();
                return true;
            });
            return;
        }

        if (reply.drop_after >= 0) {
            auto shared = std::make_shared<Reply>(std::move(reply));
            res.set_content_provider(shared->body.size(), shared->content_type,
                                     [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         auto const cut = static_cast<std::size_t>(std::min<long long>(
                                             shared->drop_after, static_cast<long long>(shared->body.size())));
                                         if (offset < cut) sink.write(shared->body.data() + offset, cut - offset);
                                         return false;  // closes the connection part way through
                                     });
            return;
        }

        if (!reply.body.empty() || !reply.content_type.empty())
            res.set_content(reply.body, reply.content_type.empty() ? "text/plain" : reply.content_type.c_str());
    }
};

PeerServer::PeerServer(Scheme scheme, bool self_signed) : impl_(std::make_unique<Impl>()) {
    impl_->scheme = scheme;
    impl_->self_signed = self_signed;
}

PeerServer::~PeerServer() { stop(); }

bool PeerServer::start() {
    auto& d = *impl_;
    if (d.server) return d.port > 0;
    if (d.scheme == Scheme::https) {
        auto const& pki = test_pki();
        if (pki.ca_file.empty()) return false;
        auto const& cert = d.self_signed ? pki.self_signed_cert_file : pki.cert_file;
        auto const& key = d.self_signed ? pki.self_signed_key_file : pki.key_file;
        d.server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    } else {
        d.server = std::make_unique<httplib::Server>();
    }
    if (!d.server->is_valid()) return false;
    {
        std::lock_guard lock(d.mutex);
        d.stopping = false;
    }

    auto& s = *d.server;
    // Long polls and held-open streams each take a worker.
    s.new_task_queue = [] { return new httplib::ThreadPool(32); };
    s.set_read_timeout(30, 0);
    s.set_write_timeout(30, 0);
    // Without it every small reply waits for the client's delayed ACK (~40 ms).
    s.set_tcp_nodelay(true);
    auto plain = [this](httplib::Request const& req, httplib::Response& res) { impl_->handle(req, res, nullptr); };
    auto with_body = [this](httplib::Request const& req, httplib::Response& res, httplib::ContentReader const& reader) {
        impl_->handle(req, res, &reader);
    };
    s.Get(".*", plain);
    s.Options(".*", plain);
    s.Post(".*", with_body);
    s.Put(".*", with_body);
    s.Patch(".*", with_body);
    s.Delete(".*", with_body);

    d.port = s.bind_to_any_port("127.0.0.1");
    if (d.port <= 0) {
        d.server.reset();
        d.port = 0;
        return false;
    }
    d.listener = listen_in_thread(s);
    return true;
}

void PeerServer::stop() {
    auto& d = *impl_;
    if (!d.server) return;
    {
        std::lock_guard lock(d.mutex);
        d.stopping = true;
    }
    d.changed.notify_all();
    d.server->stop();
    if (d.listener.joinable()) d.listener.join();
    d.server.reset();
    d.port = 0;
}

int PeerServer::port() const { return impl_->port; }

std::string PeerServer::url(std::string_view path) const {
    std::string base = impl_->scheme == Scheme::https ? "https://127.0.0.1:" : "http://127.0.0.1:";
    base += std::to_string(impl_->port);
    base.append(path);
    return base;
}

std::string PeerServer::ca_file() const {
    if (impl_->scheme != Scheme::https) return {};
    return impl_->self_signed ? test_pki().self_signed_cert_file : test_pki().ca_file;
}

void PeerServer::on(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back({std::move(method), std::move(path), {std::move(reply)}, {}, 0});
}

void PeerServer::on_sequence(std::string method, std::string path, std::vector<Reply> replies) {
    if (replies.empty()) replies.push_back(Reply::status_only(404));
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back({std::move(method), std::move(path), std::move(replies), {}, 0});
}

void PeerServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back({std::move(method), std::move(path), {}, std::move(handler), 0});
}

void PeerServer::set_fallback(Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(reply);
}

std::vector<RecordedRequest> PeerServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<RecordedRequest> PeerServer::requests(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (auto const& r : impl_->recorded)
        if ((method == "*" || r.method == method) && path_matches(std::string(path), r.path)) out.push_back(r);
    return out;
}

std::size_t PeerServer::count(std::string_view method, std::string_view path) const {
    return requests(method, path).size();
}

bool PeerServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

void PeerServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

void PeerServer::set_body_keep_limit(std::size_t bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->keep_limit = bytes;
}

std::size_t PeerServer::body_keep_limit() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->keep_limit;
}

void PeerServer::release_streams() {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->release_generation;
    }
    impl_->changed.notify_all();
}

}  // namespace yonu::peers
