// The fake game as a process of its own: the live-client-data API on the
// port of YONU_LIVE_CLIENT_ORIGIN (default 2999, the game's own), and with
// --window the game's window shaped as Wine makes it: titled
// "League of Legends (TM) Client", its X class the lower-case executable
// name, painting a moving picture. Built twice: "yonu-fake-game" for tests
// of the API, and "League of Legends.exe", the process the desktop program
// watches for.
//
//   yonu-fake-game --fixture=F [--snapshot=N] [--window [--size=WxH]] [--tone=HZ]
//
// --tone plays a sine tone of HZ from this process to the default PulseAudio
// sink, as the game plays its sound from its own process.
//
// Started as the desktop program starts the game in spectator mode (its first
// argument "spectator <host> <key> <id> <platform>"), it writes its arguments
// working folder and pid to "spectator-args.json" in that folder and runs on,
// serving nothing, until SIGTERM (a minute at most, so a test that fails
// leaves nothing behind for long); with YONU_FAKE_GAME_SERVE set it serves
// as usual instead. YONU_FAKE_GAME_SPECTATOR_END="exit:N" or "signal:N": it
// ends at once, with exit code N or by signal N, as a game that cannot run
// does. YONU_FAKE_GAME_REPLAY_LENGTH=S: the replay's match loads, with S
// seconds, at the third poll of its playback.
//
// Prints "ready <port>" (with --window: "ready <port> <window id>") once it
// serves; exits 3 when the port cannot be bound. SIGUSR1 moves on to the
// next snapshot; SIGTERM ends it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pulse/simple.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "game/fake_game.h"
#include "platform/service_addresses.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_advance{0};

void on_stop(int) { g_stop = true; }

void play_tone(double hz) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = 44100;
    spec.channels = 2;
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "League of Legends", PA_STREAM_PLAYBACK, nullptr, "game", &spec, nullptr,
                                 nullptr, &error);
    if (!s) {
        std::fprintf(stderr, "jogo falso: sem PulseAudio (%d)\n", error);
        return;
    }
    std::vector<std::int16_t> buf(std::size_t{2} * 441);
    double phase = 0;
    while (!g_stop.load()) {
        for (std::size_t i = 0; i < buf.size(); i += 2) {
            auto const v = static_cast<std::int16_t>(12000 * std::sin(phase));
            buf[i] = buf[i + 1] = v;
            phase = std::fmod(phase + 2 * M_PI * hz / 44100.0, 2 * M_PI);
        }
        if (pa_simple_write(s, buf.data(), buf.size() * sizeof(std::int16_t), &error) < 0) break;
    }
    pa_simple_free(s);
}
void on_advance(int) { ++g_advance; }

bool has(int argc, char** argv, std::string const& key) {
    for (int i = 1; i < argc; ++i)
        if (key == argv[i]) return true;
    return false;
}

std::string flag(int argc, char** argv, std::string const& key) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind(key, 0) == 0) return a.substr(key.size());
    }
    return {};
}

