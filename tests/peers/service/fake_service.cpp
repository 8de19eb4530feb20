#include "service/fake_service.h"

#include <cstdio>

namespace yonu::peers {

namespace {
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool ends_with(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}
}  // namespace

FakeService::FakeService() : server_(PeerServer::Scheme::https) {
    server_.on("*", "/*", [this](const RecordedRequest& r) { return handle(r); });
    install_coaching_routes();
    install_reporting_routes();
    install_reporter_routes();
    install_remote_routes();
}

FakeService::~FakeService() { stop(); }

bool FakeService::start() { return server_.start(); }
void FakeService::stop() { server_.stop(); }
std::string FakeService::api_base() const { return server_.url("/api"); }
std::string FakeService::ca_file() const { return server_.ca_file(); }
std::string FakeService::web_origin() const {
    std::string const api = api_base();
    return api.substr(0, api.size() - 4);
}

void FakeService::set_key_overlay_mode(std::string mode) {
    std::lock_guard<std::mutex> lk(mu_);
    key_overlay_mode_ = std::move(mode);
}

namespace {
std::string key_overlay_page(std::string const& mode) {
    char color[8];
    std::snprintf(color, sizeof color, "#%06X", FakeService::kKeyColor);
    return R"(<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;padding:0;background:transparent;overflow:hidden}
.k{position:absolute;top:0;width:40px;height:40px;background:)" +
           std::string(color) + R"(}
</style></head><body><script>
var MODE = ")" +
           mode + R"(";
function held(t) {
  var keys = window.__yonuKeys || [], down = {};
  for (var i = 0; i < keys.length; i++) {
    if (keys[i][0] > t) break;
    down[keys[i][1]] = keys[i][2] === 1;
  }
  return Object.keys(down).filter(function (k) { return down[k]; }).sort();
}
window.__yonuSetTime = function (t) {
  if (MODE === "noanswer") return;
  var ids = held(t);
  document.body.innerHTML = "";
  ids.forEach(function (k) {
    var d = document.createElement("div");
    d.className = "k";
    d.style.left = (48 * k) + "px";
    document.body.appendChild(d);
  });
  var sig = MODE === "same" ? "same" : ids.join(",");
  document.title = "kex:t:" + t + ":" + sig + "|box:100:40";
};
</script></body></html>)";
}
}  // namespace

void FakeService::script_presign(std::vector<int> s) {
    std::lock_guard<std::mutex> lk(mu_);
    presign_script_ = std::move(s);
}
void FakeService::script_put(std::vector<int> s) {
    std::lock_guard<std::mutex> lk(mu_);
    put_script_ = std::move(s);
}
void FakeService::script_finalize(std::vector<int> s) {
    std::lock_guard<std::mutex> lk(mu_);
    finalize_script_ = std::move(s);
}
void FakeService::set_presign_body(std::string body) {
    std::lock_guard<std::mutex> lk(mu_);
    presign_body_ = std::move(body);
}
void FakeService::delay_next_put(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lk(mu_);
    next_put_delay_ = d;
}
void FakeService::drop_next_put() {
    std::lock_guard<std::mutex> lk(mu_);
    drop_next_put_ = true;
}
void FakeService::set_match_recording(const std::string& m, const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    by_match_[m] = id;
}

std::vector<nlohmann::json> FakeService::presign_bodies() const {
    std::lock_guard<std::mutex> lk(mu_);
    return presigns_;
}
std::vector<nlohmann::json> FakeService::finalize_bodies() const {
    std::lock_guard<std::mutex> lk(mu_);
    return finalizes_;
}
std::vector<std::string> FakeService::finalized_ids() const {
    std::lock_guard<std::mutex> lk(mu_);
    return finalized_ids_;
}
std::vector<std::string> FakeService::aborted_ids() const {
    std::lock_guard<std::mutex> lk(mu_);
    return aborted_ids_;
}
std::vector<std::string> FakeService::by_match_paths() const {
    std::lock_guard<std::mutex> lk(mu_);
    return by_match_paths_;
}
std::string FakeService::last_put_content_type() const {
    std::lock_guard<std::mutex> lk(mu_);
    return last_put_ctype_;
}

bool FakeService::wait_for_video_put(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return video_puts_.load() >= n; });
}

