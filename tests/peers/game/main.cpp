// yonu-fake-game: the fake game's live-client-data API as a process of its
// own, for manual runs and tests of other programs. Listens on the port of
// YONU_LIVE_CLIENT_ORIGIN (default 2999, the game's own).
//
//   yonu-fake-game --fixture=F [--snapshot=N]
//
// Prints "ready <port>" once it serves; exits 3 when the port cannot be
// bound. SIGUSR1 moves on to the next snapshot.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "game/fake_game.h"
#include "platform/service_addresses.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_advance{0};

void on_stop(int) { g_stop = true; }
void on_advance(int) { ++g_advance; }

std::string flag(int argc, char** argv, std::string const& key) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind(key, 0) == 0) return a.substr(key.size());
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    nlohmann::json fixture;
    std::string path = flag(argc, argv, "--fixture=");
    if (!path.empty()) {
        std::ifstream in(path);
        fixture = nlohmann::json::parse(in, nullptr, false);
        if (fixture.is_discarded()) {
            std::fprintf(stderr, "fixture invalida: %s\n", path.c_str());
            return 2;
        }
    }
    std::string origin = yonu::platform::live_client_origin();
    auto colon = origin.rfind(':');
    int port = colon == std::string::npos ? 2999 : std::atoi(origin.c_str() + colon + 1);

    yonu::peers::FakeGame game(fixture);
    std::size_t snapshot = static_cast<std::size_t>(std::atoi(flag(argc, argv, "--snapshot=").c_str()));
    game.set_snapshot(snapshot);
    if (!game.start(port)) return 3;

    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    struct sigaction advance {};
    advance.sa_handler = on_advance;
    sigaction(SIGUSR1, &advance, nullptr);

    std::printf("ready %d\n", game.port());
    std::fflush(stdout);
    int seen = 0;
    while (!g_stop.load()) {
        usleep(20 * 1000);
        int now = g_advance.load();
        if (now != seen) {
            snapshot += static_cast<std::size_t>(now - seen);
            seen = now;
            game.set_snapshot(snapshot);
        }
    }
    game.stop();
    return 0;
}
