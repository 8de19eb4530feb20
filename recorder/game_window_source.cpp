// The capture of the game's window on X11, on the processor (no GL: it works
// on Xvfb and on virtual machines, where libobs' own composite capture renders
// black), through the program's window grabber (platform/window_grabber.h):
// the window's own picture, black while it is missing, minimised or unmapped.
//
// Two users: the scene's source (video_tick takes a picture into a texture
// while the source shows) and GameWindowVideo, which feeds the encoder
// straight from its own thread.
#include "recorder/game_window_source.h"

#include <graphics/matrix4.h>
#include <media-io/video-frame.h>
#include <media-io/video-io.h>
#include <media-io/video-scaler.h>
#include <obs-module.h>
#include <util/platform.h>
#include <util/threading.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/display.h"
#include "platform/game_window.h"
#include "platform/window_grabber.h"

namespace yonu::rec {

namespace {

// The grabber's lines in the engine's log.
void grabber_log(platform::WindowGrabber::Level level, const std::string& text) {
    blog(level == platform::WindowGrabber::Level::Warning ? LOG_WARNING : LOG_INFO, "Game video: %s", text.c_str());
}

// --- the scene's source ---

struct GameWindowCapture {
    obs_source_t* self = nullptr;
    std::shared_ptr<platform::Display> display;  // the screen the capture shows
    // The lock covers the settings and the size, which other threads read
    // and change; the rest is the graphics thread's.
    std::mutex mutex;
    platform::GameWindowSpec spec;
    bool cursor = true;
    std::uint32_t width = 0, height = 0;               // of the picture shown, 0 x 0 with none
    std::unique_ptr<platform::WindowGrabber> grabber;  // opened when first shown
    bool grabber_failed = false;
    gs_texture_t* texture = nullptr;
    int texture_width = 0, texture_height = 0;
    bool shown = false;
    gs_samplerstate_t* point = nullptr;
};

const char* get_name(void*) { return "Yonu game window capture"; }

void* create(obs_data_t* settings, obs_source_t* self) {
    auto* c = new GameWindowCapture;
    c->self = self;
    c->spec = platform::parse_game_window_spec(obs_data_get_string(settings, "window"));
    c->cursor = obs_data_get_bool(settings, "show_cursor");
    c->display = platform::current_display();
    return c;
}

void destroy(void* p) {
    auto* c = static_cast<GameWindowCapture*>(p);
    if (c->texture || c->point) {
        obs_enter_graphics();
        if (c->texture) gs_texture_destroy(c->texture);
        if (c->point) gs_samplerstate_destroy(c->point);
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
    c->cursor = obs_data_get_bool(settings, "show_cursor");
}

void video_tick(void* p, float) {
    auto* c = static_cast<GameWindowCapture*>(p);
    // Out of every picture drawn (while the recording takes the window
    // straight, which looks for it itself): no search, no grab.
    if (!obs_source_showing(c->self)) {
        c->shown = false;
        return;
    }
    platform::GameWindowSpec spec;
    bool cursor = true;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        spec = c->spec;
        cursor = c->cursor;
    }
    if (!c->grabber && !c->grabber_failed) {
        const platform::Rect screen = c->display ? c->display->primary_screen_rect() : platform::Rect{};
        auto grabber = std::make_unique<platform::WindowGrabber>(grabber_log);
        grabber->set_display(c->display);
        if (screen.width() > 0 && screen.height() > 0 && grabber->open(cursor)) {
            c->grabber = std::move(grabber);
        } else {
            c->grabber_failed = true;
            blog(LOG_WARNING, "Game window capture: the X server cannot share images with the engine");
        }
    }
    int w = 0, h = 0;
    c->shown = false;
    if (c->grabber) {
        c->grabber->set_spec(spec);
        c->grabber->set_cursor(cursor);
        c->shown = c->grabber->take(os_gettime_ns(), w, h);
    }
    if (c->shown) {
        obs_enter_graphics();
        if (!c->texture || c->texture_width != w || c->texture_height != h) {
            if (c->texture) gs_texture_destroy(c->texture);
            c->texture = gs_texture_create(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), GS_BGRX, 1,
                                           nullptr, GS_DYNAMIC);
            c->texture_width = w;
            c->texture_height = h;
        }
        if (c->texture) gs_texture_set_image(c->texture, c->grabber->pixels(), c->grabber->line(), false);
        obs_leave_graphics();
        c->shown = c->texture != nullptr;
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    c->width = c->shown ? static_cast<std::uint32_t>(w) : 0;
    c->height = c->shown ? static_cast<std::uint32_t>(h) : 0;
}

// Drawn pixel for pixel, nearest-pixel sampling gives the same picture as
// the default bilinear filter at a fraction of its cost (which matters under
// software rendering, where every sample is the processor's work).
gs_samplerstate_t* nearest_if_unscaled(GameWindowCapture* c) {
    matrix4 m;
    gs_matrix_get(&m);
    const bool unscaled = m.x.x == 1.0f && m.y.y == 1.0f && m.x.y == 0.0f && m.y.x == 0.0f &&
                          m.t.x == std::floor(m.t.x) && m.t.y == std::floor(m.t.y);
    if (!unscaled) return nullptr;
    if (!c->point) {
        gs_sampler_info info{};
        info.filter = GS_FILTER_POINT;
        info.address_u = info.address_v = info.address_w = GS_ADDRESS_CLAMP;
        info.max_anisotropy = 1;
        c->point = gs_samplerstate_create(&info);
    }
    return c->point;
}

void video_render(void* p, gs_effect_t*) {
    auto* c = static_cast<GameWindowCapture*>(p);
    if (!c->shown || !c->texture) return;
    gs_effect_t* effect = obs_get_base_effect(OBS_EFFECT_OPAQUE);
    if (!effect) return;
    gs_eparam_t* image = gs_effect_get_param_by_name(effect, "image");
    if (gs_samplerstate_t* point = nearest_if_unscaled(c); point && image) gs_effect_set_next_sampler(image, point);
    gs_effect_set_texture(image, c->texture);
    while (gs_effect_loop(effect, "Draw")) gs_draw_sprite(c->texture, 0, 0, 0);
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

void get_defaults(obs_data_t* settings) { obs_data_set_default_bool(settings, "show_cursor", true); }

}  // namespace

// --- the picture straight from the X server ---

struct GameWindowVideo::Impl {
    platform::WindowGrabber grabber{grabber_log};
    video_t* video = nullptr;
    // The window's pixels to the encoder's format, on this thread: libobs'
    // video thread, which runs the encoder, is left the encoding alone.
    video_scaler_t* scaler = nullptr;
    std::vector<std::uint8_t> padded;  // a grab of another size than the picture, fitted into it
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> lagged{0};
    std::uint32_t width = 0, height = 0;
    std::uint64_t interval_ns = 0;