int FakeService::take(std::vector<int>& script) {
    if (script.empty()) return 0;
    const int s = script.front();
    script.erase(script.begin());
    return s;
}

void FakeService::on_recording_request(std::function<void(const RecordedRequest&)> hook) {
    std::lock_guard<std::mutex> lk(mu_);
    recording_hook_ = std::move(hook);
}

Reply FakeService::handle(const RecordedRequest& req) {
    const std::string& p = req.path;
    if (starts_with(p, "/storage/") || starts_with(p, "/api/recordings/")) {
        std::function<void(const RecordedRequest&)> hook;
        {
            std::lock_guard<std::mutex> lk(mu_);
            hook = recording_hook_;
        }
        if (hook) hook(req);
    }
    if (p == "/overlay/keys" && req.method == "GET") {
        std::string mode;
        {
            std::lock_guard<std::mutex> lk(mu_);
            mode = key_overlay_mode_;
        }
        Reply r = Reply::text(key_overlay_page(mode));
        r.content_type = "text/html; charset=utf-8";
        return r;
    }
    if (starts_with(p, "/storage/")) {
        if (req.has_header("Authorization")) ++storage_auth_;
        if (req.method != "PUT") return Reply::status_only(405);
        if (starts_with(p, "/storage/thumb/")) {
            ++thumb_puts_;
            return Reply::status_only(200);
        }
        Reply r = Reply::status_only(200);
        {
            std::lock_guard<std::mutex> lk(mu_);
            last_put_ctype_ = req.header("Content-Type");
            last_put_bytes_ = req.body_size;
            if (const int s = take(put_script_)) r = Reply::text("storage says no", s);
            if (next_put_delay_.count() > 0) {
                r.delay = next_put_delay_;
                next_put_delay_ = std::chrono::milliseconds(0);
            }
            if (drop_next_put_) {
                drop_next_put_ = false;
                r = Reply::text(std::string(4096, 'x'), 200);
                r.drop_after = 10;
            }
            ++video_puts_;
        }
        cv_.notify_all();
        return r;
    }

    if (!starts_with(p, "/api/recordings/")) return Reply::status_only(404);
    if (!starts_with(req.header("Authorization"), "Bearer ")) ++api_no_bearer_;
    std::lock_guard<std::mutex> lk(mu_);
    if (p == "/api/recordings/presign" && req.method == "POST") {
        presigns_.push_back(nlohmann::json::parse(req.body, nullptr, false));
        if (const int s = take(presign_script_)) {
            return Reply::json(R"({"error":"presign refused","uploadUrl":"https://leak.example/?sig=x"})", s);
        }
        if (!presign_body_.empty()) return Reply::json(presign_body_);
        const std::string id = "rec_" + std::to_string(next_recording_++);
        nlohmann::json reply{{"uploadUrl", server_.url("/storage/put/" + id + "?X-Amz-Signature=secret-" + id)},
                             {"recordingId", id},
                             {"publicUrl", "https://videos.example/" + id},
                             {"thumbnailUploadUrl", server_.url("/storage/thumb/" + id + "?X-Amz-Signature=t-" + id)}};
        return Reply::json(reply.dump());
    }
    if (starts_with(p, "/api/recordings/by-match/") && req.method == "GET") {
        by_match_paths_.push_back(p);
        const std::string m = p.substr(std::string("/api/recordings/by-match/").size());
        auto it = by_match_.find(m);
        if (it == by_match_.end()) return Reply::json(R"({"error":"not found"})", 404);
        return Reply::json(nlohmann::json{{"id", it->second}}.dump());
    }
    if (ends_with(p, "/finalize") && req.method == "POST") {
        const std::string id = p.substr(16, p.size() - 16 - 9);
        finalizes_.push_back(nlohmann::json::parse(req.body, nullptr, false));
        if (const int s = take(finalize_script_)) return Reply::json(R"({"error":"nope"})", s);
        finalized_ids_.push_back(id);
        return Reply::json(R"({"ok":true})");
    }
    if (ends_with(p, "/abort") && req.method == "POST") {
        aborted_ids_.push_back(p.substr(16, p.size() - 16 - 6));
        return Reply::json("{}");
    }
    return Reply::status_only(404);
}

}  // namespace yonu::peers
