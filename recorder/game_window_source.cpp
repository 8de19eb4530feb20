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
#include <media-io/video-frame.h>
#include <media-io/video-io.h>
#include <media-io/video-scaler.h>
#include <obs-module.h>
#include <util/platform.h>
#include <util/threading.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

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
#include "platform/x11_error_trap_linux.h"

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

// --- the picture straight from the X server ---

constexpr std::uint64_t kSearchNs = 250'000'000;  // as the source's own search

}  // namespace

struct GameWindowVideo::Impl {
    ::Display* x = nullptr;  // a connection of the capture thread's own
    XShmSegmentInfo shm{};
    bool shm_attached = false;
    XImage* image = nullptr;  // a header over the shared segment, of the grabbed size
    bool fixes = false;       // the pointer's image can be read
    video_t* video = nullptr;
    // The screen's pixels to the encoder's format, on this thread: libobs'
    // video thread, which runs the encoder, is left the encoding alone.
    video_scaler_t* scaler = nullptr;
    std::vector<std::uint8_t> padded;  // a grab smaller than the picture, with the black around it
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> lagged{0};

    platform::GameWindowSpec spec;
    std::shared_ptr<platform::Display> display;
    bool cursor = true;
    std::uint32_t width = 0, height = 0;
    std::uint64_t interval_ns = 0;

    platform::WindowId window = 0;
    platform::Rect area;  // where the next grab reads the window
    std::uint64_t searched_at = 0;

    ~Impl() {
        if (thread.joinable()) {
            stop = true;
            thread.join();
        }
        if (video) video_output_close(video);
        if (scaler) video_scaler_destroy(scaler);
        if (image) {
            image->data = nullptr;  // the segment is not the image's to free
            XDestroyImage(image);
        }
        if (shm_attached) XShmDetach(x, &shm);
        if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
        if (x) XCloseDisplay(x);
    }

