#pragma once
// An X server of the test's own with a real window manager on it, as the
// players' desktops run one: openbox, Xfce's xfwm4, GNOME's mutter and KDE's
// KWin, each as its desktop starts it (a session bus of its own, its
// settings in a home folder of the test's). Each frames the windows its own
// way (KWin puts a wrapper between its frame and the window).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "recorder/child_process.h"

namespace yonu::rec::testing {

struct WindowManager {
    const char* name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
};

// The window managers of the desktops players use. KWin's compositing needs
// OpenGL that Xvfb lacks: it runs without, as on a machine where KDE turned
// it off. mutter always composites (on Mesa's software renderer here).
inline const std::vector<WindowManager>& window_managers() {
    static const std::vector<WindowManager> all = {
        {"openbox", {"openbox", "--sm-disable"}, {}},
        {"xfwm4", {"xfwm4", "--compositor=off"}, {}},
        {"mutter", {"mutter", "--x11", "--replace", "--sm-disable"}, {}},
        {"kwin_x11", {"kwin_x11", "--replace"}, {{"KWIN_COMPOSE", "N"}, {"QT_QPA_PLATFORM", "xcb"}}},
    };
    return all;
}

// Test names and messages show the manager's name.
inline void PrintTo(const WindowManager& wm, std::ostream* out) { *out << wm.name; }

class WmDesktop {
public:
    // A 1280 x 720 server with `wm` managing it; failure() says why not.
    explicit WmDesktop(const WindowManager& wm) : name_(wm.name) {
        std::string pattern = (std::filesystem::temp_directory_path() / "yonu-wm-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            failure_ = "no temporary folder";
            return;
        }
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::create_directories(dir_ / "runtime");
        std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);

