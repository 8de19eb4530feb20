// The capture of the game's window on X11, on the processor (no GL: it works
// on Xvfb and on virtual machines, where libobs' own composite capture renders
// black). Where the X server has the Composite extension, the window's own
// picture is read from its off-screen pixmap: a window, a menu or a
// notification laid over the game, or another program's pointer, never gets
// in. Without it the window's place is cut out of the screen, and whatever
// lies over the window is taken with it (the log says so). Either way the
// picture is the window's client area at the top left, black while the
// window is missing, minimised or unmapped; the window is searched for again
// four times a second while it is missing.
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

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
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

constexpr std::uint64_t kSearchNs = 250'000'000;

// Pixels the converter reads as blue, green, red and a spare byte.
bool bgrx(const Visual* visual, int depth) {
    return visual && (depth == 24 || depth == 32) && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
           visual->blue_mask == 0xff;
}

// The part of the window seen on the screen, or nothing to show.
std::optional<platform::Rect> visible_area(const std::optional<platform::GameWindow>& game, platform::Rect screen) {
    if (!game || game->minimized || game->unmapped) return std::nullopt;
    const platform::Rect area = platform::intersect(game->rect, screen);
    if (area.width() < 2 || area.height() < 2) return std::nullopt;
    return area;
}

// The game window's picture, taken on the calling thread through an X
// connection of its own into memory shared with the server.
class WindowGrabber {
public:
    WindowGrabber() = default;
    ~WindowGrabber() {
        if (image) {
            image->data = nullptr;  // the segment is not the image's to free
            XDestroyImage(image);
        }
        if (x) unwatch();
        if (shm_attached) XShmDetach(x, &shm);
        if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
        if (x) XCloseDisplay(x);
    }
    WindowGrabber(const WindowGrabber&) = delete;
    WindowGrabber& operator=(const WindowGrabber&) = delete;

    // Pictures up to width x height; false when the X server cannot share
    // images with this process. Logs which way the window is read.
    bool open(std::uint32_t max_width, std::uint32_t max_height, bool with_cursor) {
        width = max_width;
        height = max_height;
        cursor = with_cursor;
        x = XOpenDisplay(nullptr);
        if (!x || !XShmQueryExtension(x)) return false;
        // The screen's pixels are read as blue, green, red and a spare byte.
        const int screen = DefaultScreen(x);
        if (!bgrx(DefaultVisual(x, screen), DefaultDepth(x, screen)) || ImageByteOrder(x) != LSBFirst) return false;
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
        fixes = XFixesQueryExtension(x, &event, &error);
        int major = 0, minor = 2;
        const char* why = nullptr;
        if (!XCompositeQueryExtension(x, &event, &error)) {
            why = "the X server has no Composite extension";
        } else if (!XCompositeQueryVersion(x, &major, &minor) || (major == 0 && minor < 2)) {
            why = "the X server's Composite extension is older than 0.2";
        }
        composite = why == nullptr;
        no_composite_why = why ? why : "";
        // Which way the picture is read is logged with the first frame read
        // from a window found: nothing is captured before.
        blog(LOG_INFO, "Game video: looking for the game window (%s)",
             composite ? "X Composite" : "no X Composite: the screen at its place");
        return true;
    }

    // Another window to look for (the one found so far is let go).
    void set_spec(const platform::GameWindowSpec& next) {
        if (next.title == spec.title && next.window_class == spec.window_class && next.exe == spec.exe) return;
        spec = next;
        forget();
        searched_at = 0;
        searched = false;
    }
    void set_cursor(bool on) { cursor = on; }

