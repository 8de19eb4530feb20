// The capture of the game's window on X11: a private screen capture
// (xshm_input) cut down to the window's client area. The window is looked up
// again several times a second, so the picture follows it as it moves or
// changes size; while it is missing, minimised or off the screen the source
// is empty (0 x 0), which the scene shows as black. Nothing of the rest of
// the screen ever gets through: the cut is set before the picture is shown.
//
// The composite capture (xcomposite_input) would also hide windows lying
// over the game's, but renders black under software rendering (Xvfb, virtual
// machines); the screen capture works on every X server.
#include "recorder/game_window_source.h"

#include <obs-module.h>

#include <algorithm>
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
    // Written and read on the graphics thread (tick, render, size queries
    // from the scene); the lock covers size queries from other threads.
    std::mutex mutex;
    bool showing = false;
    bool cut_applied = false;
    std::uint32_t width = 0, height = 0;
    Cut cut;
    float since_check = kRecheckSeconds;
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

// The window's rectangle seen on the screen, or nothing to show.
std::optional<platform::Rect> visible_area(const platform::GameWindowSpec& spec, platform::Rect screen) {
    auto game = platform::find_game_window(spec);
    if (!game || game->minimized || game->unmapped) return std::nullopt;
    const platform::Rect area = platform::intersect(game->rect, screen);
    if (area.width() < 2 || area.height() < 2) return std::nullopt;
    return area;
}

void recheck(GameWindowCapture* c) {
    const platform::Rect screen = c->display ? c->display->primary_screen_rect() : platform::Rect{};
    auto area = visible_area(c->spec, screen);
    std::lock_guard<std::mutex> lock(c->mutex);
    if (!area) {
        c->showing = false;
        c->width = c->height = 0;
        return;
    }
    const Cut cut{area->left - screen.left, area->top - screen.top, screen.right - area->right,
                  screen.bottom - area->bottom};
    if (!c->cut_applied || !(cut == c->cut)) {
        obs_data_t* data = screen_settings(c->cursor, cut);
        obs_source_update(c->screen, data);
        obs_data_release(data);
        c->cut = cut;
        c->cut_applied = true;
        // The screen capture takes the new cut at its next tick; until then
        // its picture may still be the old one, so it stays hidden a round.
        c->showing = false;
        c->width = c->height = 0;
        c->since_check = kRecheckSeconds;
        return;
    }
    c->showing = true;
    c->width = static_cast<std::uint32_t>(area->width());
    c->height = static_cast<std::uint32_t>(area->height());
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
    const platform::Rect screen = c->display ? c->display->primary_screen_rect() : platform::Rect{};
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
    c->since_check = kRecheckSeconds;
}

void video_tick(void* p, float seconds) {
    auto* c = static_cast<GameWindowCapture*>(p);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->since_check += seconds;
        if (c->since_check < kRecheckSeconds) return;
        c->since_check = 0;
    }
    recheck(c);
}

void video_render(void* p, gs_effect_t*) {
    auto* c = static_cast<GameWindowCapture*>(p);
    bool showing = false;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        showing = c->showing;
    }
    if (showing) obs_source_video_render(c->screen);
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
