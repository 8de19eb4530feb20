// A stand-in for the game's window: an X window drawing moving bars and,
// with --tone, a sine tone to the default PulseAudio sink. Runs until killed
// or its standard input ends.
//   yonu_fake_game_window [--x X] [--y Y] [--width W] [--height H]
//                         [--shape riot|title|class|process] [--title T]
//                         [--tone] [--tone-hz HZ] [--no-window] [--solid RRGGBB]
//                         [--second-window] [--override-redirect] [--print-id]
//                         [--take-id ID] [--child PROGRAM HZ]...
//
// Shapes (how the game's window looks to X):
//   riot     title and Windows class, as a native build would show them
//   title    the title only; Wine's class of some other program
//   class    no title; class and instance the lower-case executable name,
//            as Wine sets them
//   process  neither title nor class (Proton's "steam_app_0"); found only
//            through _NET_WM_PID, so run it as "League of Legends.exe"
//   desktop  Wine's virtual desktop: a top-level window of Wine's
//            explorer.exe ("Default - Wine desktop") covering the screen,
//            and the game's window (title and Wine's class) its child, at
//            X Y inside it, as a prefix with a virtual desktop shows it
//            (framed by the window manager, or by this program where none
//            runs). The desktop's window names a process of its own, as
//            Wine's explorer.exe is not the game's process
// Every shape sets _NET_WM_PID, as Wine does. --solid paints the window one
// colour instead of the bars (a window of the user's that must not be seen).
// --override-redirect makes it a window no window manager handles, as menus
// and tooltips are. --print-id prints "window 0x..." after "mapped".
// --take-id ID: waits for a line on standard input, then opens connections
// until its window gets the id ID (the X server hands a new client the ids of
// the client that last had its slot), as another program does that starts
// right after the window with that id closed; prints "window ..." as
// --print-id does ("no id" when it gets none).
// --child PROGRAM HZ: starts PROGRAM --no-window --tone-hz HZ as a child of
// its own (a program this one opened) before printing "playing" or "mapped".
//
// The window takes button and key presses, as a game's does: a click on it
// forms the X server's implicit pointer grab, which is what input observers
// meet on a real game.
//
// Standard input takes one command a line: "move X Y", "resize W H" (the
// picture then fills the new size), "unmap", "map", "recreate" (the window
// destroyed and made anew, of the same process, at the same place and
// size; the reply comes once it shows). Each
// is answered "ok" once done. "mapped" is printed when the window shows
// (under a window manager, once the manager has mapped it).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <pulse/simple.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays until the process ends. A sound server that goes away (restarted)
// is connected to again, as programs do.
void play_tone(double hz) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = 44100;
    spec.channels = 2;
    std::vector<std::int16_t> buf(std::size_t{2} * 441);
    double phase = 0;
    bool said = false;
    for (;;) {
        int error = 0;
        pa_simple* s = pa_simple_new(nullptr, "yonu-fake-game", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                     nullptr, &error);
        if (!s) {
            if (!said) std::fprintf(stderr, "fake game: no PulseAudio: %s\n", std::to_string(error).c_str());
            said = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        if (said) std::fprintf(stderr, "fake game: playing again\n");
        said = false;
        for (;;) {
            for (std::size_t i = 0; i < buf.size(); i += 2) {
                const auto v = static_cast<std::int16_t>(12000 * std::sin(phase));
                buf[i] = buf[i + 1] = v;
                phase += 2 * M_PI * hz / 44100.0;
            }
            if (pa_simple_write(s, buf.data(), buf.size() * sizeof(std::int16_t), &error) < 0) break;
        }
        pa_simple_free(s);
    }
}

void set_class(Display* d, Window w, const char* instance, const char* cls) {
    XClassHint hint{};
    std::string i = instance, c = cls;
    hint.res_name = i.data();
    hint.res_class = c.data();
    XSetClassHint(d, w, &hint);
}

// A window manager runs on the display (its check window names itself).
bool window_manager_runs(Display* d) {
    auto check_of = [d](Window w) {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        Window out = 0;
        if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False, XA_WINDOW, &type,
                               &format, &n, &after, &data) == Success &&
            data) {
            if (format == 32 && n == 1) out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        return out;
    };
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // the check window may be gone
    const Window check = check_of(DefaultRootWindow(d));
    const bool runs = check != 0 && check_of(check) == check;
    XSync(d, False);
    XSetErrorHandler(nullptr);
    return runs;
}