    // One picture at `now_ns` (libobs' clock): true when there is one, w x h
    // at the top left of pixels(), line() bytes a row.
    bool take(std::uint64_t now_ns, int& w, int& h) {
        if (!game.window && (!searched || now_ns - searched_at >= kSearchNs)) {
            searched = true;
            searched_at = now_ns;
            if (const auto found = platform::find_game_window(spec)) {
                game = *found;
                area = visible_area(found, screen_rect()).value_or(platform::Rect{});
            }
        }
        if (!game.window) {
            if (announced) blog(LOG_INFO, "Game video: the game window is gone; black until it is found again");
            announced = 0;
            return false;
        }
        const bool shown = composite ? from_window(w, h) : from_screen(w, h);
        if (shown && announced != game.window) {
            announced = game.window;
            if (composite) {
                blog(LOG_INFO,
                     "Game video: the game window's own picture (X Composite): window 0x%lx of process %u, %dx%d",
                     static_cast<unsigned long>(game.window), game.pid, w, h);
            } else {
                blog(LOG_WARNING,
                     "Game video: the game window cut out of the screen, windows over it included (%s): window 0x%lx "
                     "of process %u, %dx%d",
                     no_composite_why.c_str(), static_cast<unsigned long>(game.window), game.pid, w, h);
            }
        }
        if (shown && cursor && fixes) {
            if (composite) {
                draw_pointer(game.rect.left, game.rect.top, w, h, true);
            } else {
                draw_pointer(area.left, area.top, w, h, false);
            }
        }
        return shown;
    }

    const std::uint8_t* pixels() const { return reinterpret_cast<const std::uint8_t*>(image->data); }
    std::uint32_t line() const { return static_cast<std::uint32_t>(image->bytes_per_line); }

    std::shared_ptr<platform::Display> display;

private:
    platform::Rect screen_rect() const { return display ? display->primary_screen_rect() : platform::Rect{}; }

    // A grab of w x h pixels at (left, top) of `drawable` into the segment.
    bool grab(Drawable drawable, Visual* visual, int depth, int left, int top_row, int w, int h) {
        if (!image || image->width != w || image->height != h || image->depth != depth) {
            if (image) {
                image->data = nullptr;
                XDestroyImage(image);
            }
            image = XShmCreateImage(x, visual, static_cast<unsigned>(depth), ZPixmap, shm.shmaddr, &shm,
                                    static_cast<unsigned>(w), static_cast<unsigned>(h));
            if (image && image->bits_per_pixel != 32) {
                image->data = nullptr;
                XDestroyImage(image);
                image = nullptr;
            }
            if (!image) return false;
        }
        // The screen may have shrunk or the window changed under the grab:
        // that is a black frame, not an error that ends the engine. The grab
        // waits for its reply, so an error has come by its return.
        platform::x11::trap_enter();
        const bool grabbed = XShmGetImage(x, drawable, image, left, top_row, AllPlanes);
        const bool failed = platform::x11::trapped_error() != 0;
        platform::x11::trap_leave();
        return grabbed && !failed;
    }

