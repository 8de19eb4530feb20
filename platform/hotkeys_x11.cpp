#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/hotkeys.h"
#include "platform/ui_timers.h"
#include "platform/x11_error_trap_linux.h"

namespace yonu::platform {

namespace {

// The X key symbol of a virtual-key code; NoSymbol when it has none here.
KeySym keysym_of_vk(unsigned vk) {
    if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
    if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z'))
        return static_cast<KeySym>(vk);  // Latin-1: the symbol is the code
    return NoSymbol;
}

unsigned x_modifiers(unsigned mods) {
    unsigned m = 0;
    if (mods & kModAlt) m |= Mod1Mask;
    if (mods & kModControl) m |= ControlMask;
    if (mods & kModShift) m |= ShiftMask;
    return m;
}

// Caps Lock and Num Lock: a grab is made once for each combination of them.
constexpr unsigned kLockMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

class X11Hotkeys final : public HotkeySystem {
public:
    X11Hotkeys() = default;
    ~X11Hotkeys() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quitting_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        if (wake_[0] >= 0) ::close(wake_[0]);
        if (wake_[1] >= 0) ::close(wake_[1]);
    }
    X11Hotkeys(X11Hotkeys const&) = delete;
    X11Hotkeys& operator=(X11Hotkeys const&) = delete;

    bool register_hotkey(int id, unsigned modifiers, unsigned vk) override {
        return run({Command::Kind::Grab, id, modifiers, vk});
    }
    bool unregister_hotkey(int id) override { return run({Command::Kind::Ungrab, id, 0, 0}); }
    void set_handler(Handler handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = std::make_shared<Handler>(std::move(handler));
    }

private:
    struct Command {
        enum class Kind { Grab, Ungrab } kind;
        int id;
        unsigned modifiers;
        unsigned vk;
    };
    struct Grab {
        int keycode;
        unsigned modifiers;
    };

