#include "desktop/browser/toast.h"

#include <cmath>

namespace yonu {

namespace {

// Windows are plain owned pointers so that nothing runs at static
// destruction (the shell hides every toast before exit).
ToastSlot g_match_found{nullptr, L"YonuMatchFoundToast", 360, 140, 16, 60, false};
ToastSlot g_clip_ready{nullptr, L"YonuClipReadyToast", 360, 140, 16, 60, true};
ToastSlot g_challenge{nullptr, L"YonuChallengeToast", 360, 140, 166, 60, true};
ToastSlot g_clip_uploaded{nullptr, L"YonuClipUploadedToast", 360, 140, 16, 60, true};
ToastSlot g_update{nullptr, L"YonuUpdateAvailableToast", 360, 260, 166, 60, true};
ToastSlot g_upload_queue{nullptr, L"YonuUploadQueueWindow", 360, 460, 16, 30, false};
ToastSlot g_status{nullptr, L"YonuStatusWindow", 332, 360, 16, 30, true};
ToastSlot g_bandeja{nullptr, L"YonuTrayToast", 360, 150, 16, 30, true};

ToastSlot* const kAllSlots[detail::kToastSlotCount] = {
    &g_match_found, &g_clip_ready, &g_clip_uploaded, &g_update, &g_upload_queue, &g_status, &g_challenge, &g_bandeja,
};

void toast_show(ToastSlot& slot, platform::ModuleInstance instance, std::string const& url) {
    if (!slot.window) slot.window = new LayeredCefWindow();
    if (slot.window->hwnd) {
        if (slot.reload_when_open) slot.window->load_url(url);
        return;
    }
    LayeredPlacement const p = detail::toast_placement(slot);
    LayeredCefConfig cfg;
    cfg.class_name = slot.class_name;
    cfg.url = url;
    cfg.width_dip = slot.width;
    cfg.height_dip = slot.height;
    cfg.x = p.x;
    cfg.y = p.y;
    cfg.scale = p.scale;
    cfg.interactive = true;
    cfg.follow_game = false;
    cfg.fps = slot.fps;
    ToastSlot* const where = &slot;
    cfg.on_display_change = [where](LayeredCefWindow& w) {
        LayeredPlacement const again = detail::toast_placement(*where);
        w.reposition(again.x, again.y, again.scale);
    };
    slot.window->show(instance, cfg);
}

void toast_hide(ToastSlot& slot) {
    if (!slot.window) return;
    slot.window->hide();
    delete slot.window;
    slot.window = nullptr;
}

bool toast_visible(ToastSlot const& slot) { return slot.window && slot.window->hwnd != 0; }

}  // namespace

namespace detail {

LayeredPlacement toast_placement(ToastSlot const& slot) {
    auto display = platform::current_display();
    platform::MonitorId const monitor = primary_monitor();
    platform::Rect r;
    if (auto info = monitor ? display->monitor_info(monitor) : std::nullopt) {
        r = info->work;
    } else if (auto work = display->system_work_area()) {
        r = *work;
    } else {
        r = display->primary_screen_rect();
    }
    float const s = dpi_scale_for_monitor(monitor);
    std::int32_t const w = layered_px(slot.width, s);
    std::int32_t const h = layered_px(slot.height, s);
    LayeredPlacement p;
    p.scale = s;
    p.x = r.right - w - static_cast<std::int32_t>(std::lroundf(16 * s));
    p.y = r.bottom - h - static_cast<std::int32_t>(std::lroundf(static_cast<float>(slot.bottom_margin) * s));
    return p;
}

ToastSlot* const* toast_slots() { return kAllSlots; }

}  // namespace detail

#define YONU_TOAST_FAMILY(name, slot)                                                     \
    void toast_##name##_show(platform::ModuleInstance instance, std::string const& url) { \
        toast_show(slot, instance, url);                                                  \
    }                                                                                     \
    void toast_##name##_hide() { toast_hide(slot); }                                      \
    bool toast_##name##_visible() { return toast_visible(slot); }

YONU_TOAST_FAMILY(match_found, g_match_found)
YONU_TOAST_FAMILY(clip_ready, g_clip_ready)
YONU_TOAST_FAMILY(challenge, g_challenge)
YONU_TOAST_FAMILY(clip_uploaded, g_clip_uploaded)
YONU_TOAST_FAMILY(update_available, g_update)
YONU_TOAST_FAMILY(upload_queue, g_upload_queue)
YONU_TOAST_FAMILY(status, g_status)
YONU_TOAST_FAMILY(tray, g_bandeja)

#undef YONU_TOAST_FAMILY

void toast_upload_queue_send(std::string const& event, std::string const& payload) {
    if (g_upload_queue.window) g_upload_queue.window->send_to_renderer(event, payload);
}

void toast_hide_all() {
    for (ToastSlot* slot : kAllSlots) toast_hide(*slot);
}

}  // namespace yonu