// Wine's virtual desktop window, mapped at the screen's top left, screen
// sized. Wine makes the prefix's windows its children. Under a window
// manager it is a top-level window like any other, which the manager frames
// (root > frame > [wrapper >] desktop > game); on a bare X server it sits
// inside a frame of this program's, as a reparenting manager would put it,
// so that the game's window is three levels down. Its _NET_WM_PID names
// `explorer`, a process other than the game's.
Window wine_desktop(Display* d, pid_t explorer) {
    const int screen = DefaultScreen(d);
    Window parent = RootWindow(d, screen);
    if (!window_manager_runs(d)) {
        parent = XCreateSimpleWindow(d, parent, 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), 0,
                                     BlackPixel(d, screen), BlackPixel(d, screen));
        XMapWindow(d, parent);
    }
    Window desktop = XCreateSimpleWindow(d, parent, 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), 0,
                                         BlackPixel(d, screen), BlackPixel(d, screen));
    XStoreName(d, desktop, "Default - Wine desktop");
    set_class(d, desktop, "explorer.exe", "explorer.exe");
    const unsigned long pid = static_cast<unsigned long>(explorer);
    XChangeProperty(d, desktop, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(d, desktop);
    return desktop;
}

// Wine's explorer.exe, which owns the virtual desktop: a process that
// only waits, gone with this one.
pid_t start_explorer() {
    const pid_t pid = fork();
    if (pid != 0) return pid > 0 ? pid : getpid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
    }
    for (;;) pause();
}

}  // namespace

