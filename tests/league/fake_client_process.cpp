#include "fake_client_process.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace yonu::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The program must be told its port on its command line, as the real client
// is; a port the system just handed out is free almost always, and start()
// tries again when it is not.
int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace

FakeClientProcess::~FakeClientProcess() { stop(); }

bool FakeClientProcess::start(Options options) {
    stop();
    options_ = std::move(options);
    std::string program = std::string(YONU_BIN_DIR) + "/LeagueClientUx.exe";
    if (!options_.install_dir.empty()) {
        bool wine = !options_.wine_prefix.empty();
        std::string copy = options_.install_dir + (wine ? "/wine64-preloader" : "/LeagueClientUx.exe");
        std::error_code ec;
        if (!fs::exists(copy)) fs::copy_file(program, copy, ec);
        if (ec) return false;
        program = copy;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = free_loopback_port();
        platform::SpawnOptions spawn;
        spawn.argv = {program};
        if (!options_.wine_prefix.empty()) {
            spawn.program = program;
            spawn.argv = {kWineClientPath};
            spawn.env.emplace_back("WINEPREFIX", options_.wine_prefix);
        }
        if (options_.credentials_in_flags) {
            spawn.argv.push_back("--app-port=" + std::to_string(port));
            spawn.argv.push_back("--remoting-auth-token=" + options_.password);
        } else {
            spawn.argv.push_back("--fake-port=" + std::to_string(port));
            spawn.argv.push_back("--fake-password=" + options_.password);
        }
        spawn.argv.push_back("--fixture=" + options_.fixture);
        if (options_.write_lockfile) spawn.argv.push_back("--write-lockfile");
        spawn.stdout_mode = platform::StreamMode::Pipe;
        auto child = std::make_unique<platform::ChildProcess>();
        if (!child->start(spawn)) return false;
        std::string line;
        if (child->read_stdout_line(line, std::chrono::seconds(20)) == platform::PipeRead::Data &&
            line == "ready " + std::to_string(port)) {
            child_ = std::move(child);
            pid_ = child_->pid();
            port_ = port;
            http_ = std::make_unique<HttpClient>();
            http_->set_skip_ssl_verify(true);
            http_->set_basic_auth("riot", options_.password);
            return true;
        }
        child->kill();
        child->wait();
    }
    return false;
}

void FakeClientProcess::stop() {
    if (!child_) return;
    child_->terminate();
    if (!child_->wait_for(std::chrono::seconds(10))) {
        child_->kill();
        child_->wait();
    }
    child_.reset();
    pid_ = 0;
    port_ = 0;
}

json FakeClientProcess::control(std::string const& method, std::string const& what, json const& body) {
    std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/__fake/" + what;
    std::string text = body.is_null() ? std::string() : body.dump();
    HttpResponse r;
    if (method == "GET")
        r = http_->get(url);
    else if (method == "DELETE")
        r = http_->del(url);
    else
        r = http_->post(url, text);
    if (!r.ok || r.body.empty()) return nullptr;
    return json::parse(r.body, nullptr, false);
}

void FakeClientProcess::script(std::string const& method, std::string const& path, json replies) {
    control("POST", "script", json{{"method", method}, {"path", path}, {"replies", std::move(replies)}});
}

void FakeClientProcess::set_session(json const& session) { control("POST", "session", session); }

json FakeClientProcess::session() { return control("GET", "session"); }

std::vector<json> FakeClientProcess::requests(std::string const& method, std::string const& path) {
    std::vector<json> out;
    json all = control("GET", "requests");
    if (!all.is_array()) return out;
    for (auto const& r : all) {
        if (!method.empty() && r["method"] != method) continue;
        if (!path.empty() && r["path"] != path) continue;
        out.push_back(r);
    }
    return out;
}

void FakeClientProcess::clear_requests() { control("DELETE", "requests"); }

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "yonu-lcu-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    path_ = made ? made : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

LcuProcessProbe probe_for_client(FakeClientProcess const& client) {
    LcuProcessProbe probe;
    pid_t const pid = client.pid();
    probe.find_processes = [pid](std::wstring const& name) {
        std::vector<ProcessInfo> mine;
        for (auto const& p : find_processes_by_name(name))
            if (pid > 0 && p.pid == static_cast<uint32_t>(pid)) mine.push_back(p);
        return mine;
    };
    return probe;
}

}  // namespace yonu::testing