    // The pointer over the grabbed picture, blended as the canvas blends it
    // (its pixels come with their alpha already applied). `origin` is the
    // picture's top left on the screen. `only_over_game`: not when it lies
    // over a window that covers the game's.
    void draw_pointer(int origin_left, int origin_top, int w, int h, bool only_over_game) {
        XFixesCursorImage* pointer = XFixesGetCursorImage(x);
        if (!pointer) return;
        const int left = pointer->x - pointer->xhot - origin_left;
        const int top_row = pointer->y - pointer->yhot - origin_top;
        const bool touches = left < w && top_row < h && left + pointer->width > 0 && top_row + pointer->height > 0;
        if (!touches || (only_over_game && !pointer_over_game())) {
            XFree(pointer);
            return;
        }
        for (int py = 0; py < pointer->height; ++py) {
            const int y = top_row + py;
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

    void drop_pixmap() {
        if (!pixmap) return;
        platform::x11::ErrorTrap trap(x);
        XFreePixmap(x, pixmap);
        pixmap = 0;
    }

    // The window's redirection and events are let go; the window may be gone.
    void unwatch() {
        drop_pixmap();
        if (!watched) return;
        platform::x11::ErrorTrap trap(x);
        XSelectInput(x, watched, NoEventMask);
        XCompositeUnredirectWindow(x, watched, CompositeRedirectAutomatic);
        watched = 0;
    }

    void forget() {
        unwatch();
        game = {};
        area = {};
    }

    // The window and its ancestors below the root, outermost first; empty
    // when it is gone or nested past any desktop's depth.
    std::vector<Window> ancestry_of(Window w) {
        const Window root = DefaultRootWindow(x);
        std::vector<Window> chain;
        platform::x11::ErrorTrap trap(x);
        for (int depth = 0; depth < 16; ++depth) {
            chain.insert(chain.begin(), w);
            Window root_ret = 0, parent = 0;
            Window* children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(x, w, &root_ret, &parent, &children, &n)) return {};
            if (children) XFree(children);
            if (parent == root || parent == 0) return chain;
            w = parent;
        }
        return {};
    }

    // The window's pixmap, named anew; false while the window has none (it
    // is not mapped) or cannot be read.
    bool name_pixmap() {
        const auto w = static_cast<Window>(game.window);
        if (watched != w) {
            unwatch();
            // Automatic: the server keeps showing the window on the screen.
            // Events first, so that a change after the size read below is
            // seen. A window a compositing manager redirects already has
            // its pixmap: a refusal here is no failure.
            platform::x11::ErrorTrap redirect(x);
            XSelectInput(x, w, StructureNotifyMask);
            XCompositeRedirectWindow(x, w, CompositeRedirectAutomatic);
            watched = w;
        }
        platform::x11::ErrorTrap trap(x);
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(x, w, &attrs) || attrs.map_state != IsViewable) return false;
        if (!bgrx(attrs.visual, attrs.depth)) return false;
        const Pixmap named = XCompositeNameWindowPixmap(x, w);
        if (!trap.ok()) return false;  // the id was never made a pixmap
        pixmap = named;
        pixmap_width = attrs.width;
        pixmap_height = attrs.height;
        border = attrs.border_width;
        pixmap_visual = attrs.visual;
        pixmap_depth = attrs.depth;
        return true;
    }

    // What the server said about the window up to the last reply: false once
    // it is destroyed (its id may then name another program's window); a
    // change of size or mapping makes the pixmap a stale one.
    bool read_events() {
        bool alive = true;
        while (XPending(x) > 0) {
            XEvent event;
            XNextEvent(x, &event);
            if (event.xany.window != watched || watched == 0) continue;
            switch (event.type) {
                case DestroyNotify:
                    alive = false;
                    break;
                case UnmapNotify:
                case MapNotify:
                    drop_pixmap();
                    break;
                case ConfigureNotify:
                    if (event.xconfigure.width != pixmap_width || event.xconfigure.height != pixmap_height ||
                        event.xconfigure.border_width != border) {
                        drop_pixmap();
                    }
                    break;
                default:
                    break;
            }
        }
        return alive;
    }

    // The pointer is over the game's window itself, not over a window that
    // covers it: at each level from the root down, the child under the
    // pointer is the next of the game's ancestors (a window of another
    // program inside Wine's virtual desktop, over the game, is no ancestor).
    bool pointer_over_game() {
        // Read anew: a manager may have framed Wine's desktop since.
        const std::vector<Window> ancestry = ancestry_of(static_cast<Window>(game.window));
        if (ancestry.empty()) return false;
        Window at = DefaultRootWindow(x);
        platform::x11::ErrorTrap trap(x);
        for (Window next : ancestry) {
            Window root = 0, child = 0;
            int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
            unsigned int mask = 0;
            if (!XQueryPointer(x, at, &root, &child, &root_x, &root_y, &win_x, &win_y, &mask) || child != next) {
                return false;
            }
            at = next;
        }
        return trap.ok();
    }

    // One frame from the window's own pixmap: its client area at the top
    // left, whatever covers it on the screen. Nothing to wait for after a
    // move (the pixmap does not move) or a resize (the old pixmap keeps the
    // old picture until the new one is named).
    bool from_window(int& w, int& h) {
        const auto now = platform::describe_game_window(game);
        if (!now) {
            forget();
            return false;
        }
        game.rect = now->rect;
        if (!read_events()) {
            forget();
            return false;
        }
        if (now->minimized || now->unmapped) {
            drop_pixmap();
            return false;
        }
        if (!pixmap && !name_pixmap()) return false;
        w = std::min(pixmap_width, static_cast<int>(width));
        h = std::min(pixmap_height, static_cast<int>(height));
        if (w <= 0 || h <= 0) return false;
        const bool grabbed = grab(pixmap, pixmap_visual, pixmap_depth, border, border, w, h);
        // The grab's reply came after every event sent before it: a window
        // destroyed by then may have left its id to another program's.
        if (!read_events()) {
            forget();
            return false;
        }
        if (!grabbed) drop_pixmap();  // named anew next frame
        return grabbed;
    }

