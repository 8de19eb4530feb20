// The capture of the game's window on X11: a private screen capture
// (xshm_input) cut down to the window's client area. The window is searched
// for again four times a second, so the picture follows it as it moves or
// changes size; while it is missing, minimised or off the screen the source
// is empty (0 x 0), which the scene shows as black. Nothing of the rest of
// the screen gets through: before every frame the window's place is read
// again, and a frame whose cut no longer matches it is left black while the
// cut catches up.
//
// The composite capture (xcomposite_input) would also hide windows lying
// over the game's, but renders black under software rendering (Xvfb, virtual
// machines); the screen capture works on every X server.
#include "recorder/game_window_source.h"

#include <graphics/matrix4.h>
#include <obs-module.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "platform/display.h"
#include "platform/game_window.h"

namespace yonu::rec {

namespace {

constexpr float kRecheckSeconds = 0.25f;

struct Cut {
    long long left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Cut&) const = default;
};

struct GameWindowCapture {
    obs_source_t* self = nullptr;
    obs_source_t* screen = nullptr;  // private xshm_input
    platform::GameWindowSpec spec;
    std::shared_ptr<platform::Display> display;  // the screen the capture shows
    bool cursor = true;
    // Used on the graphics thread (tick, render); the lock covers size
    // queries and updates from other threads.
    std::mutex mutex;
    platform::WindowId window = 0;  // the game window last found
    platform::Rect area;            // its visible area the cut shows
    bool cut_applied = false;
    int settle_ticks = 0;                // ticks until the screen capture has taken the cut
    gs_samplerstate_t* point = nullptr;  // graphics thread only
    bool recheck_now = true;
    std::uint32_t width = 0, height = 0;
    Cut cut;
    float since_check = 0;
};

obs_data_t* screen_settings(bool cursor, const Cut& cut) {
    obs_data_t* data = obs_data_create();
    obs_data_set_int(data, "screen", 0);
    obs_data_set_bool(data, "show_cursor", cursor);
    obs_data_set_int(data, "cut_left", cut.left);
    obs_data_set_int(data, "cut_top", cut.top);
    obs_data_set_int(data, "cut_right", cut.right);
    obs_data_set_int(data, "cut_bot", cut.bottom);
    return data;
}

platform::Rect screen_rect(const GameWindowCapture* c) {
    return c->display ? c->display->primary_screen_rect() : platform::Rect{};
}

// The part of the window seen on the screen, or nothing to show.
std::optional<platform::Rect> visible_area(const std::optional<platform::GameWindow>& game, platform::Rect screen) {
    if (!game || game->minimized || game->unmapped) return std::nullopt;
    const platform::Rect area = platform::intersect(game->rect, screen);
    if (area.width() < 2 || area.height() < 2) return std::nullopt;
    return area;
}

// A full search for the window; the cut follows what it finds.
void recheck(GameWindowCapture* c) {
    const platform::Rect screen = screen_rect(c);
    platform::GameWindowSpec spec;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        spec = c->spec;
    }
    const auto game = platform::find_game_window(spec);
    const auto area = visible_area(game, screen);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->window = game ? game->window : 0;
    if (!area) {
        c->width = c->height = 0;
        c->area = {};
        return;
    }
    const Cut cut{area->left - screen.left, area->top - screen.top, screen.right - area->right,
                  screen.bottom - area->bottom};
    c->area = *area;
    c->width = static_cast<std::uint32_t>(area->width());
    c->height = static_cast<std::uint32_t>(area->height());
    if (c->cut_applied && cut == c->cut) return;
    obs_data_t* data = screen_settings(c->cursor, cut);
    obs_source_update(c->screen, data);
    obs_data_release(data);
    c->cut = cut;
    c->cut_applied = true;
    // The screen capture takes the new cut at its next tick, which may come
    // after this one: its picture stays hidden until then.
    c->settle_ticks = 2;
}

// Right before the picture is drawn (the screen was grabbed in this frame's
// ticks): true when the window is still exactly where the cut shows it.
// The X server answers in order, so a move made before the grab is seen
// here; a move after it did not reach the grabbed picture.
bool still_in_place(GameWindowCapture* c) {
    platform::WindowId window = 0;
    platform::Rect area;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (!c->cut_applied || c->settle_ticks > 0 || c->area.empty()) return false;
        window = c->window;
        area = c->area;
    }
    const auto now = visible_area(platform::describe_game_window(window), screen_rect(c));
    if (now && *now == area) return true;
    std::lock_guard<std::mutex> lock(c->mutex);
    c->recheck_now = true;
    return false;
}

const char* get_name(void*) { return "Yonu game window capture"; }