    // Hands the command to the connection's thread and waits for its answer.
    bool run(Command command) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!started_) {
            started_ = true;
            if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
            thread_ = std::thread([this] { loop(); });
        }
        if (!thread_.joinable()) return false;
        std::uint64_t const ticket = ++next_ticket_;
        commands_.emplace_back(ticket, command);
        lock.unlock();
        wake();
        lock.lock();
        // The thread answers at once; the bound only guards against a
        // display that stopped answering.
        if (!answered_.wait_for(lock, std::chrono::seconds(5), [&] { return answers_.count(ticket) > 0; }))
            return false;
        bool const ok = answers_[ticket];
        answers_.erase(ticket);
        return ok;
    }

    void wake() {
        if (wake_[1] >= 0) {
            char const c = 1;
            [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
        }
    }

    void loop() {
        ::Display* dpy = XOpenDisplay(nullptr);
        // X repeats a held key about twenty times a second. With detectable
        // auto-repeat the server sends the repeats as presses without the
        // releases between them, which held_ then tells from a new press;
        // where the server cannot, deliver_pending pairs each release with
        // the press of the same time that follows it.
        if (dpy) {
            Bool supported = False;
            detectable_repeat_ = XkbSetDetectableAutoRepeat(dpy, True, &supported) && supported;
        }
        for (;;) {
            std::deque<std::pair<std::uint64_t, Command>> work;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (quitting_) break;
                work.swap(commands_);
            }
            for (auto const& [ticket, command] : work) {
                bool const ok =
                    dpy && (command.kind == Command::Kind::Grab ? grab(dpy, command) : ungrab(dpy, command));
                std::lock_guard<std::mutex> lock(mutex_);
                answers_[ticket] = ok;
            }
            if (!work.empty()) answered_.notify_all();
            if (dpy) deliver_pending(dpy);

            pollfd fds[2] = {{wake_[0], POLLIN, 0}, {dpy ? ConnectionNumber(dpy) : -1, POLLIN, 0}};
            if (::poll(fds, dpy ? 2 : 1, -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
                char buf[64];
                while (::read(wake_[0], buf, sizeof buf) > 0) {}
            }
        }
        if (dpy) {
            for (auto const& [id, g] : grabs_) release(dpy, g);
            XCloseDisplay(dpy);
        }
    }

    bool grab(::Display* dpy, Command const& c) {
        if (grabs_.count(c.id)) return false;
        KeySym const sym = keysym_of_vk(c.vk);
        int const code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
        if (code == 0) return false;
        Grab const g{code, x_modifiers(c.modifiers)};
        ::Window const root = DefaultRootWindow(dpy);
        bool ok = false;
        {
            x11::ErrorTrap trap(dpy);
            for (unsigned const lock_mask : kLockMasks)
                XGrabKey(dpy, code, g.modifiers | lock_mask, root, False, GrabModeAsync, GrabModeAsync);
            ok = trap.ok();
        }
        if (!ok) {
            // Another client holds one of the combinations: give back ours.
            release(dpy, g);
            return false;
        }
        grabs_[c.id] = g;
        return true;
    }

    bool ungrab(::Display* dpy, Command const& c) {
        auto it = grabs_.find(c.id);
        if (it == grabs_.end()) return false;
        release(dpy, it->second);
        held_.erase(it->second.keycode);
        grabs_.erase(it);
        return true;
    }

    static void release(::Display* dpy, Grab const& g) {
        x11::ErrorTrap trap(dpy);
        for (unsigned const lock_mask : kLockMasks)
            XUngrabKey(dpy, g.keycode, g.modifiers | lock_mask, DefaultRootWindow(dpy));
    }

    // A release followed at once by a press of the same key and time is
    // how a server without detectable auto-repeat reports a repeat.
    static bool is_repeat_pair(::Display* dpy, XKeyEvent const& release) {
        if (XEventsQueued(dpy, QueuedAfterReading) == 0) return false;
        XEvent next;
        XPeekEvent(dpy, &next);
        return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time;
    }

    void deliver_pending(::Display* dpy) {
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == KeyRelease) {
                if (!detectable_repeat_ && is_repeat_pair(dpy, ev.xkey)) {
                    XNextEvent(dpy, &ev);  // the repeat's press: the key is still held
                    continue;
                }
                held_.erase(static_cast<int>(ev.xkey.keycode));
                continue;
            }
            if (ev.type != KeyPress) continue;
            // One press, one hotkey: the repeats of a key still held are not.
            if (!held_.insert(static_cast<int>(ev.xkey.keycode)).second) continue;
            unsigned const state = ev.xkey.state & ~(LockMask | Mod2Mask);
            for (auto const& [id, g] : grabs_) {
                if (static_cast<int>(ev.xkey.keycode) != g.keycode) continue;
                if ((state & (ShiftMask | ControlMask | Mod1Mask)) != g.modifiers) continue;
                std::shared_ptr<Handler> handler;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    handler = handler_;
                }
                if (!handler) continue;
                int const hotkey = id;
                ui_timers().post([handler, hotkey] {
                    if (*handler) (*handler)(hotkey);
                });
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable answered_;
    std::deque<std::pair<std::uint64_t, Command>> commands_;
    std::map<std::uint64_t, bool> answers_;
    std::uint64_t next_ticket_ = 0;
    std::shared_ptr<Handler> handler_;
    bool started_ = false;
    bool quitting_ = false;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    // The connection's thread only.
    std::map<int, Grab> grabs_;
    // Grabbed keys pressed and not yet released.
    std::set<int> held_;
    bool detectable_repeat_ = false;
};

std::mutex& facility_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<HotkeySystem>& facility() {
    static std::shared_ptr<HotkeySystem> f;
    return f;
}

std::mutex& beep_mutex() {
    static std::mutex m;
    return m;
}
BeepSink& beep_sink() {
    static BeepSink s;
    return s;
}

}  // namespace

std::shared_ptr<HotkeySystem> make_x11_hotkeys() { return std::make_shared<X11Hotkeys>(); }

HotkeySystem& hotkeys() {
    std::lock_guard<std::mutex> lock(facility_mutex());
    if (!facility()) facility() = make_x11_hotkeys();
    return *facility();
}

std::shared_ptr<HotkeySystem> set_hotkeys(std::shared_ptr<HotkeySystem> system) {
    std::lock_guard<std::mutex> lock(facility_mutex());
    return std::exchange(facility(), std::move(system));
}

void beep() {
    BeepSink sink;
    {
        std::lock_guard<std::mutex> lock(beep_mutex());
        sink = beep_sink();
    }
    if (sink) {
        sink();
        return;
    }
    ::Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    XBell(dpy, 0);
    XFlush(dpy);
    XCloseDisplay(dpy);
}

BeepSink set_beep_sink(BeepSink sink) {
    std::lock_guard<std::mutex> lock(beep_mutex());
    return std::exchange(beep_sink(), std::move(sink));
}

}  // namespace yonu::platform