    // One frame cut out of the screen: the grab at the place the window had
    // at the last look, kept only when the window is still exactly there
    // afterwards (the X server answers in order: a move made before the grab
    // shows here).
    bool from_screen(int& w, int& h) {
        const platform::Rect screen = screen_rect();
        bool grabbed = false;
        if (!area.empty()) {
            w = std::min(area.width(), static_cast<int>(width));
            h = std::min(area.height(), static_cast<int>(height));
            grabbed = grab(DefaultRootWindow(x), DefaultVisual(x, DefaultScreen(x)), DefaultDepth(x, DefaultScreen(x)),
                           area.left, area.top, w, h);
        }
        const auto game_now = platform::describe_game_window(game);
        const auto now = visible_area(game_now, screen);
        const bool shown = grabbed && now && *now == area;
        area = now.value_or(platform::Rect{});
        if (!game_now) forget();  // gone: searched for again
        return shown;
    }

    ::Display* x = nullptr;
    XShmSegmentInfo shm{};
    bool shm_attached = false;
    XImage* image = nullptr;  // a header over the shared segment, of the grabbed size
    bool fixes = false;       // the pointer's image can be read
    // The window's own picture (X Composite) is read; without it, the
    // window's place on the screen, which shows whatever lies over it.
    bool composite = false;
    std::string no_composite_why;
    platform::WindowId announced = 0;  // the window whose first frame was logged
    bool cursor = true;
    std::uint32_t width = 0, height = 0;

    platform::GameWindowSpec spec;
    platform::GameWindow game;  // the window found (window 0: none), with its process
    platform::Rect area;        // the screen's part the next screen grab reads
    bool searched = false;
    std::uint64_t searched_at = 0;

    // The window's own picture: its off-screen pixmap, named while the
    // window is mapped at one size; a new one is named after every resize,
    // unmap or map (the old one keeps the picture of before).
    Window watched = 0;  // redirected, and its structure events selected, on this connection
    Pixmap pixmap = 0;
    int pixmap_width = 0, pixmap_height = 0, border = 0;
    Visual* pixmap_visual = nullptr;
    int pixmap_depth = 0;
};

// --- the scene's source ---

struct GameWindowCapture {
    obs_source_t* self = nullptr;
    std::shared_ptr<platform::Display> display;  // the screen the capture shows
    // The lock covers the settings and the size, which other threads read
    // and change; the rest is the graphics thread's.
    std::mutex mutex;
    platform::GameWindowSpec spec;
    bool cursor = true;
    std::uint32_t width = 0, height = 0;     // of the picture shown, 0 x 0 with none
    std::unique_ptr<WindowGrabber> grabber;  // opened when first shown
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
        auto grabber = std::make_unique<WindowGrabber>();
        grabber->display = c->display;
        if (screen.width() > 0 && screen.height() > 0 &&
            grabber->open(static_cast<std::uint32_t>(screen.width()), static_cast<std::uint32_t>(screen.height()),
                          cursor)) {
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
    WindowGrabber grabber;
    video_t* video = nullptr;
    // The window's pixels to the encoder's format, on this thread: libobs'
    // video thread, which runs the encoder, is left the encoding alone.
    video_scaler_t* scaler = nullptr;
    std::vector<std::uint8_t> padded;  // a grab smaller than the picture, with the black around it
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
    platform::GameWindowSpec spec;
    bool cursor = true;
    {
        std::lock_guard<std::mutex> lock(source->mutex);
        spec = source->spec;
        cursor = source->cursor;
    }
    impl->grabber.display = source->display;
    impl->width = width;
    impl->height = height;
    impl->interval_ns = 1'000'000'000ull * fps_den / fps_num;
    if (!impl->grabber.open(width, height, cursor)) return nullptr;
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
