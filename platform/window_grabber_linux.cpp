// The game window's picture straight from the X server (see window_grabber.h).
#include "platform/window_grabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/x11_error_trap_linux.h"

namespace yonu::platform {

namespace {

constexpr std::uint64_t kSearchNs = 250'000'000;
// The largest side read of a window (a larger one is read in part): the
// shared memory grows with the window, never past this.
constexpr int kMaxSide = 8192;

// Pixels the converter reads as blue, green, red and a spare byte.
bool bgrx(const Visual* visual, int depth) {
    return visual && (depth == 24 || depth == 32) && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
           visual->blue_mask == 0xff;
}

// The part of the window seen on the screen, or nothing to show.
std::optional<Rect> visible_area(const std::optional<GameWindow>& game, Rect screen) {
    if (!game || game->minimized || game->unmapped) return std::nullopt;
    const Rect area = intersect(game->rect, screen);
    if (area.width() < 2 || area.height() < 2) return std::nullopt;
    return area;
}

}  // namespace

// The game window's picture, taken on the calling thread through an X
// connection of its own into memory shared with the server.
struct WindowGrabber::Impl {
    Impl() = default;
    ~Impl() {
        drop_image();
        if (x) unwatch();
        release_segment();
        if (x) XCloseDisplay(x);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    [[gnu::format(printf, 3, 4)]] void say(WindowGrabber::Level level, const char* format, ...) {
        if (!log) return;
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        log(level, text);
    }

    void drop_image() {
        if (!image) return;
        image->data = nullptr;  // the segment is not the image's to free
        XDestroyImage(image);
        image = nullptr;
    }

    void release_segment() {
        if (shm_attached) {
            XShmDetach(x, &shm);
            XSync(x, False);
        }
        shm_attached = false;
        if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
        shm = XShmSegmentInfo{};
        segment_bytes = 0;
    }

    // Memory shared with the server for a picture of `bytes`: made, or made
    // anew and larger, when the window has grown past it.
    bool ensure_segment(std::size_t bytes) {
        if (bytes <= segment_bytes) return true;
        drop_image();
        release_segment();
        shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm.shmid < 0) return false;
        shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        // Marked for removal at once: the segment goes when both sides detach,
        // also when the process ends abruptly.
        shmctl(shm.shmid, IPC_RMID, nullptr);
        if (shm.shmaddr == reinterpret_cast<char*>(-1)) return false;
        shm.readOnly = False;
        {
            // A server that cannot share memory with us (another machine's)
            // refuses with an error, which must not end the program.
            x11::ErrorTrap trap(x);
            shm_attached = XShmAttach(x, &shm) && trap.ok();
        }
        if (shm_attached) segment_bytes = bytes;
        return shm_attached;
    }

    // False when the X server cannot share images with this process. Logs
    // which way the window is read.
    bool open(bool with_cursor) {
        cursor = with_cursor;
        x = XOpenDisplay(nullptr);
        if (!x || !XShmQueryExtension(x)) return false;
        // The screen's pixels are read as blue, green, red and a spare byte.
        const int screen = DefaultScreen(x);
        if (!bgrx(DefaultVisual(x, screen), DefaultDepth(x, screen)) || ImageByteOrder(x) != LSBFirst) return false;
        // A first segment of the screen's size, which fits most windows.
        const std::size_t screen_bytes = static_cast<std::size_t>(std::max(DisplayWidth(x, screen), 2)) *
                                         static_cast<std::size_t>(std::max(DisplayHeight(x, screen), 2)) * 4;
        if (!ensure_segment(screen_bytes)) return false;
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
        say(WindowGrabber::Level::Info, "looking for the game window (%s)",
            composite ? "X Composite" : "no X Composite: the screen at its place");
        return true;
    }

