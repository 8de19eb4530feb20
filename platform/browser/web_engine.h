#pragma once
// The embedded browser engine, as the browser host sees it.
//
// The program was designed around an engine with an application object,
// browser clients, a render-process handler, custom-scheme resource handlers,
// process messages between the page's process and ours, and off-screen
// browsers that hand painted frames to a callback. This header is that shape,
// in our own terms; web_engine_webkit.cpp implements it on WebKitGTK 4.1
// (GTK 3), and tests/browser has a stand-in engine for unit tests.
//
// Threads: everything here runs on the UI thread (the thread that called
// initialize()), except SchemeHandlerFactory::create and the ResourceHandler
// calls, which run on the engine's resource-loading thread, and the
// render-process side (web_render.h), which runs inside the web process.
// The engine makes progress only while the program pumps it: call
// do_message_loop_work() (one non-blocking iteration) or wait_for_work()
// from the UI loop.
//
// Objects are shared_ptr-owned; the engine keeps its own references for as
// long as a browser lives, like the reference-counted objects of the design.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace yonu::platform::web {

// ---------------------------------------------------------------- messages

enum class ProcessId { browser, renderer };

// A process message: a name and a list of UTF-8 strings (the only values
// this program ever carries).
struct ProcessMessage {
    std::string name;
    std::vector<std::string> args;
};

// ------------------------------------------------------------- command line

// The switches the application object sees and adds to before start-up.
// The WebKit engine understands "remote-debugging-port" and
// "remote-debugging-address" (inspector server); other switches are kept
// for the record and ignored.
class CommandLine {
public:
    CommandLine() = default;
    explicit CommandLine(const std::vector<std::string>& argv);  // "--name[=value]" items
    bool has_switch(const std::string& name) const;
    std::string switch_value(const std::string& name) const;
    void append_switch(const std::string& name) { switches_.emplace_back(name, std::string()); }
    void append_switch_with_value(const std::string& name, const std::string& value) {
        switches_.emplace_back(name, value);
    }
    // In the order appended.
    const std::vector<std::pair<std::string, std::string>>& switches() const { return switches_; }

private:
    std::vector<std::pair<std::string, std::string>> switches_;
};

// Custom schemes are registered in every process before any page loads.
enum SchemeOption : int {
    kSchemeStandard = 1,
    kSchemeLocal = 2,
    kSchemeDisplayIsolated = 4,
    kSchemeSecure = 8,
    kSchemeCorsEnabled = 16,
    kSchemeCspBypassing = 32,
    kSchemeFetchEnabled = 64,
};

class SchemeRegistrar {
public:
    virtual ~SchemeRegistrar() = default;
    virtual bool add_custom_scheme(const std::string& scheme, int options) = 0;
};

// ------------------------------------------------------------------ geometry

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct ScreenInfo {
    float device_scale_factor = 1.0f;
    int depth = 32;
    int depth_per_component = 8;
    bool is_monochrome = false;
    Rect rect;
    Rect available_rect;
};

// Event flags for mouse input (values the callers pass through).
enum EventFlags : uint32_t {
    kEventFlagShiftDown = 2,
    kEventFlagControlDown = 4,
    kEventFlagLeftMouseButton = 16,
    kEventFlagMiddleMouseButton = 32,
    kEventFlagRightMouseButton = 64,
};

enum class MouseButton { left = 0, middle = 1, right = 2 };

// Position in view coordinates (DIP of the off-screen view).
struct MouseEvent {
    int x = 0;
    int y = 0;
    uint32_t modifiers = 0;
};

enum class PaintElementType { view = 0, popup = 1 };

// Console message levels, ordered by severity.
enum class LogSeverity : int { default_ = 0, verbose = 1, info = 2, warning = 3, error = 4, fatal = 5, disable = 99 };