    ~Impl() {
        if (thread.joinable()) {
            stop = true;
            thread.join();
        }
        if (video) video_output_close(video);
        if (scaler) video_scaler_destroy(scaler);
    }

    void frame(std::uint64_t timestamp, int count) {
        int w = 0, h = 0;
        const bool shown = grabber.take(timestamp, w, h);
        video_frame out{};
        if (!video_output_lock_frame(video, &out, count, timestamp)) return;  // counted skipped by libobs
        if (!shown || !convert(out, w, h)) black(out);
        video_output_unlock_frame(video);
    }

    bool convert(video_frame& out, int w, int h) {
        const std::uint8_t* pixels = grabber.pixels();
        std::uint32_t line = grabber.line();
        if (w != static_cast<int>(width) || h != static_cast<int>(height)) {
            // The window has changed size since the start: shrunk, its
            // picture at the top left with black around it; grown (windowed
            // to fullscreen, a higher resolution), the whole of it scaled
            // down to fit.
            padded.resize(static_cast<std::size_t>(width) * height * 4);
            platform::fit_picture(pixels, line, w, h, padded.data(), width * 4, static_cast<int>(width),
                                  static_cast<int>(height));
            pixels = padded.data();
            line = width * 4;
        }
        const std::uint8_t* const input[MAX_AV_PLANES] = {pixels};
        const std::uint32_t input_lines[MAX_AV_PLANES] = {line};
        return video_scaler_scale(scaler, out.data, out.linesize, input, input_lines);
    }