void* create(obs_data_t* settings, obs_source_t* self) {
    auto* c = new GameWindowCapture;
    c->self = self;
    c->spec = platform::parse_game_window_spec(obs_data_get_string(settings, "window"));
    c->cursor = obs_data_get_bool(settings, "show_cursor");
    // Cut to nothing until the window is found: a full-screen picture must
    // never reach the texture.
    c->display = platform::current_display();
    const platform::Rect screen = screen_rect(c);
    Cut everything{0, 0, std::max(screen.width() - 1, 0), std::max(screen.height() - 1, 0)};
    obs_data_t* data = screen_settings(c->cursor, everything);
    const std::string name = std::string(obs_source_get_name(self)) + "_screen";
    c->screen = obs_source_create_private("xshm_input", name.c_str(), data);
    obs_data_release(data);
    if (!c->screen) {
        delete c;
        return nullptr;
    }
    return c;
}

void destroy(void* p) {
    auto* c = static_cast<GameWindowCapture*>(p);
    obs_source_release(c->screen);
    if (c->point) {
        obs_enter_graphics();
        gs_samplerstate_destroy(c->point);
        obs_leave_graphics();
    }
    delete c;
}

void update(void* p, obs_data_t* settings) {
    auto* c = static_cast<GameWindowCapture*>(p);
    std::lock_guard<std::mutex> lock(c->mutex);
    if (obs_data_has_user_value(settings, "window")) {
        c->spec = platform::parse_game_window_spec(obs_data_get_string(settings, "window"));
    }
    const bool cursor = obs_data_get_bool(settings, "show_cursor");
    if (cursor != c->cursor) {
        c->cursor = cursor;
        c->cut_applied = false;  // the next check passes the cursor on
    }
    c->recheck_now = true;
}

void video_tick(void* p, float seconds) {
    auto* c = static_cast<GameWindowCapture*>(p);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (c->settle_ticks > 0) --c->settle_ticks;
        c->since_check += seconds;
        if (!c->recheck_now && c->since_check < kRecheckSeconds) return;
        c->since_check = 0;
        c->recheck_now = false;
    }
    recheck(c);
}

// Drawn pixel for pixel, nearest-pixel sampling gives the same picture as
// the default bilinear filter at a fraction of its cost (which matters under
// software rendering, where every sample is the processor's work).
void sample_nearest_if_unscaled(GameWindowCapture* c) {
    matrix4 m;
    gs_matrix_get(&m);
    const bool unscaled = m.x.x == 1.0f && m.y.y == 1.0f && m.x.y == 0.0f && m.y.x == 0.0f &&
                          m.t.x == std::floor(m.t.x) && m.t.y == std::floor(m.t.y);
    if (!unscaled) return;
    if (!c->point) {
        gs_sampler_info info{};
        info.filter = GS_FILTER_POINT;
        info.address_u = info.address_v = info.address_w = GS_ADDRESS_CLAMP;
        info.max_anisotropy = 1;
        c->point = gs_samplerstate_create(&info);
    }
    gs_effect_t* effect = obs_get_base_effect(OBS_EFFECT_OPAQUE);
    gs_eparam_t* image = effect ? gs_effect_get_param_by_name(effect, "image") : nullptr;
    if (image && c->point) gs_effect_set_next_sampler(image, c->point);
}

void video_render(void* p, gs_effect_t*) {
    auto* c = static_cast<GameWindowCapture*>(p);
    if (!still_in_place(c)) return;
    sample_nearest_if_unscaled(c);
    obs_source_video_render(c->screen);
}

std::uint32_t get_width(void* p) {
    auto* c = static_cast<GameWindowCapture*>(p);
    std::lock_guard<std::mutex> lock(c->mutex);
    return c->width;
}

std::uint32_t get_height(void* p) {
    auto* c = static_cast<GameWindowCapture*>(p);
    std::lock_guard<std::mutex> lock(c->mutex);
    return c->height;
}

void enum_sources(void* p, obs_source_enum_proc_t callback, void* param) {
    auto* c = static_cast<GameWindowCapture*>(p);
    callback(c->self, c->screen, param);
}

void get_defaults(obs_data_t* settings) { obs_data_set_default_bool(settings, "show_cursor", true); }

}  // namespace

void register_game_window_source() {
    static obs_source_info info = [] {
        obs_source_info i{};
        i.id = kGameWindowSourceId;
        i.type = OBS_SOURCE_TYPE_INPUT;
        i.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_DO_NOT_DUPLICATE;
        i.get_name = get_name;
        i.create = create;
        i.destroy = destroy;
        i.update = update;
        i.video_tick = video_tick;
        i.video_render = video_render;
        i.get_width = get_width;
        i.get_height = get_height;
        i.enum_active_sources = enum_sources;
        i.get_defaults = get_defaults;
        return i;
    }();
    obs_register_source(&info);
}

}  // namespace yonu::rec
