// The game window on X11, read through a connection of this file's own,
// under a lock, so that the recorder's libobs threads, the key-capture hook
// thread and the UI thread may all ask. The windows looked at: the window
// manager's own list of the windows it manages (wherever it puts them: a
// frame, a frame's wrapper), the root's other children (menus, a window no
// manager handles), and, with no manager's list, every window down a bounded
// walk of the whole tree; inside Wine's virtual desktop, wherever it lies,
// the prefix's windows.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "platform/game_window.h"
#include "platform/process.h"
#include "platform/x11_error_trap_linux.h"

namespace yonu::platform {

namespace {

using x11::ErrorTrap;

std::string decode_part(std::string const& part) {
    std::string out;
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part.compare(i, 3, "#3A") == 0) {
            out += ':';
            i += 2;
        } else if (part.compare(i, 3, "#22") == 0) {
            out += '#';
            i += 2;
        } else {
            out += part[i];
        }
    }
    return out;
}

bool same_text_ignoring_case(std::string const& a, std::string const& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::mutex g_lookup_mutex;
GameWindowLookup g_lookup;

// Bounds of the walk down the whole tree (no window manager's list): deep
// enough for the deepest nesting met (root > frame > wrapper > Wine's
// desktop > the game, and a level or two to spare), and a cap on the windows
// read, so that a desktop of thousands of windows costs a bounded time.
constexpr int kWalkDepth = 8;
constexpr std::size_t kWalkWindows = 2048;
// Below Wine's virtual desktop: the prefix's windows and their own children.
constexpr int kWineDesktopDepth = 3;

// The connection this file asks through; opened on first use, and again
// when $DISPLAY names another display.
std::mutex g_x_mutex;
::Display* g_x = nullptr;
std::string g_x_name;

::Display* connection_locked() {
    char const* name = std::getenv("DISPLAY");
    std::string const wanted = name ? name : "";
    if (g_x && g_x_name != wanted) {
        XCloseDisplay(g_x);
        g_x = nullptr;
    }
    if (!g_x && !wanted.empty()) {
        g_x = XOpenDisplay(wanted.c_str());
        g_x_name = wanted;
    }
    return g_x;
}

std::string string_property(::Display* d, Window w, Atom property, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) == Success &&
        data) {
        if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return out;
}

std::uint32_t pid_property(::Display* d, Window w) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::uint32_t pid = 0;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &actual, &format,
                           &count, &after, &data) == Success &&
        data) {
        if (format == 32 && count == 1) pid = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

WindowFacts read_facts(::Display* d, Window w) {
    WindowFacts f;
    f.window = w;
    f.title = string_property(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False));
    if (f.title.empty()) f.title = string_property(d, w, XA_WM_NAME, AnyPropertyType);
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
        if (hint.res_name) {
            f.instance = hint.res_name;
            XFree(hint.res_name);
        }
        if (hint.res_class) {
            f.window_class = hint.res_class;
            XFree(hint.res_class);
        }
    }
    f.pid = pid_property(d, w);
    XWindowAttributes attrs{};
    f.mapped = XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable;
    return f;
}

bool hidden_by_window_manager(::Display* d, Window w) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool hidden = false;
    Atom const hidden_atom = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &actual, &format,
                           &count, &after, &data) == Success &&
        data) {
        auto const* atoms = reinterpret_cast<Atom const*>(data);
        for (unsigned long i = 0; i < count; ++i) hidden = hidden || atoms[i] == hidden_atom;
        XFree(data);
    }
    data = nullptr;
    Atom const wm_state = XInternAtom(d, "WM_STATE", False);
    if (XGetWindowProperty(d, w, wm_state, 0, 2, False, wm_state, &actual, &format, &count, &after, &data) == Success &&
        data) {
        if (format == 32 && count >= 1) hidden = hidden || *reinterpret_cast<unsigned long*>(data) == IconicState;
        XFree(data);
    }
    return hidden;
}

