#pragma once
// The eight toast windows: layered off-screen windows in the bottom-right
// corner of the primary monitor's work area, 16 DIP from its right edge and
// 16 or 166 DIP above its bottom. Each has one slot; hiding a toast destroys
// its window and browser, and the next show creates them again.
//
// UI thread only; other threads post to it first.
#include <string>

#include "desktop/browser/layered_cef.h"
#include "desktop/browser/overlay.h"

namespace yonu {

struct ToastSlot {
    LayeredCefWindow* window = nullptr;  // owned; null when not shown
    std::wstring class_name;
    std::int32_t width = 0;  // DIP
    std::int32_t height = 0;
    std::int32_t bottom_margin = 16;
    std::int32_t fps = 30;
    bool reload_when_open = true;  // a show while open loads the new URL
};

namespace detail {
// The toast's place in the primary monitor's work area.
LayeredPlacement toast_placement(ToastSlot const& slot);
// The slots, in the order match found, clip ready, clip uploaded, update
// available, upload queue, status, challenge, tray toast.
ToastSlot* const* toast_slots();
inline constexpr int kToastSlotCount = 8;
}  // namespace detail

void toast_match_found_show(platform::ModuleInstance instance, std::string const& url);
void toast_match_found_hide();
bool toast_match_found_visible();

void toast_clip_ready_show(platform::ModuleInstance instance, std::string const& url);
void toast_clip_ready_hide();
bool toast_clip_ready_visible();

void toast_challenge_show(platform::ModuleInstance instance, std::string const& url);
void toast_challenge_hide();
bool toast_challenge_visible();

void toast_clip_uploaded_show(platform::ModuleInstance instance, std::string const& url);
void toast_clip_uploaded_hide();
bool toast_clip_uploaded_visible();

void toast_update_available_show(platform::ModuleInstance instance, std::string const& url);
void toast_update_available_hide();
bool toast_update_available_visible();

void toast_upload_queue_show(platform::ModuleInstance instance, std::string const& url);
void toast_upload_queue_hide();
bool toast_upload_queue_visible();
void toast_upload_queue_send(std::string const& event, std::string const& payload);

void toast_status_show(platform::ModuleInstance instance, std::string const& url);
void toast_status_hide();
bool toast_status_visible();

void toast_tray_show(platform::ModuleInstance instance, std::string const& url);
void toast_tray_hide();
bool toast_tray_visible();

// Hides every toast (at program exit).
void toast_hide_all();

}  // namespace yonu
