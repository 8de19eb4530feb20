// A stand-in for the game's window: an X window titled and classed like the
// game's client, drawing moving bars, and (with --tone) playing a 440 Hz tone
// to the default PulseAudio sink. Runs until killed. Its windows carry the
// process id (_NET_WM_PID); --second-window maps another window of the same
// process beside the game's (classed like a launcher window) and an inner
// window inside the game's.
//   yonu_fake_game_window [--x X] [--y Y] [--width W] [--height H] [--tone] [--second-window]

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void play_tone() {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = 44100;
    spec.channels = 2;
    int error = 0;
    pa_simple* s =
        pa_simple_new(nullptr, "yonu-fake-game", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, nullptr, &error);
    if (!s) {
        std::fprintf(stderr, "fake game: no PulseAudio: %s\n", std::to_string(error).c_str());
        return;
    }
    std::vector<std::int16_t> buf(std::size_t{2} * 441);
    double phase = 0;
    for (;;) {
        for (std::size_t i = 0; i < buf.size(); i += 2) {
            const auto v = static_cast<std::int16_t>(12000 * std::sin(phase));
            buf[i] = buf[i + 1] = v;
            phase += 2 * M_PI * 440.0 / 44100.0;
        }
        if (pa_simple_write(s, buf.data(), buf.size() * sizeof(std::int16_t), &error) < 0) break;
    }
    pa_simple_free(s);
}

void set_class(Display* d, Window w, const char* res_name, const char* res_class) {
    XClassHint hint{};
    hint.res_name = const_cast<char*>(res_name);
    hint.res_class = const_cast<char*>(res_class);
    XSetClassHint(d, w, &hint);
}

void set_pid(Display* d, Window w) {
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
}

}  // namespace

int main(int argc, char** argv) {
    int x = 0, y = 0, width = 640, height = 360;
    bool tone = false;
    bool second = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (a == "--x")
            x = next();
        else if (a == "--y")
            y = next();
        else if (a == "--width")
            width = next();
        else if (a == "--height")
            height = next();
        else if (a == "--tone")
            tone = true;
        else if (a == "--second-window")
            second = true;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "fake game: no display\n");
        return 1;
    }
    const int screen = DefaultScreen(d);
    Window w = XCreateSimpleWindow(d, RootWindow(d, screen), x, y, width, height, 0, BlackPixel(d, screen),
                                   BlackPixel(d, screen));
    XStoreName(d, w, "League of Legends (TM) Client");
    set_class(d, w, "League of Legends.exe", "RiotWindowClass");
    XSizeHints size{};
    size.flags = PPosition | PSize;
    size.x = x;
    size.y = y;
    size.width = width;
    size.height = height;
    XSetWMNormalHints(d, w, &size);
    set_pid(d, w);
    XMapWindow(d, w);
    XMoveWindow(d, w, x, y);
    Window second_window = 0, inner_window = 0;
    if (second) {
        Window w2 = XCreateSimpleWindow(d, RootWindow(d, screen), x + width, y, 200, 100, 0, BlackPixel(d, screen),
                                        WhitePixel(d, screen));
        XStoreName(d, w2, "League of Legends (TM) Client - chat");
        set_class(d, w2, "league of legends.exe", "Wine");
        set_pid(d, w2);
        XMapWindow(d, w2);
        second_window = w2;
        inner_window = XCreateSimpleWindow(d, w, 0, 0, 16, 16, 0, BlackPixel(d, screen), BlackPixel(d, screen));
        XMapWindow(d, inner_window);
    }
    XSync(d, False);
    std::printf("mapped\n");
    std::printf("window 0x%lx\n", w);
    if (second) std::printf("second 0x%lx\ninner 0x%lx\n", second_window, inner_window);
    std::fflush(stdout);

    if (tone) std::thread(play_tone).detach();

    GC gc = XCreateGC(d, w, 0, nullptr);
    const unsigned long colors[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff, 0xffffff};
    for (unsigned frame = 0;; ++frame) {
        const int bar = width / 7;
        for (int i = 0; i < 7; ++i) {
            XSetForeground(d, gc, colors[(i + frame / 15) % 7]);
            XFillRectangle(d, w, gc, i * bar, 0, bar + 1, height);
        }
        XSetForeground(d, gc, 0x000000);
        XFillRectangle(d, w, gc, static_cast<int>((frame * 8) % width), height / 3, 40, height / 3);
        XFlush(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
}