std::optional<GameWindow> describe_locked(::Display* d, Window w, std::uint32_t pid) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
    GameWindow g;
    g.window = w;
    g.rect = Rect{x, y, x + attrs.width, y + attrs.height};
    g.pid = pid;
    g.minimized = hidden_by_window_manager(d, w);
    g.unmapped = attrs.map_state != IsViewable;
    return g;
}

// A window's children, topmost first (XQueryTree lists bottom to top).
std::vector<Window> children_locked(::Display* d, Window w) {
    std::vector<Window> out;
    Window root_ret = 0, parent_ret = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root_ret, &parent_ret, &children, &n)) return out;
    for (unsigned int i = n; i > 0; --i) out.push_back(children[i - 1]);
    if (children) XFree(children);
    return out;
}

// A property holding windows (format 32); empty when the window has none or
// is gone. `present` tells whether the property exists at all.
std::vector<Window> window_list_property(::Display* d, Window w, Atom property, bool* present = nullptr) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Window> out;
    if (present) *present = false;
    if (XGetWindowProperty(d, w, property, 0, 65536, False, XA_WINDOW, &actual, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (actual == XA_WINDOW && format == 32) {
            if (present) *present = true;
            auto const* ids = reinterpret_cast<unsigned long const*>(data);
            out.assign(ids, ids + count);
        }
        XFree(data);
    }
    return out;
}

// The windows a running window manager manages, topmost first: its
// _NET_CLIENT_LIST_STACKING (bottom to top), else its _NET_CLIENT_LIST.
// nullopt with no manager, a manager that keeps no list, or a list left on
// the root by a manager that has gone (its check window no longer names
// itself).
std::optional<std::vector<Window>> managed_windows_locked(::Display* d) {
    Window const root = DefaultRootWindow(d);
    Atom const check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    auto const supporting = window_list_property(d, root, check);
    if (supporting.size() != 1 || supporting[0] == 0) return std::nullopt;
    auto const self = window_list_property(d, supporting[0], check);
    if (self.size() != 1 || self[0] != supporting[0]) return std::nullopt;
    for (char const* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
        bool present = false;
        auto list = window_list_property(d, root, XInternAtom(d, name, False), &present);
        if (!present) continue;
        std::reverse(list.begin(), list.end());
        return list;
    }
    return std::nullopt;
}

// The windows below `top`, `depth` levels down, topmost first and each
// before its children; `out` ends at `limit` windows.
void walk_locked(::Display* d, Window top, int depth, std::size_t limit, std::vector<Window>& out) {
    for (Window w : children_locked(d, top)) {
        if (out.size() >= limit) return;
        out.push_back(w);
        if (depth > 1) walk_locked(d, w, depth - 1, limit, out);
    }
}

// The windows the game's may be, topmost first: the manager's list and then
// the root's children it does not list (override-redirect windows, and a
// withdrawn window, which the manager gives back to the root); with no
// manager's list, the bounded walk of the whole tree.
std::vector<Window> top_level_windows_locked(::Display* d) {
    Window const root = DefaultRootWindow(d);
    std::vector<Window> out;
    if (auto managed = managed_windows_locked(d)) {
        out = std::move(*managed);
        std::unordered_set<Window> const listed(out.begin(), out.end());
        for (Window w : children_locked(d, root)) {
            if (!listed.count(w)) out.push_back(w);
        }
        return out;
    }
    walk_locked(d, root, kWalkDepth, kWalkWindows, out);
    return out;
}

// Wine's virtual desktop ("explorer /desktop=..."): a window of Wine's
// explorer.exe whose children are the prefix's top-level windows, the game's
// among them.
bool is_wine_desktop(WindowFacts const& f) {
    return same_text_ignoring_case(f.window_class, "explorer.exe") ||
           same_text_ignoring_case(f.instance, "explorer.exe");
}

