// LeagueClientUx.exe: the fake League client as a process of its own, so
// that discovery finds it through /proc by name, command line and image
// path like the real one.
//
//   LeagueClientUx.exe --app-port=P --remoting-auth-token=T [--fixture=F] [--write-lockfile]
//   LeagueClientUx.exe --fake-port=P --fake-password=T [--fixture=F] --write-lockfile
//
// The second form keeps the credentials out of the flags the link reads, so
// only the lockfile (written beside the executable, as the real client
// does) can give them away. Prints "ready <port>" once it serves; exits 3
// when the port cannot be bound.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "harness/peer_server.h"
#include "league_client/fake_league_client.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

std::string flag(int argc, char** argv, std::string const& key) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind(key, 0) == 0) return a.substr(key.size());
    }
    return {};
}

bool has(int argc, char** argv, std::string const& key) {
    for (int i = 1; i < argc; ++i) {
        if (key == argv[i]) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string port_text = flag(argc, argv, "--app-port=");
    std::string password = flag(argc, argv, "--remoting-auth-token=");
    if (port_text.empty()) port_text = flag(argc, argv, "--fake-port=");
    if (password.empty()) password = flag(argc, argv, "--fake-password=");
    std::string fixture_path = flag(argc, argv, "--fixture=");

    nlohmann::json fixture;
    if (!fixture_path.empty()) {
        std::ifstream in(fixture_path);
        fixture = nlohmann::json::parse(in, nullptr, false);
        if (fixture.is_discarded()) {
            std::fprintf(stderr, "fixture invalida: %s\n", fixture_path.c_str());
            return 2;
        }
    }

    auto const& pki = yonu::peers::test_pki();
    yonu::peers::FakeLeagueClient client(password, fixture);
    if (!client.start(std::atoi(port_text.c_str()), pki.cert_file, pki.key_file)) return 3;

    std::filesystem::path lockfile;
    if (has(argc, argv, "--write-lockfile")) {
        lockfile = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lockfile";
        std::ofstream out(lockfile, std::ios::binary | std::ios::trunc);
        out << "LeagueClient:" << getpid() << ":" << client.port() << ":" << password << ":https";
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::printf("ready %d\n", client.port());
    std::fflush(stdout);
    while (!g_stop.load()) usleep(20 * 1000);
    client.stop();
    if (!lockfile.empty()) {
        std::error_code ec;
        std::filesystem::remove(lockfile, ec);
    }
    return 0;
}
