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

using KeySender = std::function<bool(std::vector<KeyInput> const&)>;
// Replaces the sender (empty restores the desktop's); returns the previous one.
KeySender set_key_sender(KeySender sender);

}  // namespace yonu::platform