// Load error codes the clients compare against (negative, engine style).
enum ErrorCode : int {
    kErrFailed = -2,
    kErrAborted = -3,
    kErrTimedOut = -7,
    kErrConnectionRefused = -102,
    kErrNameNotResolved = -105,
    kErrInternetDisconnected = -106,
    kErrCertInvalid = -207,
};

// ------------------------------------------------------------ browser, frame

class Frame {
public:
    virtual ~Frame() = default;
    virtual bool is_valid() const = 0;
    virtual bool is_main() const = 0;
    virtual std::string url() const = 0;
    // Navigates this frame (main frame: the page).
    virtual void load_url(const std::string& url) = 0;
    // Browser side: target renderer, delivered to this frame's page.
    // Render side: target browser, delivered to the browser's client.
    virtual void send_process_message(ProcessId target, const ProcessMessage& message) = 0;
    // Runs script in the frame's page (its main world). Browser side: the
    // main frame only, asynchronously, in order with the other calls on the
    // browser; script_url may be empty.
    virtual void execute_java_script(const std::string& code, const std::string& script_url, int start_line) = 0;
    // Browser side: the page's editing commands, applied where the page has
    // its focus (a text field, a selection); nothing happens without one.
    virtual void undo() {}
    virtual void redo() {}
    virtual void cut() {}
    virtual void copy() {}
    virtual void paste() {}
    virtual void select_all() {}
};

// What the window manager lets the user do with a windowed browser's own
// top-level window. Sizes in pixels; 0 leaves that bound open.
struct WindowLimits {
    bool movable = true;
    bool resizable = true;
    int min_width = 0, min_height = 0;
    int max_width = 0, max_height = 0;
};

// The part of a frameless window's own frame under a point.
enum class FramePart { Client, Caption, Left, Right, Top, TopLeft, TopRight, Bottom, BottomLeft, BottomRight };

class BrowserHost {
public:
    virtual ~BrowserHost() = default;
    // Closes the browser; the client hears do_close and on_before_close later.
    virtual void close_browser(bool force_close) = 0;
    // Windowed browsers: the browser's native window (X11 window id: its own
    // top-level window, or the embedded view's window inside the parent), else 0.
    virtual uint64_t window_handle() const = 0;
    // Windowed browsers: the top-level window that holds the browser (the
    // owner's window for an embedded view, else its own window), else 0.
    virtual uint64_t root_window_handle() const { return window_handle(); }
    // Windowed browsers: the title of that window.
    virtual void set_window_title(const std::string& title) = 0;
    // Windowed browsers with a top-level window of their own: its limits.
    // Kept until the next call.
    virtual void set_window_limits(const WindowLimits& /*limits*/) {}
    // The same windows, without a frame of the system's: asked at each
    // left-button press with the point in the window's client pixels. Client
    // hands the press to the page; Caption starts a move by the pointer and
    // an edge a resize from that edge, as a system frame would. Empty: every
    // press is the page's.
    virtual void set_frame_hit_test(const std::function<FramePart(int x, int y)>& /*hit_test*/) {}
    virtual void set_zoom_level(double level) = 0;
    virtual double zoom_level() const = 0;
    // Off-screen browsers.
    virtual void was_hidden(bool hidden) = 0;
    virtual void was_resized() = 0;
    virtual void notify_screen_info_changed() = 0;
    virtual void invalidate(PaintElementType type) = 0;
    virtual void send_mouse_move_event(const MouseEvent& event, bool mouse_leave) = 0;
    virtual void send_mouse_click_event(const MouseEvent& event, MouseButton button, bool mouse_up,
                                        int click_count) = 0;
    virtual void send_mouse_wheel_event(const MouseEvent& event, int delta_x, int delta_y) = 0;
    // Off-screen browsers with external begin frames: paints the view once,
    // later, through the render handler's on_paint. The paint shows the page
    // as it is once everything asked of it before (scripts run, title changes
    // reported) has been done.
    virtual void send_external_begin_frame() {}
};