std::optional<GameWindow> find_on_x11(GameWindowSpec const& spec) {
    std::lock_guard<std::mutex> lock(g_x_mutex);
    ::Display* d = connection_locked();
    if (!d) return std::nullopt;
    ErrorTrap trap(d);
    std::vector<WindowFacts> facts;
    std::unordered_set<Window> read;
    for (Window w : top_level_windows_locked(d)) {
        if (!read.insert(w).second) continue;
        facts.push_back(read_facts(d, w));
        if (!is_wine_desktop(facts.back())) continue;
        // The prefix's windows follow their desktop, as the topmost of it.
        std::vector<Window> inside;
        walk_locked(d, w, kWineDesktopDepth, kWalkWindows, inside);
        for (Window inner : inside) {
            if (read.insert(inner).second) facts.push_back(read_facts(d, inner));
        }
    }
    auto const index = pick_game_window(facts, spec, process_exe_name);
    if (!index) return std::nullopt;
    return describe_locked(d, static_cast<Window>(facts[*index].window), facts[*index].pid);
}

}  // namespace

GameWindowSpec parse_game_window_spec(std::string const& spec) {
    GameWindowSpec out;
    std::string* parts[] = {&out.title, &out.window_class, &out.exe};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t const colon = i < 2 ? spec.find(':', start) : std::string::npos;
        *parts[i] = decode_part(spec.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

std::optional<std::size_t> pick_game_window(std::vector<WindowFacts> const& windows, GameWindowSpec const& spec,
                                            std::function<std::string(std::uint32_t)> const& process_name) {
    auto first_match = [&](auto const& matches) -> std::optional<std::size_t> {
        std::optional<std::size_t> unmapped;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (!matches(windows[i])) continue;
            if (windows[i].mapped) return i;
            if (!unmapped) unmapped = i;
        }
        return unmapped;
    };
    if (!spec.title.empty()) {
        if (auto i = first_match([&](WindowFacts const& w) { return w.title == spec.title; })) return i;
    }
    auto class_is = [](WindowFacts const& w, std::string const& name) {
        return !name.empty() &&
               (same_text_ignoring_case(w.window_class, name) || same_text_ignoring_case(w.instance, name));
    };
    if (!spec.exe.empty() || !spec.window_class.empty()) {
        auto by_class = [&](WindowFacts const& w) { return class_is(w, spec.exe) || class_is(w, spec.window_class); };
        if (auto i = first_match(by_class)) return i;
    }
    if (spec.exe.empty() || !process_name) return std::nullopt;
    // One /proc read per process, not per window.
    std::vector<std::pair<std::uint32_t, bool>> verdicts;
    auto by_process = [&](WindowFacts const& w) {
        if (w.pid == 0) return false;
        for (auto const& [pid, verdict] : verdicts) {
            if (pid == w.pid) return verdict;
        }
        bool const verdict = same_text_ignoring_case(process_name(w.pid), spec.exe);
        verdicts.emplace_back(w.pid, verdict);
        return verdict;
    };
    return first_match(by_process);
}

std::optional<GameWindow> find_game_window(GameWindowSpec const& spec) {
    GameWindowLookup lookup;
    {
        std::lock_guard<std::mutex> lock(g_lookup_mutex);
        lookup = g_lookup;
    }
    return lookup ? lookup(spec) : find_on_x11(spec);
}

std::optional<GameWindow> find_game_window(std::string const& spec) {
    return find_game_window(parse_game_window_spec(spec));
}

std::optional<GameWindow> describe_game_window(WindowId window) {
    std::lock_guard<std::mutex> lock(g_x_mutex);
    ::Display* d = connection_locked();
    if (!d || !window) return std::nullopt;
    ErrorTrap trap(d);
    auto described = describe_locked(d, static_cast<Window>(window), pid_property(d, static_cast<Window>(window)));
    if (!trap.ok()) return std::nullopt;
    return described;
}

std::optional<GameWindow> describe_game_window(GameWindow const& found) {
    auto now = describe_game_window(found.window);
    if (now && now->pid != found.pid) return std::nullopt;
    return now;
}

GameWindowLookup set_game_window_lookup(GameWindowLookup lookup) {
    std::lock_guard<std::mutex> lock(g_lookup_mutex);
    std::swap(g_lookup, lookup);
    return lookup;
}

}  // namespace yonu::platform
