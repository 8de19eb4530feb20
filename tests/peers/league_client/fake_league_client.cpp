#include "league_client/fake_league_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <httplib.h>

#include "harness/listen_thread.h"
#include "league_client/fake_lobby.h"

namespace yonu::peers {

using json = nlohmann::json;

namespace {

std::string base64(std::string const& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<unsigned char const*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

struct ScriptedReply {
    int status = 200;
    std::string body;
    int delay_ms = 0;  // a client busy elsewhere answers late
};

ScriptedReply reply_from(json const& spec) {
    ScriptedReply r;
    r.status = spec.value("status", 200);
    r.delay_ms = spec.value("delay_ms", 0);
    auto body = spec.find("body");
    if (body != spec.end() && !body->is_null()) r.body = body->is_string() ? body->get<std::string>() : body->dump();
    return r;
}

bool starts_with(std::string const& s, std::string const& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

struct FakeLeagueClient::Impl {
    std::string expected_auth;
    httplib::Server* server = nullptr;
    std::unique_ptr<httplib::SSLServer> ssl;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::map<std::string, ScriptedReply> fixture_routes;
    std::map<std::string, std::vector<ScriptedReply>> scripts;
    std::map<std::string, size_t> script_pos;
    json session;
    json pages = json::array();
    long long next_page_id = 1000;
    bool ignore_actions = false;
    size_t max_rune_name = 0;
    size_t max_pages = 0;  // deletable pages the account may own; 0: no limit
    std::vector<FakeLcuRequest> requests;
    FakeLobby lobby;

    void handle(std::string const& method, httplib::Request const& req, httplib::Response& res);
    void control(std::string const& method, httplib::Request const& req, httplib::Response& res);
    bool builtin(std::string const& method, std::string const& path, std::string const& body, httplib::Response& res);
    json* find_action(long long id);
};

json* FakeLeagueClient::Impl::find_action(long long id) {
    if (!session.is_object() || !session.contains("actions") || !session["actions"].is_array()) return nullptr;
    for (auto& group : session["actions"]) {
        if (!group.is_array()) continue;
        for (auto& action : group) {
            if (action.is_object() && action.value("id", -1LL) == id) return &action;
        }
    }
    return nullptr;
}

void FakeLeagueClient::Impl::control(std::string const& method, httplib::Request const& req, httplib::Response& res) {
    std::string what = req.path.substr(std::string("/__fake/").size());
    json body = req.body.empty() ? json() : json::parse(req.body, nullptr, false);
    std::lock_guard<std::mutex> lock(mutex);
    if (LobbyReply lr; lobby.control(method, what, req.body, lr)) {
        res.status = lr.status;
        if (!lr.body.empty()) res.set_content(lr.body, "application/json");
        return;
    }
    res.status = 204;
    if (what == "script" && method == "POST") {
        std::string key = body.value("method", std::string("GET")) + " " + body.value("path", std::string());
        std::vector<ScriptedReply> replies;
        for (auto const& r : body.value("replies", json::array())) replies.push_back(reply_from(r));
        scripts[key] = replies;
        script_pos[key] = 0;
    } else if (what == "script" && method == "DELETE") {
        std::string key = body.value("method", std::string("GET")) + " " + body.value("path", std::string());
        scripts.erase(key);
        script_pos.erase(key);
    } else if (what == "session" && method == "POST") {
        session = body;
    } else if (what == "session" && method == "GET") {
        res.status = 200;
        res.set_content(session.dump(), "application/json");
    } else if (what == "pages" && method == "POST") {
        pages = body;
    } else if (what == "pages" && method == "GET") {
        res.status = 200;
        res.set_content(pages.dump(), "application/json");
    } else if (what == "mode" && method == "POST") {
        ignore_actions = body.value("ignore_actions", ignore_actions);
        max_rune_name = body.value("max_rune_name", max_rune_name);
        max_pages = body.value("max_pages", max_pages);
    } else if (what == "requests" && method == "GET") {
        json list = json::array();
        for (auto const& r : requests) {
            list.push_back({{"method", r.method},
                            {"path", r.path},
                            {"query", r.query},
                            {"body", r.body},
                            {"authorized", r.authorized}});
        }
        res.status = 200;
        res.set_content(list.dump(), "application/json");
    } else if (what == "requests" && method == "DELETE") {
        requests.clear();
    } else {
        res.status = 404;
    }
}

// The client's own behaviour for the champ-select and rune routes.
bool FakeLeagueClient::Impl::builtin(std::string const& method, std::string const& path, std::string const& body,
                                     httplib::Response& res) {
    static std::string const kActions = "/lol-champ-select/v1/session/actions/";
    if (LobbyReply lr; lobby.handle(method, path, body, lr)) {
        res.status = lr.status;
        if (!lr.body.empty()) res.set_content(lr.body, "application/json");
        return true;
    }
    if (method == "GET" && path == "/lol-champ-select/v1/session") {
        if (session.is_null()) {
            res.status = 404;
            res.set_content(R"({"errorCode":"RPC_ERROR","httpStatus":404,"message":"No active delegate"})",
                            "application/json");
        } else {
            res.status = 200;
            res.set_content(session.dump(), "application/json");
        }
        return true;
    }
    if (starts_with(path, kActions)) {
        std::string rest = path.substr(kActions.size());
        bool complete = false;
        if (rest.size() > 9 && rest.compare(rest.size() - 9, 9, "/complete") == 0) {
            complete = true;
            rest.resize(rest.size() - 9);
        }
        if ((complete && method != "POST") || (!complete && method != "PATCH")) return false;
        long long id = std::atoll(rest.c_str());
        json patch = body.empty() ? json::object() : json::parse(body, nullptr, false);
        json* action = find_action(id);
        if (!action) {
            res.status = 404;
            res.set_content(R"({"message":"action not found"})", "application/json");
            return true;
        }
        if (!ignore_actions && patch.is_object()) {
            if (patch.contains("championId")) (*action)["championId"] = patch["championId"];
            if (complete || patch.value("completed", false)) {
                (*action)["completed"] = true;
                (*action)["isInProgress"] = false;
            }
        }
        res.status = 204;
        return true;
    }
    if (method == "PATCH" && path == "/lol-champ-select/v1/session/my-selection") {
        json patch = json::parse(body, nullptr, false);
        if (!session.is_object() || !patch.is_object()) {
            res.status = 400;
            return true;
        }
        long long local = session.value("localPlayerCellId", -1LL);
        for (auto& member : session["myTeam"]) {
            if (member.value("cellId", -2LL) != local) continue;
            if (patch.contains("championId")) member["championPickIntent"] = patch["championId"];
            if (patch.contains("spell1Id")) member["spell1Id"] = patch["spell1Id"];
            if (patch.contains("spell2Id")) member["spell2Id"] = patch["spell2Id"];
        }
        res.status = 204;
        return true;
    }
    if (path == "/lol-perks/v1/pages" && method == "GET") {
        res.status = 200;
        res.set_content(pages.dump(), "application/json");
        return true;
    }
    if (path == "/lol-perks/v1/pages" && method == "POST") {
        json page = json::parse(body, nullptr, false);
        if (!page.is_object()) {
            res.status = 400;
            return true;
        }
        std::string name = page.value("name", std::string());
        if (max_rune_name > 0 && name.size() > max_rune_name) {
            res.status = 400;
            res.set_content(R"({"message":"Invalid page name"})", "application/json");
            return true;
        }
        size_t owned = 0;
        for (auto const& p : pages) owned += p.value("isDeletable", false) ? 1 : 0;
        if (max_pages > 0 && owned >= max_pages) {
            res.status = 400;
            res.set_content(R"({"message":"Max pages reached"})", "application/json");
            return true;
        }
        page["id"] = next_page_id++;
        page["isDeletable"] = true;
        if (page.value("current", false)) {
            for (auto& p : pages) p["current"] = false;
        }
        pages.push_back(page);
        res.status = 200;
        res.set_content(page.dump(), "application/json");
        return true;
    }
    if (starts_with(path, "/lol-perks/v1/pages/") && method == "DELETE") {
        long long id = std::atoll(path.c_str() + std::string("/lol-perks/v1/pages/").size());
        for (auto it = pages.begin(); it != pages.end(); ++it) {
            if (it->value("id", -1LL) == id) {
                pages.erase(it);
                res.status = 204;
                return true;
            }
        }
        res.status = 404;
        return true;
    }
    if (path == "/lol-perks/v1/currentpage" && method == "PUT") {
        res.status = 204;
        return true;
    }
    return false;
}

void FakeLeagueClient::Impl::handle(std::string const& method, httplib::Request const& req, httplib::Response& res) {
    bool authorized = req.get_header_value("Authorization") == expected_auth;
    if (starts_with(req.path, "/__fake/")) {
        if (!authorized) {
            res.status = 401;
            return;
        }
        control(method, req, res);
        return;
    }
    // Matched and recorded as sent: percent-encoded parts stay encoded.
    auto q = req.target.find('?');
    std::string path = req.target.substr(0, q);
    std::string query = q == std::string::npos ? std::string() : req.target.substr(q + 1);

    std::unique_lock<std::mutex> lock(mutex);
    requests.push_back(FakeLcuRequest{method, path, query, req.body, authorized});
    if (!authorized) {
        res.status = 401;
        res.set_content(R"({"errorCode":"RPC_ERROR","httpStatus":401,"message":"Unauthorized"})", "application/json");
        return;
    }
    std::string key = method + " " + path;
    if (!query.empty() && (scripts.count(key + "?" + query) || fixture_routes.count(key + "?" + query))) {
        key += "?" + query;
    }
    auto script = scripts.find(key);
    if (script != scripts.end() && !script->second.empty()) {
        size_t& pos = script_pos[key];
        ScriptedReply r = script->second[std::min(pos, script->second.size() - 1)];
        ++pos;
        if (r.delay_ms > 0) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
        }
        res.status = r.status;
        if (!r.body.empty()) res.set_content(r.body, "application/json");
        return;
    }
    auto fixed = fixture_routes.find(key);
    if (fixed != fixture_routes.end()) {
        res.status = fixed->second.status;
        if (!fixed->second.body.empty()) res.set_content(fixed->second.body, "application/json");
        return;
    }
    if (builtin(method, path, req.body, res)) return;
    res.status = 404;
    res.set_content(R"({"errorCode":"RPC_ERROR","httpStatus":404,"message":"Resource not found"})", "application/json");
}

FakeLeagueClient::FakeLeagueClient(std::string password, json fixture) : impl_(std::make_unique<Impl>()) {
    impl_->expected_auth = "Basic " + base64("riot:" + password);
    if (fixture.is_object()) {
        json routes = fixture.value("routes", json::object());
        for (auto const& [key, spec] : routes.items()) {
            impl_->fixture_routes[key] = reply_from(spec);
        }
        impl_->session = fixture.value("session", json());
        impl_->pages = fixture.value("pages", json::array());
    }
}

FakeLeagueClient::~FakeLeagueClient() { stop(); }

bool FakeLeagueClient::start(int port, std::string const& cert_file, std::string const& key_file) {
    impl_->ssl = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
    if (!impl_->ssl->is_valid()) return false;
    httplib::Server& s = *impl_->ssl;
    Impl* impl = impl_.get();
    auto route = [impl](char const* method) {
        return [impl, method](httplib::Request const& req, httplib::Response& res) { impl->handle(method, req, res); };
    };
    // Headers and body go out in separate writes: without this, Nagle and
    // the client's delayed ACK add 40 ms to every answer.
    s.set_tcp_nodelay(true);
    s.Get(".*", route("GET"));
    s.Post(".*", route("POST"));
    s.Put(".*", route("PUT"));
    s.Patch(".*", route("PATCH"));
    s.Delete(".*", route("DELETE"));
    if (port == 0) {
        impl_->port = s.bind_to_any_port("127.0.0.1");
        if (impl_->port <= 0) return false;
    } else {
        if (!s.bind_to_port("127.0.0.1", port)) return false;
        impl_->port = port;
    }
    impl_->thread = listen_in_thread(s);
    return true;
}

void FakeLeagueClient::stop() {
    if (impl_->ssl) impl_->ssl->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeLeagueClient::wait() {
    if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeLeagueClient::port() const { return impl_->port; }

std::vector<FakeLcuRequest> FakeLeagueClient::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace yonu::peers