class Browser {
public:
    virtual ~Browser() = default;
    virtual int identifier() const = 0;
    virtual bool is_same(const Browser& other) const { return identifier() == other.identifier(); }
    virtual std::shared_ptr<BrowserHost> host() = 0;
    virtual std::shared_ptr<Frame> main_frame() = 0;
    // The frame that has the focus, else the main frame (null when the
    // browser has none).
    virtual std::shared_ptr<Frame> focused_frame() { return main_frame(); }
    virtual bool is_loading() const = 0;
    virtual void reload() = 0;
};

// ------------------------------------------------------------ custom scheme

struct Request {
    std::string url;
    std::string method = "GET";
    // Header names as sent, in order.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct Response {
    int status = 200;
    std::string status_text;
    std::string mime_type;
    // In order; names as given.
    std::vector<std::pair<std::string, std::string>> headers;
};

// One request. open -> get_response_headers -> read until false; cancel may
// come at any time. Called on the engine's resource-loading thread.
class ResourceHandler {
public:
    virtual ~ResourceHandler() = default;
    // handle_request true: the answer is ready now (the only mode supported).
    virtual bool open(const Request& request, bool& handle_request) = 0;
    // response_length: body size in bytes, or -1 when unknown.
    virtual void get_response_headers(Response& response, int64_t& response_length, std::string& redirect_url) = 0;
    // Fills up to bytes_to_read bytes; false at the end of the body.
    virtual bool read(void* data_out, int bytes_to_read, int& bytes_read) = 0;
    virtual void cancel() = 0;
    // After open: the file the whole answer is, opened anew for reading and
    // the caller's to close (the engine's media player reads recordings
    // this way, seeking where it needs); -1 when the answer is not one whole
    // file, or it was refused.
    virtual int file_descriptor() { return -1; }
};

class SchemeHandlerFactory {
public:
    virtual ~SchemeHandlerFactory() = default;
    // browser/frame: the requesting page when the engine knows it, else null.
    // Called on the resource-loading thread: the frame is a snapshot of the
    // page's main frame taken when the request started (its url() may be
    // read there); the browser may be kept, but not used, on that thread.
    virtual std::shared_ptr<ResourceHandler> create(std::shared_ptr<Browser> browser, std::shared_ptr<Frame> frame,
                                                    const std::string& scheme_name, const Request& request) = 0;
};

// ------------------------------------------------------------ off-screen

class RenderHandler {
public:
    virtual ~RenderHandler() = default;
    // View size in DIP.
    virtual void get_view_rect(std::shared_ptr<Browser> browser, Rect& rect) = 0;
    virtual bool get_screen_point(std::shared_ptr<Browser>, int view_x, int view_y, int& screen_x, int& screen_y) {
        (void)view_x, (void)view_y, (void)screen_x, (void)screen_y;
        return false;
    }
    virtual bool get_screen_info(std::shared_ptr<Browser>, ScreenInfo&) { return false; }
    // buffer: width x height pixels, 4 bytes each in the order blue, green,
    // red, alpha, premultiplied, top row first, no row padding. Valid only
    // during the call.
    virtual void on_paint(std::shared_ptr<Browser> browser, PaintElementType type, const std::vector<Rect>& dirty_rects,
                          const void* buffer, int width, int height) = 0;
};

// --------------------------------------------------------------- client

// Answer to a certificate error: cont(true) lets the load go on.
class CertificateCallback {
public:
    virtual ~CertificateCallback() = default;
    virtual void cont() = 0;
    virtual void cancel() = 0;
};

// The browser-process client of one or more browsers: life span, display,
// load and request events, page messages, and (off-screen) painting.
// Every callback has a do-nothing default.
class Client {
public:
    virtual ~Client() = default;

    virtual std::shared_ptr<RenderHandler> render_handler() { return nullptr; }

