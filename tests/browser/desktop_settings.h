#pragma once
// A desktop's scale set on a test's X server as a desktop's settings daemon
// sets it.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Xlib last: its macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace yonu::testing {

// The desktop's scale as a settings daemon publishes it: the Xft.dpi
// resource on the root window, and Xft/DPI (in 1/1024 dots per inch) in the
// XSETTINGS of a window owning the screen's settings selection.
class DesktopSettings {
public:
    explicit DesktopSettings(::Display* dpy) : dpy_(dpy) {
        owner_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
    }
    void set_dpi(int dpi) { set(dpi, 0); }
    // GNOME's way to a scale of `window_scale` (its 200 % is 2): GTK's window
    // scale, the dpi GTK reads (the one at that scale divided by it) and the
    // resource at the whole scale.
    void set_scale(int window_scale) { set(96 * window_scale, window_scale); }
    // The dpi and GTK's window scale (none when 0) as given.
    void set(int dpi, int window_scale) {
        std::string const resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
        XChangeProperty(dpy_, DefaultRootWindow(dpy_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<unsigned char const*>(resources.data()), static_cast<int>(resources.size()));
        // Integer settings: the byte order, the serial, the count, then each
        // setting (type, name length, name padded to 4, its serial, value).
        std::vector<std::pair<std::string, std::uint32_t>> values = {
            {"Xft/DPI", static_cast<std::uint32_t>(dpi * 1024)}};
        if (window_scale > 0) {
            values.emplace_back("Gdk/WindowScalingFactor", static_cast<std::uint32_t>(window_scale));
            values.emplace_back("Gdk/UnscaledDPI", static_cast<std::uint32_t>(dpi / window_scale * 1024));
        }
        std::vector<unsigned char> data(4, 0);
        data[0] = ImageByteOrder(dpy_) == LSBFirst ? 0 : 1;
        auto card32 = [&](std::uint32_t v) {
            unsigned char b[4];
            std::memcpy(b, &v, 4);
            data.insert(data.end(), b, b + 4);
        };
        card32(++serial_);
        card32(static_cast<std::uint32_t>(values.size()));
        for (auto const& [name, value] : values) {
            auto const length = static_cast<std::uint16_t>(name.size());
            data.push_back(0);  // integer
            data.push_back(0);
            unsigned char l[2];
            std::memcpy(l, &length, 2);
            data.insert(data.end(), l, l + 2);
            data.insert(data.end(), name.begin(), name.end());
            data.resize(data.size() + (4 - name.size() % 4) % 4, 0);
            card32(serial_);
            card32(value);
        }
        Atom const settings = XInternAtom(dpy_, "_XSETTINGS_SETTINGS", False);
        XChangeProperty(dpy_, owner_, settings, settings, 8, PropModeReplace, data.data(),
                        static_cast<int>(data.size()));
        if (serial_ == 1) {
            XSetSelectionOwner(dpy_, XInternAtom(dpy_, "_XSETTINGS_S0", False), owner_, CurrentTime);
            // The clients learn of a new owner from the MANAGER message.
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = DefaultRootWindow(dpy_);
            ev.xclient.message_type = XInternAtom(dpy_, "MANAGER", False);
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = CurrentTime;
            ev.xclient.data.l[1] = static_cast<long>(XInternAtom(dpy_, "_XSETTINGS_S0", False));
            ev.xclient.data.l[2] = static_cast<long>(owner_);
            XSendEvent(dpy_, DefaultRootWindow(dpy_), False, StructureNotifyMask, &ev);
        }
        XSync(dpy_, False);
    }

private:
    ::Display* dpy_;
    Window owner_ = 0;
    std::uint32_t serial_ = 0;
};

}  // namespace yonu::testing