// Another program started by this one, as a program opens a browser.
void start_child(const std::string& program, const std::string& hz) {
    const pid_t pid = fork();
    if (pid != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with its parent, as the test ends it
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execl(program.c_str(), program.c_str(), "--no-window", "--tone-hz", hz.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

int main(int argc, char** argv) {
    int x = 0, y = 0, width = 640, height = 360;
    bool tone = false, window = true, second = false, override_redirect = false, print_id = false;
    double hz = 440.0;
    std::string shape = "riot";
    std::string title;
    long solid = -1;
    unsigned long take_id = 0;
    std::vector<std::pair<std::string, std::string>> children;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto text = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        auto next = [&] { return std::atoi(text().c_str()); };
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
        else if (a == "--tone-hz")
            tone = true, hz = std::atof(text().c_str());
        else if (a == "--shape")
            shape = text();
        else if (a == "--title")
            title = text();
        else if (a == "--no-window")
            window = false;
        else if (a == "--second-window")
            second = true;
        else if (a == "--override-redirect")
            override_redirect = true;
        else if (a == "--print-id")
            print_id = true;
        else if (a == "--take-id")
            take_id = std::strtoul(text().c_str(), nullptr, 0), print_id = true;
        else if (a == "--child") {
            std::string program = text();
            children.emplace_back(program, text());
        } else if (a == "--solid")
            solid = std::strtol(text().c_str(), nullptr, 16);
    }
    if (tone) std::thread(play_tone, hz).detach();
    for (const auto& [program, child_hz] : children) start_child(program, child_hz);
    if (!window) {
        std::printf("playing\n");
        std::fflush(stdout);
        for (;;) pause();
    }

    const pid_t explorer = shape == "desktop" ? start_explorer() : 0;
    XInitThreads();
    if (take_id) {
        std::string go;
        std::getline(std::cin, go);
    }
    Display* d = nullptr;
    Window w = 0;
    // A connection given a lower slot stays open, so that the next one gets
    // the next slot; one given a higher slot means the slot wanted is not
    // free yet (the server has not seen its client go): let go and again.
    // The slot is the id's bits above the 21 of a client's own ids.
    for (int tries = 0; tries < 500; ++tries) {
        d = XOpenDisplay(nullptr);
        if (!d) {
            std::fprintf(stderr, "fake game: no display\n");
            return 1;
        }
        Window parent = RootWindow(d, DefaultScreen(d));
        if (shape == "desktop") parent = wine_desktop(d, explorer);
        w = XCreateSimpleWindow(d, parent, x, y, width, height, 0, BlackPixel(d, DefaultScreen(d)),
                                BlackPixel(d, DefaultScreen(d)));
        if (!take_id || w == take_id) break;
        if ((w >> 21) < (take_id >> 21)) {
            XSync(d, False);
            continue;
        }
        XCloseDisplay(d);
        usleep(2000);
    }
    if (take_id && w != take_id) {
        std::printf("no id\n");
        std::fflush(stdout);
        return 1;
    }
    const int screen = DefaultScreen(d);
    if (override_redirect) {
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        XChangeWindowAttributes(d, w, CWOverrideRedirect, &attrs);
    }
    if (title.empty() && (shape == "riot" || shape == "title" || shape == "desktop"))
        title = "League of Legends (TM) Client";
    if (!title.empty()) XStoreName(d, w, title.c_str());
    if (shape == "riot")
        set_class(d, w, "League of Legends.exe", "RiotWindowClass");
    else if (shape == "title")
        set_class(d, w, "explorer.exe", "explorer.exe");
    else if (shape == "class" || shape == "desktop")
        set_class(d, w, "league of legends.exe", "league of legends.exe");
    else
        set_class(d, w, "steam_app_0", "steam_app_0");
    const unsigned long pid = static_cast<unsigned long>(getpid());
    // The rest of what the game's window is, also for a window made anew.
    auto dress = [&](Window made) {
        XChangeProperty(d, made, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XSizeHints size{};
        size.flags = PPosition | PSize;
        size.x = x;
        size.y = y;
        size.width = width;
        size.height = height;
        XSetWMNormalHints(d, made, &size);
        XSelectInput(d, made, ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | ExposureMask);
        XMapWindow(d, made);
        XMoveWindow(d, made, x, y);
    };
    dress(w);
    const Window parent_of_game = [&] {
        Window root = 0, parent = 0;
        Window* kids = nullptr;
        unsigned n = 0;
        XQueryTree(d, w, &root, &parent, &kids, &n);
        if (kids) XFree(kids);
        return shape == "desktop" ? parent : RootWindow(d, screen);
    }();
    // --second-window: another window of the same process beside the game's
    // (classed like a launcher window under Wine) and an inner window inside
    // the game's; their ids follow "mapped".
    Window second_window = 0, inner_window = 0;
    if (second) {
        second_window = XCreateSimpleWindow(d, RootWindow(d, screen), x + width, y, 200, 100, 0, BlackPixel(d, screen),
                                            WhitePixel(d, screen));
        XStoreName(d, second_window, "League of Legends (TM) Client - chat");
        set_class(d, second_window, "league of legends.exe", "Wine");
        XChangeProperty(d, second_window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(d, second_window);
        inner_window = XCreateSimpleWindow(d, w, 0, 0, 16, 16, 0, BlackPixel(d, screen), BlackPixel(d, screen));
        XMapWindow(d, inner_window);
    }
    XSync(d, False);
    // A window manager maps the window when it has framed it: "mapped" means
    // shown on the screen.
    for (int i = 0; i < 500; ++i) {
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) break;
        usleep(10000);
    }
    std::printf("mapped\n");
    if (second) std::printf("window 0x%lx\nsecond 0x%lx\ninner 0x%lx\n", w, second_window, inner_window);
    if (print_id && !second) std::printf("window 0x%lx\n", w);
    std::fflush(stdout);

    std::mutex draw_mutex;
    std::thread commands([&] {
        for (std::string line; std::getline(std::cin, line);) {
            {
                std::lock_guard<std::mutex> lock(draw_mutex);
                int nx = 0, ny = 0;
                if (std::sscanf(line.c_str(), "move %d %d", &nx, &ny) == 2) {
                    XMoveWindow(d, w, nx, ny);
                } else if (std::sscanf(line.c_str(), "resize %d %d", &nx, &ny) == 2 && nx > 0 && ny > 0) {
                    XResizeWindow(d, w, static_cast<unsigned>(nx), static_cast<unsigned>(ny));
                    width = nx;
                    height = ny;
                } else if (line == "recreate") {
                    // The game closes its window and makes a new one, as on
                    // a change of display mode.
                    XDestroyWindow(d, w);
                    w = XCreateSimpleWindow(d, parent_of_game, x, y, width, height, 0, BlackPixel(d, screen),
                                            BlackPixel(d, screen));
                    if (!title.empty()) XStoreName(d, w, title.c_str());
                    if (shape == "riot")
                        set_class(d, w, "League of Legends.exe", "RiotWindowClass");
                    else if (shape == "desktop")
                        set_class(d, w, "league of legends.exe", "league of legends.exe");
                    dress(w);
                    XSync(d, False);
                    for (int i = 0; i < 500; ++i) {
                        XWindowAttributes attrs{};
                        if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) break;
                        usleep(10000);
                    }
                } else if (line == "unmap")
                    XUnmapWindow(d, w);
                else if (line == "map")
                    XMapWindow(d, w);
                XSync(d, False);
            }
            std::printf("ok\n");
            std::fflush(stdout);
        }
    });
    commands.detach();

    GC gc = XCreateGC(d, w, 0, nullptr);
    const unsigned long colors[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff, 0xffffff};
    for (unsigned frame = 0;; ++frame) {
        {
            std::lock_guard<std::mutex> lock(draw_mutex);
            // The input a game would act on is read and let go.
            while (XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
            }
            if (solid >= 0) {
                XSetForeground(d, gc, static_cast<unsigned long>(solid));
                XFillRectangle(d, w, gc, 0, 0, width, height);
                XFlush(d);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            const int bar = width / 7;
            for (int i = 0; i < 7; ++i) {
                XSetForeground(d, gc, colors[(i + frame / 15) % 7]);
                XFillRectangle(d, w, gc, i * bar, 0, bar + 1, height);
            }
            XSetForeground(d, gc, 0x000000);
            XFillRectangle(d, w, gc, static_cast<int>((frame * 8) % width), height / 3, 40, height / 3);
            XFlush(d);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
}
