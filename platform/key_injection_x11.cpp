#include "platform/key_injection.h"

#include "platform/x11_error_trap_linux.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>

namespace yonu::platform {

namespace {

std::mutex g_sender_mutex;
KeySender g_sender;

// The X key symbol a virtual key is typed with on a US layout; 0 for keys
// the agent never sends.
KeySym keysym_de(std::uint16_t vk) {
    if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
    if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
    switch (vk) {
        case 0x08:
            return XK_BackSpace;
        case 0x09:
            return XK_Tab;
        case 0x0D:
            return XK_Return;
        case 0x10:
            return XK_Shift_L;
        case 0x11:
            return XK_Control_L;
        case 0x12:
            return XK_Alt_L;
        case 0x1B:
            return XK_Escape;
        case 0x20:
            return XK_space;
        case 0x21:
            return XK_Prior;
        case 0x22:
            return XK_Next;
        case 0x23:
            return XK_End;
        case 0x24:
            return XK_Home;
        case 0x25:
            return XK_Left;
        case 0x26:
            return XK_Up;
        case 0x27:
            return XK_Right;
        case 0x28:
            return XK_Down;
        case 0xBB:
            return XK_equal;
        case 0xBD:
            return XK_minus;
        case 0xC0:
            return XK_grave;
        default:
            return 0;
    }
}

// The keycodes of the batch; empty when a key has none here.
std::vector<KeyCode> keycodes_of(Display* dpy, std::vector<KeyInput> const& batch) {
    std::vector<KeyCode> codes;
    for (auto const& k : batch) {
        KeySym const sym = keysym_de(k.vk);
        KeyCode const code = sym ? XKeysymToKeycode(dpy, sym) : 0;
        if (code == 0) return {};
        codes.push_back(code);
    }
    return codes;
}

bool has_xtest(Display* dpy) {
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(dpy, &event, &error, &major, &minor) != 0;
}

void fake_keys(Display* dpy, std::vector<KeyInput> const& batch, std::vector<KeyCode> const& codes) {
    for (std::size_t i = 0; i < batch.size(); ++i) XTestFakeKeyEvent(dpy, codes[i], batch[i].up ? False : True, 0);
}

bool send_x11(std::vector<KeyInput> const& batch) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    std::vector<KeyCode> const codes = has_xtest(dpy) ? keycodes_of(dpy, batch) : std::vector<KeyCode>{};
    bool const ok = !codes.empty() || batch.empty();
    if (ok) {
        fake_keys(dpy, batch, codes);
        XSync(dpy, False);
    }
    XCloseDisplay(dpy);
    return ok;
}

Window parent_of(Display* dpy, Window w) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    return parent == root ? 0 : parent;
}

unsigned long pid_of(Display* dpy, Window w) {
    Atom const pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long pid = 0;
    if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data && format == 32 && items == 1)
        pid = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return pid;
}

// The window keys typed now go to: the focus window, or with the focus
// following the pointer, the innermost window under the pointer.
Window key_receiver(Display* dpy) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus != PointerRoot) return focus;
    Window w = DefaultRootWindow(dpy);
    for (int depth = 0; depth < 64; ++depth) {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(dpy, w, &root, &child, &rx, &ry, &wx, &wy, &mask) || child == None) break;
        w = child;
    }
    return w == DefaultRootWindow(dpy) ? None : w;
}

// Whether keys typed now reach `target` or another window of its process.
bool focus_is_on(Display* dpy, Window target) {
    Window const receiver = key_receiver(dpy);
    if (receiver == None) return false;
    unsigned long const target_pid = pid_of(dpy, target);
    for (Window w = receiver; w != 0; w = parent_of(dpy, w)) {
        if (w == target) return true;
        if (unsigned long const pid = pid_of(dpy, w); pid != 0) return pid == target_pid;
    }
    return false;
}

KeySendResult send_x11_to(Window target, std::vector<KeyInput> const& batch) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return KeySendResult::Failed;
    std::vector<KeyCode> const codes = has_xtest(dpy) ? keycodes_of(dpy, batch) : std::vector<KeyCode>{};
    if (codes.empty() && !batch.empty()) {
        XCloseDisplay(dpy);
        return KeySendResult::Failed;
    }
    bool focused = false;
    {
        // A window that vanished answers the queries with errors, not a crash.
        x11::ErrorTrap trap(dpy);
        XGrabServer(dpy);
        focused = focus_is_on(dpy, target);
        if (focused) fake_keys(dpy, batch, codes);
        XUngrabServer(dpy);
    }
    XCloseDisplay(dpy);
    return focused ? KeySendResult::Sent : KeySendResult::NotFocused;
}

}  // namespace

bool send_key_batch(std::vector<KeyInput> const& batch) {
    KeySender sender;
    {
        std::lock_guard<std::mutex> lock(g_sender_mutex);
        sender = g_sender;
    }
    return sender ? sender(batch) : send_x11(batch);
}

KeySendResult send_key_batch_to(std::uint64_t window, std::vector<KeyInput> const& batch) {
    KeySender sender;
    {
        std::lock_guard<std::mutex> lock(g_sender_mutex);
        sender = g_sender;
    }
    if (sender) return sender(batch) ? KeySendResult::Sent : KeySendResult::Failed;
    return send_x11_to(static_cast<Window>(window), batch);
}

KeySender set_key_sender(KeySender sender) {
    std::lock_guard<std::mutex> lock(g_sender_mutex);
    KeySender old = std::move(g_sender);
    g_sender = std::move(sender);
    return old;
}

}  // namespace yonu::platform