    // Black in the encoder's format and range.
    void black(video_frame& out) const {
        std::memset(out.data[0], 16, static_cast<std::size_t>(out.linesize[0]) * height);
        std::memset(out.data[1], 128, static_cast<std::size_t>(out.linesize[1]) * ((height + 1) / 2));
    }

    // libobs' pacing: frames on the clock's multiples of the interval; a
    // frame that comes late stands for the ones it missed.
    void run() {
        std::uint64_t t = os_gettime_ns();
        while (!stop) {
            const std::uint64_t next = t + interval_ns;
            int count = 1;
            if (os_sleepto_ns(next)) {
                t = next;
            } else {
                const std::uint64_t late = os_gettime_ns() - t;
                count = static_cast<int>(std::max<std::uint64_t>(late / interval_ns, 1));
                t += interval_ns * static_cast<std::uint64_t>(count);
                lagged += static_cast<std::uint32_t>(count - 1);
            }
            if (stop) break;
            frame(t, count);
        }
    }
};

GameWindowVideo::GameWindowVideo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GameWindowVideo::~GameWindowVideo() = default;

std::unique_ptr<GameWindowVideo> GameWindowVideo::start(obs_source* capture, std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t fps_num, std::uint32_t fps_den) {
    if (!capture || width == 0 || height == 0 || fps_num == 0 || fps_den == 0) return nullptr;
    if (std::strcmp(obs_source_get_id(capture), kGameWindowSourceId) != 0) return nullptr;
    auto* source = static_cast<GameWindowCapture*>(obs_obj_get_data(capture));
    if (!source) return nullptr;
    auto impl = std::make_unique<Impl>();
    platform::GameWindowSpec spec;
    bool cursor = true;
    {
        std::lock_guard<std::mutex> lock(source->mutex);
        spec = source->spec;
        cursor = source->cursor;
    }
    impl->grabber.set_display(source->display);
    impl->width = width;
    impl->height = height;
    impl->interval_ns = 1'000'000'000ull * fps_den / fps_num;
    if (!impl->grabber.open(cursor)) return nullptr;
    impl->grabber.set_spec(spec);
    video_output_info info{};
    info.name = "yonu_game_window_video";
    info.format = VIDEO_FORMAT_NV12;
    info.fps_num = fps_num;
    info.fps_den = fps_den;
    info.width = width;
    info.height = height;
    info.cache_size = 6;  // as libobs' own video
    info.colorspace = VIDEO_CS_709;
    info.range = VIDEO_RANGE_PARTIAL;
    video_scale_info to{};
    to.format = VIDEO_FORMAT_NV12;
    to.width = width;
    to.height = height;
    to.range = VIDEO_RANGE_PARTIAL;
    to.colorspace = VIDEO_CS_709;
    video_scale_info from = to;
    from.format = VIDEO_FORMAT_BGRX;
    if (video_scaler_create(&impl->scaler, &to, &from, VIDEO_SCALE_FAST_BILINEAR) != VIDEO_SCALER_SUCCESS) {
        impl->scaler = nullptr;
        return nullptr;
    }
    if (video_output_open(&impl->video, &info) != VIDEO_OUTPUT_SUCCESS) {
        impl->video = nullptr;
        return nullptr;
    }
    Impl* running = impl.get();
    impl->thread = std::thread([running] {
        os_set_thread_name("yonu-game-video");
        running->run();
    });
    return std::unique_ptr<GameWindowVideo>(new GameWindowVideo(std::move(impl)));
}

video_output* GameWindowVideo::video() const { return impl_->video; }

std::uint32_t GameWindowVideo::skipped_frames() const { return video_output_get_skipped_frames(impl_->video); }

std::uint32_t GameWindowVideo::lagged_frames() const { return impl_->lagged; }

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
        i.get_defaults = get_defaults;
        return i;
    }();
    obs_register_source(&info);
}

}  // namespace yonu::rec