    bool open() {
        x = XOpenDisplay(nullptr);
        if (!x || !XShmQueryExtension(x)) return false;
        // The screen's pixels are read as blue, green, red and a spare byte.
        const Visual* visual = DefaultVisual(x, DefaultScreen(x));
        if (DefaultDepth(x, DefaultScreen(x)) < 24 || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
            visual->blue_mask != 0xff || ImageByteOrder(x) != LSBFirst) {
            return false;
        }
        shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(width) * height * 4, IPC_CREAT | 0600);
        if (shm.shmid < 0) return false;
        shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        // Marked for removal at once: the segment goes when both sides detach,
        // also when the process ends abruptly.
        shmctl(shm.shmid, IPC_RMID, nullptr);
        if (shm.shmaddr == reinterpret_cast<char*>(-1)) return false;
        shm.readOnly = False;
        {
            // A server that cannot share memory with us (another machine's)
            // refuses with an error, which must not end the engine.
            platform::x11::ErrorTrap trap(x);
            shm_attached = XShmAttach(x, &shm) && trap.ok();
        }
        if (!shm_attached) return false;
        int event = 0, error = 0;
        fixes = cursor && XFixesQueryExtension(x, &event, &error);
        return true;
    }

    // A grab of w x h pixels at (left, top) of the screen into the segment.
    bool grab(const platform::Rect& at, int w, int h) {
        if (!image || image->width != w || image->height != h) {
            if (image) {
                image->data = nullptr;
                XDestroyImage(image);
            }
            const int screen = DefaultScreen(x);
            image = XShmCreateImage(x, DefaultVisual(x, screen), static_cast<unsigned>(DefaultDepth(x, screen)),
                                    ZPixmap, shm.shmaddr, &shm, static_cast<unsigned>(w), static_cast<unsigned>(h));
            if (image && image->bits_per_pixel != 32) {
                image->data = nullptr;
                XDestroyImage(image);
                image = nullptr;
            }
            if (!image) return false;
        }
        // The screen may have shrunk under the grab: that is a black frame,
        // not an error that ends the engine. The grab waits for its reply, so
        // an error has come by its return.
        platform::x11::trap_enter();
        const bool grabbed = XShmGetImage(x, DefaultRootWindow(x), image, at.left, at.top, AllPlanes);
        const bool failed = platform::x11::trapped_error() != 0;
        platform::x11::trap_leave();
        return grabbed && !failed;
    }

    // The pointer over the grabbed picture, blended as the canvas blends it
    // (its pixels come with their alpha already applied).
    void draw_pointer(const platform::Rect& at, int w, int h) {
        XFixesCursorImage* pointer = XFixesGetCursorImage(x);
        if (!pointer) return;
        const int left = pointer->x - pointer->xhot - at.left;
        const int top = pointer->y - pointer->yhot - at.top;
        for (int py = 0; py < pointer->height; ++py) {
            const int y = top + py;
            if (y < 0 || y >= h) continue;
            auto* row =
                reinterpret_cast<std::uint8_t*>(image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line);
            for (int px = 0; px < pointer->width; ++px) {
                const int xx = left + px;
                if (xx < 0 || xx >= w) continue;
                const auto argb = static_cast<std::uint32_t>(pointer->pixels[py * pointer->width + px]);
                const std::uint32_t a = argb >> 24;
                if (a == 0) continue;
                std::uint8_t* p = row + static_cast<std::ptrdiff_t>(xx) * 4;
                const std::uint32_t keep = 255 - a;
                p[0] = static_cast<std::uint8_t>((argb & 0xff) + (p[0] * keep + 127) / 255);
                p[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xff) + (p[1] * keep + 127) / 255);
                p[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xff) + (p[2] * keep + 127) / 255);
            }
        }
        XFree(pointer);
    }

    // One frame: the grab at the place the window had at the last look, kept
    // only when the window is still exactly there afterwards (the X server
    // answers in order: a move made before the grab shows here).
    void frame(std::uint64_t timestamp, int count) {
        const platform::Rect screen = display ? display->primary_screen_rect() : platform::Rect{};
        if (!window && timestamp - searched_at >= kSearchNs) {
            searched_at = timestamp;
            const auto game = platform::find_game_window(spec);
            window = game ? game->window : 0;
            area = visible_area(game, screen).value_or(platform::Rect{});
        }
        int w = 0, h = 0;
        bool grabbed = false;
        if (window && !area.empty()) {
            w = std::min(area.width(), static_cast<int>(width));
            h = std::min(area.height(), static_cast<int>(height));
            grabbed = grab(area, w, h);
        }
        bool shown = false;
        if (window) {
            const auto game = platform::describe_game_window(window);
            if (!game) window = 0;  // gone: searched for again
            const auto now = visible_area(game, screen);
            shown = grabbed && now && *now == area;
            area = now.value_or(platform::Rect{});
        }
        if (shown && fixes) draw_pointer(area, w, h);

        video_frame out{};
        if (!video_output_lock_frame(video, &out, count, timestamp)) return;  // counted skipped by libobs
        if (!shown || !convert(out, w, h)) black(out);
        video_output_unlock_frame(video);
    }

    bool convert(video_frame& out, int w, int h) {
        const std::uint8_t* pixels = reinterpret_cast<const std::uint8_t*>(image->data);
        std::uint32_t line = static_cast<std::uint32_t>(image->bytes_per_line);
        if (w != static_cast<int>(width) || h != static_cast<int>(height)) {
            // The window has shrunk since the start: its picture at the top
            // left, black to the right and below.
            padded.assign(static_cast<std::size_t>(width) * height * 4, 0);
            for (int y = 0; y < h; ++y) {
                std::memcpy(padded.data() + static_cast<std::size_t>(y) * width * 4,
                            pixels + static_cast<std::size_t>(y) * line, static_cast<std::size_t>(w) * 4);
            }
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
    {
        std::lock_guard<std::mutex> lock(source->mutex);
        impl->spec = source->spec;
        impl->cursor = source->cursor;
    }
    impl->display = source->display;
    impl->width = width;
    impl->height = height;
    impl->interval_ns = 1'000'000'000ull * fps_den / fps_num;
    if (!impl->open()) return nullptr;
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
        i.enum_active_sources = enum_sources;
        i.get_defaults = get_defaults;
        return i;
    }();
    obs_register_source(&info);
}

}  // namespace yonu::rec
