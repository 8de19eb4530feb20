#include "platform/virtual_keys.h"

#include <X11/keysym.h>

namespace yonu::platform {

namespace {

// The US layout's punctuation keys: unshifted and shifted character, the X
// symbol of the key, the virtual-key code.
struct PunctKey {
    char32_t plain;
    char32_t shifted;
    unsigned long keysym;
    int vk;
};
constexpr PunctKey kPunct[] = {
    {U';', U':', XK_semicolon, 186},    {U'=', U'+', XK_equal, 187},       {U',', U'<', XK_comma, 188},
    {U'-', U'_', XK_minus, 189},        {U'.', U'>', XK_period, 190},      {U'/', U'?', XK_slash, 191},
    {U'`', U'~', XK_grave, 192},        {U'[', U'{', XK_bracketleft, 219}, {U'\\', U'|', XK_backslash, 220},
    {U']', U'}', XK_bracketright, 221}, {U'\'', U'"', XK_apostrophe, 222},
};

// Shifted digits, from ')' on 0 to '(' on 9.
constexpr char32_t kShiftedDigits[] = U")!@#$%^&*(";

constexpr int kShift = 0x100;

}  // namespace

int vk_key_scan(char32_t c) {
    if (c >= U'a' && c <= U'z') return static_cast<int>(c - U'a' + 'A');
    if (c >= U'A' && c <= U'Z') return static_cast<int>(c) | kShift;
    if (c >= U'0' && c <= U'9') return static_cast<int>(c);
    for (int d = 0; d < 10; ++d)
        if (kShiftedDigits[d] == c) return ('0' + d) | kShift;
    for (auto const& k : kPunct) {
        if (k.plain == c) return k.vk;
        if (k.shifted == c) return k.vk | kShift;
    }
    switch (c) {
        case U' ':
            return 0x20;
        case U'\t':
            return 0x09;
        case U'\r':
        case U'\n':
            return 0x0D;
        case U'\b':
            return 0x08;
        case 0x1B:
            return 0x1B;
        default:
            return -1;
    }
}

int vk_from_keysym(unsigned long ks) {
    if (ks >= XK_a && ks <= XK_z) return static_cast<int>(ks - XK_a) + 'A';
    if (ks >= XK_A && ks <= XK_Z) return static_cast<int>(ks - XK_A) + 'A';
    if (ks >= XK_0 && ks <= XK_9) return static_cast<int>(ks - XK_0) + '0';
    if (ks >= XK_F1 && ks <= XK_F24) return static_cast<int>(ks - XK_F1) + 0x70;
    if (ks >= XK_KP_0 && ks <= XK_KP_9) return static_cast<int>(ks - XK_KP_0) + 0x60;
    for (auto const& k : kPunct)
        if (k.keysym == ks) return k.vk;
    switch (ks) {
        case XK_space:
            return 0x20;
        case XK_Return:
        case XK_KP_Enter:
            return 0x0D;
        case XK_Tab:
        case XK_ISO_Left_Tab:
            return 0x09;
        case XK_Escape:
            return 0x1B;
        case XK_BackSpace:
            return 0x08;
        case XK_Insert:
            return 0x2D;
        case XK_Delete:
            return 0x2E;
        case XK_Home:
            return 0x24;
        case XK_End:
            return 0x23;
        case XK_Prior:
            return 0x21;
        case XK_Next:
            return 0x22;
        case XK_Left:
            return 0x25;
        case XK_Up:
            return 0x26;
        case XK_Right:
            return 0x27;
        case XK_Down:
            return 0x28;
        case XK_Caps_Lock:
            return 0x14;
        case XK_Num_Lock:
            return 0x90;
        case XK_Scroll_Lock:
            return 0x91;
        case XK_Pause:
            return 0x13;
        case XK_Print:
            return 0x2C;
        case XK_Menu:
            return 0x5D;
        case XK_Super_L:
            return 0x5B;
        case XK_Super_R:
            return 0x5C;
        case XK_Shift_L:
            return 0xA0;
        case XK_Shift_R:
            return 0xA1;
        case XK_Control_L:
            return 0xA2;
        case XK_Control_R:
            return 0xA3;
        case XK_Alt_L:
        case XK_Meta_L:
            return 0xA4;
        case XK_Alt_R:
        case XK_Meta_R:
        case XK_ISO_Level3_Shift:
            return 0xA5;
        case XK_KP_Divide:
            return 111;
        case XK_KP_Multiply:
            return 106;
        case XK_KP_Subtract:
            return 109;
        case XK_KP_Add:
            return 107;
        case XK_KP_Decimal:
        case XK_KP_Delete:
            return 110;
        // The keypad's digit keys without Num Lock; the capture asks for the
        // Num Lock level first, these are the fallback.
        case XK_KP_Insert:
            return 0x60;
        case XK_KP_End:
            return 0x61;
        case XK_KP_Down:
            return 0x62;
        case XK_KP_Next:
            return 0x63;
        case XK_KP_Left:
            return 0x64;
        case XK_KP_Begin:
            return 0x65;
        case XK_KP_Right:
            return 0x66;
        case XK_KP_Home:
            return 0x67;
        case XK_KP_Up:
            return 0x68;
        case XK_KP_Prior:
            return 0x69;
        default:
            return 0;
    }
}

}  // namespace yonu::platform
