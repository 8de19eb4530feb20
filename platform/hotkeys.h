#pragma once
// System-wide hotkeys, the way a window registers them: a key with its
// modifiers is taken for an id, and each press of it reaches the handler
// with that id on the UI thread, whichever program has the focus.
//
// The X11 facility grabs the key on the root window (XGrabKey) over a
// connection of its own, kept by a thread of its own; the grab is made with
// and without Caps Lock and Num Lock, so those states do not hide a press.
// A key another client already grabbed cannot be registered: the display
// refuses the grab, and the press keeps going to that client. Presses are
// handed to the UI thread's timers (ui_timers.h), which wake the main
// context.
//
// UI thread only. Tests install a facility of their own (set_hotkeys).
#include <functional>
#include <memory>

namespace yonu::platform {

inline constexpr unsigned kVkF8 = 0x77;

// Modifier flags of register_hotkey (the ones a hotkey may require).
inline constexpr unsigned kModAlt = 0x1;
inline constexpr unsigned kModControl = 0x2;
inline constexpr unsigned kModShift = 0x4;

class HotkeySystem {
public:
    using Handler = std::function<void(int id)>;

    virtual ~HotkeySystem() = default;
    // Takes the key (a virtual-key code) with exactly these modifiers for
    // `id`; false when it is taken elsewhere, the key is unknown, the id is
    // in use or no display opens.
    virtual bool register_hotkey(int id, unsigned modifiers, unsigned vk) = 0;
    // Gives the key back; false when `id` was not registered.
    virtual bool unregister_hotkey(int id) = 0;
    // Receives every press, on the UI thread.
    virtual void set_handler(Handler handler) = 0;
};

// The process's facility (the X11 one on $DISPLAY until a test replaces it).
HotkeySystem& hotkeys();
std::shared_ptr<HotkeySystem> set_hotkeys(std::shared_ptr<HotkeySystem> system);
// A fresh X11 facility on $DISPLAY (opened on first registration).
std::shared_ptr<HotkeySystem> make_x11_hotkeys();

// The system's short information sound (the display's bell). Any thread.
void beep();
// Tests: receives each beep instead of the display (null: back to the bell);
// returns the previous sink.
using BeepSink = std::function<void()>;
BeepSink set_beep_sink(BeepSink sink);

}  // namespace yonu::platform