        // Each of the desktop's programs ends with the test, also when the
        // test is killed.
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/bin/Xvfb", "-displayfd", "1",
                                     "-screen", "0", "1280x720x24", "-nolisten", "tcp"},
            std::map<std::string, std::string>{}, false, (dir_ / "xvfb.log").string());
        const auto number = server_->read_line(std::chrono::seconds(30));
        if (!number || number->empty()) {
            failure_ = "Xvfb did not start";
            return;
        }
        display_ = ":" + *number;

        // The desktop's environment: its own home, runtime folder and
        // session bus, and no accessibility bus to start.
        env_ = {{"DISPLAY", display_},
                {"HOME", (dir_ / "home").string()},
                {"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()},
                {"XDG_CACHE_HOME", (dir_ / "home" / ".cache").string()},
                {"XDG_DATA_HOME", (dir_ / "home" / ".local" / "share").string()},
                {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                {"WAYLAND_DISPLAY", ""},
                {"NO_AT_BRIDGE", "1"},
                {"GTK_A11Y", "none"}};
        // The bus prints its address on descriptor 3; it and the services
        // it starts write their lines to a log.
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{
                "/bin/sh", "-c",
                "exec setpriv --pdeathsig KILL dbus-daemon --session --nofork --print-address=3 3>&1 >\"$0\" 2>&1",
                (dir_ / "bus.log").string()},
            env_, false);
        const auto address = bus_->read_line(std::chrono::seconds(30));
        if (!address || address->empty()) {
            failure_ = "the session bus did not start: " + text_of(dir_ / "bus.log");
            return;
        }
        env_["DBUS_SESSION_BUS_ADDRESS"] = *address;

        auto wm_env = env_;
        for (const auto& [k, v] : wm.env) wm_env[k] = v;
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec setpriv --pdeathsig KILL \"$@\" >\"$0\" 2>&1",
                                         (dir_ / "wm.log").string()};
        argv.insert(argv.end(), wm.argv.begin(), wm.argv.end());
        wm_ = std::make_unique<ChildProcess>(argv, wm_env, false);

        x_ = XOpenDisplay(display_.c_str());
        if (!x_) {
            failure_ = "the test cannot open " + display_;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!managed()) {
            if (wm_->wait_exit(std::chrono::milliseconds(100)) != -1 || std::chrono::steady_clock::now() > deadline) {
                failure_ = name_ + " did not start: " + text_of(dir_ / "wm.log");
                return;
            }
        }
    }

    ~WmDesktop() {
        if (x_) XCloseDisplay(x_);
        for (auto* p : {&wm_, &bus_, &server_}) {
            if (!*p || !(*p)->started()) continue;
            kill((*p)->pid(), SIGTERM);
            if ((*p)->wait_exit(std::chrono::seconds(10)) == -1) p->reset();  // killed hard
        }
        std::error_code ec;
        if (!dir_.empty() && !std::getenv("YONU_KEEP_TEST_FILES")) std::filesystem::remove_all(dir_, ec);
    }
    WmDesktop(const WmDesktop&) = delete;
    WmDesktop& operator=(const WmDesktop&) = delete;

    // Empty once the manager runs.
    const std::string& failure() const { return failure_; }
    const std::string& display() const { return display_; }
    const std::string& name() const { return name_; }
    // The desktop's variables (DISPLAY, its bus, its home) for a program run on it.
    const std::map<std::string, std::string>& env() const { return env_; }
    ::Display* x() const { return x_; }
    // The window manager's log so far.
    std::string log() const { return text_of(dir_ / "wm.log"); }

    // The chain of windows from the root's child down to `w` (both
    // included); empty when `w` is gone.
    std::vector<Window> ancestry(Window w) const {
        std::vector<Window> chain;
        const Window root = DefaultRootWindow(x_);
        for (int i = 0; i < 32 && w != 0 && w != root; ++i) {
            chain.insert(chain.begin(), w);
            Window root_ret = 0, parent = 0;
            Window* children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(x_, w, &root_ret, &parent, &children, &n)) return {};
            if (children) XFree(children);
            w = parent;
        }
        return chain;
    }

    // Waits (up to 10 s) until the manager lists `w`, or the window that
    // holds it (Wine's desktop): a manager lists a window a moment after it
    // maps it. False when it never does.
    bool wait_listed(Window w) const {
        for (int i = 0; i < 500; ++i) {
            const auto chain = ancestry(w);
            for (Window listed : windows_of(DefaultRootWindow(x_), "_NET_CLIENT_LIST")) {
                if (std::find(chain.begin(), chain.end(), listed) != chain.end()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Makes workspace `n` (from 0) the one shown, as the user's switch does
    // (asking the manager for more workspaces first where it has fewer: KDE
    // starts with one), and waits (up to 10 s each) until the manager says
    // so. False when it never does.
    bool show_workspace(long n) const {
        if (root_cardinal("_NET_NUMBER_OF_DESKTOPS") <= n) {
            ask_root("_NET_NUMBER_OF_DESKTOPS", n + 1);
            if (!wait_root_cardinal("_NET_NUMBER_OF_DESKTOPS", n + 1)) return false;
        }
        ask_root("_NET_CURRENT_DESKTOP", n);
        return wait_root_cardinal("_NET_CURRENT_DESKTOP", n);
    }

private:
    // A request to the manager about the screen (a client message to the root).
    void ask_root(const char* message, long value) const {
        const Window root = DefaultRootWindow(x_);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = root;
        e.xclient.message_type = XInternAtom(x_, message, False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = value;
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(x_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(x_);
    }

    // A number the manager keeps on the root; -1 without one.
    long root_cardinal(const char* property) const {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long value = -1;
        if (XGetWindowProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, property, False), 0, 1, False, XA_CARDINAL,
                               &type, &format, &count, &after, &data) == Success &&
            data) {
            if (format == 32 && count == 1) value = *reinterpret_cast<const long*>(data);
            XFree(data);
        }
        return value;
    }

    bool wait_root_cardinal(const char* property, long value) const {
        for (int i = 0; i < 500; ++i) {
            if (root_cardinal(property) == value) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::vector<Window> windows_of(Window on, const char* property) const {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<Window> out;
        if (XGetWindowProperty(x_, on, XInternAtom(x_, property, False), 0, 4096, False, XA_WINDOW, &type, &format, &n,
                               &after, &data) == Success &&
            data) {
            if (format == 32) {
                const auto* ids = reinterpret_cast<const unsigned long*>(data);
                out.assign(ids, ids + n);
            }
            XFree(data);
        }
        return out;
    }

    static std::string text_of(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
    }

    // The manager's check window names itself: the manager has taken the screen.
    bool managed() const {
        auto check_of = [this](Window w) {
            Atom type = 0;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            Window out = 0;
            if (XGetWindowProperty(x_, w, XInternAtom(x_, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False, XA_WINDOW,
                                   &type, &format, &n, &after, &data) == Success &&
                data) {
                if (format == 32 && n == 1) out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
                XFree(data);
            }
            return out;
        };
        auto* previous = XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
        const Window check = check_of(DefaultRootWindow(x_));
        const bool ok = check != 0 && check_of(check) == check;
        XSync(x_, False);
        XSetErrorHandler(previous);
        return ok;
    }

    std::string name_;
    std::filesystem::path dir_;
    std::string display_;
    std::string failure_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<ChildProcess> server_, bus_, wm_;
    ::Display* x_ = nullptr;
};

}  // namespace yonu::rec::testing