    // Page messages from the render side. True when handled.
    virtual bool on_process_message_received(std::shared_ptr<Browser>, std::shared_ptr<Frame>, ProcessId,
                                             const ProcessMessage&) {
        return false;
    }

    // Life span. on_before_popup: true cancels the popup (it is always
    // cancelled by this engine anyway: no popup browsers). Only a popup that
    // the user's action in the main frame or in a trusted frame asked for
    // comes here, one per action.
    virtual bool on_before_popup(std::shared_ptr<Browser>, std::shared_ptr<Frame>, const std::string& target_url) {
        (void)target_url;
        return true;
    }
    virtual void on_after_created(std::shared_ptr<Browser>) {}
    virtual bool do_close(std::shared_ptr<Browser>) { return false; }
    // The user asked the window manager to close a windowed browser's own
    // window. True: the client dealt with it (hid the window, say) and the
    // browser stays; false: the browser closes.
    virtual bool on_close_request(std::shared_ptr<Browser>) { return false; }
    virtual void on_before_close(std::shared_ptr<Browser>) {}

    // Display.
    virtual void on_title_change(std::shared_ptr<Browser>, const std::string& title) { (void)title; }
    virtual void on_fullscreen_mode_change(std::shared_ptr<Browser>, bool fullscreen) { (void)fullscreen; }
    virtual bool on_console_message(std::shared_ptr<Browser>, LogSeverity, const std::string& message,
                                    const std::string& source, int line) {
        (void)message, (void)source, (void)line;
        return false;
    }

    // Load (main frame; a cancelled navigation reports neither).
    virtual void on_load_end(std::shared_ptr<Browser>, std::shared_ptr<Frame>, int http_status_code) {
        (void)http_status_code;
    }
    virtual void on_load_error(std::shared_ptr<Browser>, std::shared_ptr<Frame>, int error_code,
                               const std::string& error_text, const std::string& failed_url) {
        (void)error_code, (void)error_text, (void)failed_url;
    }

    // Request. on_before_browse: asked for each main-frame navigation (and
    // redirect) as its load starts, before anything of the new page is shown
    // or run; true cancels it and keeps the current page. Sub-frames are not
    // asked.
    virtual bool on_before_browse(std::shared_ptr<Browser>, std::shared_ptr<Frame>, const std::string& url,
                                  bool user_gesture, bool is_redirect) {
        (void)url, (void)user_gesture, (void)is_redirect;
        return false;
    }
    // A page asks for the microphone or the camera (getUserMedia). The
    // engine cannot name the asking sub-frame: `frame` is the main frame,
    // and the engine's own feature policy keeps a cross-origin iframe from
    // asking unless its page allowed it. True grants; the default refuses.
    virtual bool on_media_access_request(std::shared_ptr<Browser>, std::shared_ptr<Frame> frame, bool audio,
                                         bool video) {
        (void)frame, (void)audio, (void)video;
        return false;
    }
    // True when the client answered (or will answer) through the callback;
    // false cancels the request.
    virtual bool on_certificate_error(std::shared_ptr<Browser>, int cert_error, const std::string& request_url,
                                      std::shared_ptr<CertificateCallback>) {
        (void)cert_error, (void)request_url;
        return false;
    }
};

// ------------------------------------------------------------- application

class RenderProcessHandler;  // web_render.h

// The application object: handed to the engine in every process.
class App {
public:
    virtual ~App() = default;
    virtual void on_before_command_line_processing(const std::string& process_type, CommandLine& command_line) {
        (void)process_type, (void)command_line;
    }
    virtual void on_register_custom_schemes(SchemeRegistrar&) {}
    // Browser process, once the engine's context exists.
    virtual void on_context_initialized() {}
    virtual std::shared_ptr<RenderProcessHandler> render_process_handler() { return nullptr; }
    // Browser process: whether a document of `origin` ("https://host:port",
    // "null" for one without) is the program's own. A page shows the
    // program's files and opens the user's browser only while every document
    // in it is.
    virtual bool trusts_origin(const std::string& origin) {
        (void)origin;
        return false;
    }
};

