#pragma once
// Windows virtual-key codes on a fixed US keyboard layout: the code a
// character is typed with (what VkKeyScanW answers), and the code of an X
// key symbol (what a low-level keyboard hook reports). One table serves both,
// so a key named in the game's settings and the same key pressed meet.
// Pure functions, any thread.
#include <cstdint>

namespace yonu::platform {

// Low byte: the virtual-key code; bit 8: Shift is needed. -1 when the
// character cannot be typed on the layout.
int vk_key_scan(char32_t c);

// The virtual-key code of an X key symbol (level 0 of its key), 0 when it
// has none. Keypad symbols map as with Num Lock on.
int vk_from_keysym(unsigned long keysym);

}  // namespace yonu::platform