// Asks the window manager to activate the window and gives it the input
// focus; without a window manager the focus alone tells who is in front.
void focus_window(Display* dpy, Window win) {
    Window const root = DefaultRootWindow(dpy);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // a normal application
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]).rfind("spectator ", 0) == 0) {
        nlohmann::json launched = {{"argv", nlohmann::json::array()}, {"pid", getpid()}};
        for (int i = 0; i < argc; ++i) launched["argv"].push_back(argv[i]);
        char cwd[4096] = {};
        launched["cwd"] = getcwd(cwd, sizeof cwd) ? cwd : "";
        std::ofstream("spectator-args.json.tmp") << launched.dump();
        std::rename("spectator-args.json.tmp", "spectator-args.json");
        if (!std::getenv("YONU_FAKE_GAME_SERVE")) {
            char const* end_env = std::getenv("YONU_FAKE_GAME_SPECTATOR_END");
            std::string const end = end_env ? end_env : "";
            if (end.rfind("exit:", 0) == 0) return std::atoi(end.c_str() + 5);
            if (end.rfind("signal:", 0) == 0) {
                int const sig = std::atoi(end.c_str() + 7);
                ::signal(sig, SIG_DFL);
                ::kill(::getpid(), sig);
                return 1;
            }
            signal(SIGTERM, on_stop);
            for (int i = 0; i < 600 && !g_stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return 0;
        }
    }
    nlohmann::json fixture;
    if (std::string const path = flag(argc, argv, "--fixture="); !path.empty()) {
        std::ifstream in(path);
        fixture = nlohmann::json::parse(in, nullptr, false);
        if (fixture.is_discarded()) {
            std::fprintf(stderr, "fixture invalida: %s\n", path.c_str());
            return 2;
        }
    }
    bool const window = has(argc, argv, "--window");
    int width = 1280, height = 720;
    if (std::string const size = flag(argc, argv, "--size="); !size.empty())
        std::sscanf(size.c_str(), "%dx%d", &width, &height);

    std::string const origin = yonu::platform::live_client_origin();
    auto const colon = origin.rfind(':');
    int const port = colon == std::string::npos ? 2999 : std::atoi(origin.c_str() + colon + 1);
    yonu::peers::FakeGame game(fixture);
    std::size_t snapshot = static_cast<std::size_t>(std::atoi(flag(argc, argv, "--snapshot=").c_str()));
    game.set_snapshot(snapshot);
    if (char const* length = std::getenv("YONU_FAKE_GAME_REPLAY_LENGTH")) game.replay().load(std::atof(length), 2);
    if (!game.start(port)) return 3;

    Display* dpy = nullptr;
    Window win = 0;
    GC gc = nullptr;
    if (window) {
        dpy = XOpenDisplay(nullptr);
        if (!dpy) {
            std::fprintf(stderr, "sem display\n");
            return 4;
        }
        int const screen = DefaultScreen(dpy);
        win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, BlackPixel(dpy, screen), BlackPixel(dpy, screen));
        char const* title = "League of Legends (TM) Client";
        XStoreName(dpy, win, title);
        XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False), 8,
                        PropModeReplace, reinterpret_cast<unsigned char const*>(title),
                        static_cast<int>(std::strlen(title)));
        // Wine names the class after the executable, in lower case.
        std::string name = "league of legends.exe";
        XClassHint hint{name.data(), name.data()};
        XSetClassHint(dpy, win, &hint);
        XSelectInput(dpy, win, StructureNotifyMask);
        XMapWindow(dpy, win);
        // The game takes the focus once shown, as it does when it starts
        // (the overlay only shows over a focused game).
        for (int i = 0; i < 200; ++i) {
            XEvent e;
            if (XCheckTypedWindowEvent(dpy, win, MapNotify, &e)) break;
            usleep(10 * 1000);
        }
        focus_window(dpy, win);
        XSync(dpy, False);
        gc = XCreateGC(dpy, win, 0, nullptr);
    }

    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    struct sigaction advance {};
    advance.sa_handler = on_advance;
    sigaction(SIGUSR1, &advance, nullptr);

    std::thread tone;
    if (double const hz = std::atof(flag(argc, argv, "--tone=").c_str()); hz > 0) tone = std::thread(play_tone, hz);

    if (window)
        std::printf("ready %d %lu\n", game.port(), static_cast<unsigned long>(win));
    else
        std::printf("ready %d\n", game.port());
    std::fflush(stdout);
    int seen = 0;
    unsigned frame = 0;
    while (!g_stop.load()) {
        if (window) {
            // A moving bar over a changing background, so a recording has motion.
            XSetForeground(dpy, gc, ((frame * 3) % 256) << 16 | ((frame * 5) % 256) << 8 | 0x40);
            XFillRectangle(dpy, win, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
            XSetForeground(dpy, gc, 0xF0F0F0);
            XFillRectangle(dpy, win, gc, static_cast<int>((frame * 8) % static_cast<unsigned>(width)), height / 3, 60,
                           static_cast<unsigned>(height / 3));
            XFlush(dpy);
            while (XPending(dpy)) {
                XEvent e;
                XNextEvent(dpy, &e);
            }
        }
        ++frame;
        usleep(window ? 40 * 1000 : 20 * 1000);
        int const now = g_advance.load();
        if (now != seen) {
            snapshot += static_cast<std::size_t>(now - seen);
            seen = now;
            game.set_snapshot(snapshot);
        }
    }
    if (window) {
        XFreeGC(dpy, gc);
        XDestroyWindow(dpy, win);
        XCloseDisplay(dpy);
    }
    if (tone.joinable()) tone.join();
    game.stop();
    return 0;
}