    // Another window to look for (the one found so far is let go).
    void set_spec(const GameWindowSpec& next) {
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
            if (const auto found = find_game_window(spec); found && (pid == 0 || found->pid == pid)) {
                game = *found;
                area = visible_area(found, screen_rect()).value_or(Rect{});
            }
        }
        if (!game.window) {
            if (announced) say(WindowGrabber::Level::Info, "the game window is gone; black until it is found again");
            announced = 0;
            return false;
        }
        const bool shown = composite ? from_window(w, h) : from_screen(w, h);
        if (shown && announced != game.window) {
            announced = game.window;
            if (composite) {
                say(WindowGrabber::Level::Info,
                    "the game window's own picture (X Composite): window 0x%lx of process %u, %dx%d",
                    static_cast<unsigned long>(game.window), game.pid, w, h);
            } else {
                say(WindowGrabber::Level::Warning,
                    "the game window cut out of the screen, windows over it included (%s): window 0x%lx of process "
                    "%u, %dx%d",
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

    std::shared_ptr<Display> display;
    WindowGrabber::Log log;
    std::uint32_t pid = 0;  // the only process whose window is taken; 0: any

    Rect screen_rect() const { return display ? display->primary_screen_rect() : Rect{}; }

    // A grab of w x h pixels at (left, top) of `drawable` into the segment.
    bool grab(Drawable drawable, Visual* visual, int depth, int left, int top_row, int w, int h) {
        if (!ensure_segment(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4)) return false;
        if (!image || image->width != w || image->height != h || image->depth != depth) {
            drop_image();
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
        x11::trap_enter();
        const bool grabbed = XShmGetImage(x, drawable, image, left, top_row, AllPlanes);
        const bool failed = x11::trapped_error() != 0;
        x11::trap_leave();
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
        x11::ErrorTrap trap(x);
        XFreePixmap(x, pixmap);
        pixmap = 0;
    }

    // The window's redirection and events are let go; the window may be gone.
    void unwatch() {
        drop_pixmap();
        if (!watched) return;
        x11::ErrorTrap trap(x);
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
        x11::ErrorTrap trap(x);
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
            x11::ErrorTrap redirect(x);
            XSelectInput(x, w, StructureNotifyMask);
            XCompositeRedirectWindow(x, w, CompositeRedirectAutomatic);
            watched = w;
        }
        x11::ErrorTrap trap(x);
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
        x11::ErrorTrap trap(x);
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
        const auto now = describe_game_window(game);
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
        w = std::min(pixmap_width, kMaxSide);
        h = std::min(pixmap_height, kMaxSide);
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
        const Rect screen = screen_rect();
        bool grabbed = false;
        if (!area.empty()) {
            w = std::min(area.width(), kMaxSide);
            h = std::min(area.height(), kMaxSide);
            grabbed = grab(DefaultRootWindow(x), DefaultVisual(x, DefaultScreen(x)), DefaultDepth(x, DefaultScreen(x)),
                           area.left, area.top, w, h);
        }
        const auto game_now = describe_game_window(game);
        const auto now = visible_area(game_now, screen);
        const bool shown = grabbed && now && *now == area;
        area = now.value_or(Rect{});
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
    WindowId announced = 0;  // the window whose first frame was logged
    bool cursor = true;
    std::size_t segment_bytes = 0;

    GameWindowSpec spec;
    GameWindow game;  // the window found (window 0: none), with its process
    Rect area;        // the screen's part the next screen grab reads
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

WindowGrabber::WindowGrabber(Log log) : impl_(std::make_unique<Impl>()) { impl_->log = std::move(log); }

WindowGrabber::~WindowGrabber() = default;

bool WindowGrabber::open(bool with_cursor) { return impl_->open(with_cursor); }

bool WindowGrabber::has_composite() const { return impl_->composite; }

std::string WindowGrabber::no_composite_why() const { return impl_->no_composite_why; }

void WindowGrabber::set_spec(GameWindowSpec const& spec) { impl_->set_spec(spec); }

void WindowGrabber::set_process(std::uint32_t pid) { impl_->pid = pid; }

void WindowGrabber::follow(GameWindow const& window) {
    if (impl_->pid != 0 && window.pid != impl_->pid) return;
    impl_->forget();
    impl_->game = window;
    impl_->area = visible_area(window, impl_->screen_rect()).value_or(Rect{});
    impl_->searched = true;
}

void WindowGrabber::set_cursor(bool on) { impl_->set_cursor(on); }

void WindowGrabber::set_display(std::shared_ptr<Display> display) { impl_->display = std::move(display); }

bool WindowGrabber::take(std::uint64_t now_ns, int& w, int& h) { return impl_->take(now_ns, w, h); }

std::uint8_t const* WindowGrabber::pixels() const { return impl_->pixels(); }

std::uint32_t WindowGrabber::line() const { return impl_->line(); }

void fit_picture(std::uint8_t const* src, std::uint32_t src_line, int w, int h, std::uint8_t* dst,
                 std::uint32_t dst_line, int dst_w, int dst_h) {
    if (dst_w <= 0 || dst_h <= 0) return;
    for (int y = 0; y < dst_h; ++y)
        std::memset(dst + static_cast<std::size_t>(y) * dst_line, 0, static_cast<std::size_t>(dst_w) * 4);
    if (!src || w <= 0 || h <= 0) return;
    if (w <= dst_w && h <= dst_h) {
        for (int y = 0; y < h; ++y) {
            std::memcpy(dst + static_cast<std::size_t>(y) * dst_line, src + static_cast<std::size_t>(y) * src_line,
                        static_cast<std::size_t>(w) * 4);
        }
        return;
    }
    // Scaled down by the side that must shrink most, nearest pixel: cheap
    // enough for every frame, and the shape stays the window's.
    int out_w = dst_w, out_h = dst_h;
    if (static_cast<std::int64_t>(w) * dst_h > static_cast<std::int64_t>(h) * dst_w) {
        out_h = static_cast<int>(std::max<std::int64_t>(1, static_cast<std::int64_t>(h) * dst_w / w));
    } else {
        out_w = static_cast<int>(std::max<std::int64_t>(1, static_cast<std::int64_t>(w) * dst_h / h));
    }
    std::vector<int> columns(static_cast<std::size_t>(out_w));
    for (int x = 0; x < out_w; ++x)
        columns[static_cast<std::size_t>(x)] = static_cast<int>(static_cast<std::int64_t>(x) * w / out_w);
    for (int y = 0; y < out_h; ++y) {
        auto const* row = reinterpret_cast<std::uint32_t const*>(
            src + static_cast<std::size_t>(static_cast<std::int64_t>(y) * h / out_h) * src_line);
        auto* out = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * dst_line);
        for (int x = 0; x < out_w; ++x) out[x] = row[columns[static_cast<std::size_t>(x)]];
    }
}

}  // namespace yonu::platform
