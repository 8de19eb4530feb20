#include "platform/key_injection.h"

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

bool send_x11(std::vector<KeyInput> const& batch) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    bool ok = XTestQueryExtension(dpy, &event, &error, &major, &minor) != 0;
    std::vector<KeyCode> codes;
    for (auto const& k : batch) {
        if (!ok) break;
        KeySym const sym = keysym_de(k.vk);
        KeyCode const code = sym ? XKeysymToKeycode(dpy, sym) : 0;
        if (code == 0) ok = false;
        codes.push_back(code);
    }
    if (ok) {
        for (std::size_t i = 0; i < batch.size(); ++i) XTestFakeKeyEvent(dpy, codes[i], batch[i].up ? False : True, 0);
        XSync(dpy, False);
    }
    XCloseDisplay(dpy);
    return ok;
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

KeySender set_key_sender(KeySender sender) {
    std::lock_guard<std::mutex> lock(g_sender_mutex);
    KeySender old = std::move(g_sender);
    g_sender = std::move(sender);
    return old;
}

}  // namespace yonu::platform
