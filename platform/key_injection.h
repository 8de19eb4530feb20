#pragma once
// Synthetic key presses sent to whatever window has the keyboard focus, as
// the system's input injection does: one call sends one batch of key events
// in order. Keys are named by Windows virtual-key codes (virtual_keys.h);
// the X11 implementation sends each as its keycode through the XTest
// extension (the keycode is what a scan code is to Windows).
//
// Any thread; each call uses a display connection of its own. Tests replace
// the sender with set_key_sender().
#include <cstdint>
#include <functional>
#include <vector>

namespace yonu::platform {

struct KeyInput {
    std::uint16_t vk = 0;
    bool up = false;
    bool extended = false;  // the extended-key flag; X keycodes already tell them apart
};

// Sends the batch; false when there is no display, no XTest, or a key has
// no keycode on the current keyboard map (then nothing of the batch is sent).
bool send_key_batch(std::vector<KeyInput> const& batch);

enum class KeySendResult { Sent, NotFocused, Failed };

// Sends the batch only when the keyboard focus is on `window` (or a window
// inside it) or on another window of the same process, so that keys meant
// for one program never reach another. The focus is read and the batch sent
// while the display is held for this connection alone (a server grab of a
// few milliseconds), so the focus cannot move in between. NotFocused sends
// nothing; Failed as send_key_batch's false. A sender installed for tests
// takes the batch without the focus check.
KeySendResult send_key_batch_to(std::uint64_t window, std::vector<KeyInput> const& batch);

using KeySender = std::function<bool(std::vector<KeyInput> const&)>;
// Replaces the sender (empty restores the desktop's); returns the previous one.
KeySender set_key_sender(KeySender sender);

}  // namespace yonu::platform