// ------------------------------------------------------------- engine calls

struct Settings {
    // Folder for the engine's cache and site data (created when missing);
    // empty: memory only.
    std::string cache_path;
    // Folder holding the web-process extension module; empty: "web-extensions"
    // beside the running executable.
    std::string extension_dir;
    // Handed to the program's web-process entry in every web process.
    std::string render_init_data;
    // Loopback hosts (exact, lower case) whose certificate errors the clients
    // may accept; other hosts never get the question.
    std::vector<std::string> certificate_error_hosts{"127.0.0.1", "localhost"};
    // A CA file (PEM) the program trusts beside the system's store, as its
    // own connections do (platform::default_ca_file()). A loopback site of
    // `certificate_error_hosts` whose certificate chains to it loads at once,
    // as a site the system trusts does; empty: the system's store only.
    std::string ca_file;
    // The pages' preferred language ("pt-BR"); empty: the engine's default.
    std::string locale;
    // Product and version added to the engine's user agent ("Yonu/1.4.27");
    // empty: the engine's own user agent.
    std::string user_agent_product;
    // Starts a web process at initialisation, before any browser exists: the
    // first browser's page then loads in a process already running.
    bool start_web_process_early = false;
};

struct WindowInfo {
    // Off-screen: frames go to the client's render handler; no window.
    bool windowless = false;
    // Windowed browsers: with a parent (an X window id of the program's own
    // host window) the view is embedded in it at (x, y) with this size;
    // without one the browser gets its own top-level window.
    uint64_t parent_window = 0;
    int x = 0, y = 0, width = 1280, height = 720;
    std::string title;
    bool decorated = true;
    // Off-screen: no periodic paint; the view is painted only when
    // BrowserHost::send_external_begin_frame asks.
    bool external_begin_frame = false;
};

struct BrowserSettings {
    // Off-screen frame rate (frames per second), 1..240.
    int windowless_frame_rate = 30;
    // 0xAARRGGBB; 0 = engine default (transparent off-screen, white windowed).
    uint32_t background_color = 0;
};

// Sets what the engine takes from the process's locale and environment: the
// user's locale with "." for numbers (GTK is told not to set it again), the
// inspector's address when the application's switches ask for one, and the
// switch that skips the unused GPU renderer; the X11 display, through
// XWayland in a Wayland session; and starts GTK, which changes
// variables of its own. glibc lets neither change while
// other threads may read them, so the program calls this before it starts
// any thread; initialize() calls it when nobody did.
void prepare_process(const std::shared_ptr<App>& app, const CommandLine& command_line = {});

// Starts the engine in the browser process: reads the application's switches
// and schemes, creates the context and calls on_context_initialized.
// False when no display is available or the engine cannot start.
bool initialize(const Settings& settings, std::shared_ptr<App> app, const CommandLine& command_line = {});
// Why the last initialize() failed, as one line for the user ("Causa: ...");
// empty when it did not fail.
std::string initialize_failure();
bool is_initialized();
// Closes every browser and releases the engine.
void shutdown();

// One non-blocking iteration of the engine's main context.
void do_message_loop_work();
// Waits up to timeout_ms for engine work, then runs what is ready. The
// program's loop calls this with the time-out capped at its own next tick.
void wait_for_work(int timeout_ms);

// Registers the factory for URLs scheme://domain/... (domain may be empty).
bool register_scheme_handler_factory(const std::string& scheme, const std::string& domain,
                                     std::shared_ptr<SchemeHandlerFactory> factory);

// Creates a browser; the client hears on_after_created on a later loop turn.
bool create_browser(const WindowInfo& window_info, std::shared_ptr<Client> client, const std::string& url,
                    const BrowserSettings& settings = {});

// Number of live browsers.
int browser_count();

}  // namespace yonu::platform::web
