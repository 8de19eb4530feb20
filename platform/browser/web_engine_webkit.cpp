// The browser engine on WebKitGTK 4.1 (GTK 3), browser-process side.
//
// Threads: the UI thread owns GTK, the web context and every browser; it
// makes progress only while the program pumps the default GLib main context
// (do_message_loop_work / wait_for_work). Custom-scheme requests run their
// handlers on one worker thread each (the "resource-loading thread"): the
// worker opens the handler, hands the response head to the UI thread and
// then streams the body through a socket pair that WebKit reads; a stopped
// reader ends the worker. Workers are joined at shutdown.
//
// Page messages travel as WebKit user messages between the view and our
// web-process extension (web_extension_webkit.cpp):
//   "yonu_pm"      (s frame_url, b is_main, s name, as args)  page -> view
//   "yonu_pm"      (s name, as args)                          view -> page
//   "yonu_console" (i level, s text, s source, u line)        page -> view
#include "platform/browser/embed_area_gtk.h"
#include "platform/browser/main_context_call.h"
#include "platform/browser/media_channel.h"
#include "platform/browser/scheme_mark.h"
#include "platform/browser/web_engine.h"

// Before the X headers, whose macros clash with its names.
#include "platform/child_process.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files.h"

namespace yonu::platform::web {

namespace {

class BrowserImpl;

struct SchemeWorker {
    std::thread thread;
    std::atomic<bool> done{false};
    int write_fd = -1;
};

struct SchemeTask;

struct Engine {
    bool initialized = false;
    bool prepared = false;     // prepare_process ran
    bool gtk_started = false;  // gtk_init_check succeeded
    std::string failure;       // why the last initialize() failed
    Settings settings;
    std::shared_ptr<App> app;
    WebKitWebContext* context = nullptr;
    std::map<std::string, bool> registered_schemes;
    WebKitSettings* view_settings = nullptr;
    // A blank view that only holds the early web process (see
    // Settings::start_web_process_early) for the first browsers to join.
    WebKitWebView* early_view = nullptr;
    std::map<std::string, int> schemes;                                      // name -> options
    std::map<std::string, std::shared_ptr<SchemeHandlerFactory>> factories;  // "scheme://domain"
    std::mutex factories_mutex;
    std::map<int, std::shared_ptr<BrowserImpl>> browsers;
    int next_id = 1;
    // Loopback sites checked against Settings::ca_file (see
    // anchored_certificate), and the loads waiting for a check under way:
    // site -> loads.
    std::set<std::string> sites_checked;
    struct WaitingLoad {
        std::weak_ptr<BrowserImpl> browser;
        unsigned number;  // the browser's load number (see BrowserImpl::load_checked)
        std::string url;
    };
    std::map<std::string, std::vector<WaitingLoad>> sites_waiting;
    std::vector<std::thread> site_checks;
    std::mutex workers_mutex;
    std::list<SchemeWorker> workers;
    // Requests of our schemes waiting for a worker (see on_scheme_request),
    // and whether the engine is shutting down (no more are taken).
    std::list<SchemeTask> scheme_waiting;
    bool scheme_closing = false;
    // Requests of our schemes taken and not yet answered to WebKit: served,
    // waiting, or served and waiting for the UI loop to hand WebKit the
    // answer (each holding a descriptor).
    size_t scheme_jobs = 0;
    // What our web-process extension puts on a request of our schemes that
    // only trusted frames can have made (see on_scheme_request).
    std::string scheme_tag;
    // Where the web processes' media player asks for recordings of our
    // schemes (see serve_media): a socket in a folder of this run that only
    // the user can enter, served by a thread of its own.
    std::string media_dir;
    std::string media_socket;
    int media_listen = -1;
    int media_wake[2] = {-1, -1};
    std::thread media_thread;
    std::atomic<bool> media_done{false};

    // A program that exits without shutting the engine down still ends the
    // media thread (it answers nothing once woken).
    ~Engine() {
        if (!media_thread.joinable()) return;
        const char byte = 0;
        (void)!::write(media_wake[1], &byte, 1);
        media_thread.join();
    }
};

std::string random_tag() {
    std::random_device rd;
    std::string tag;
    char buf[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
        tag += buf;
    }
    return tag;
}

Engine& engine() {
    static Engine e;
    return e;
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string host_of(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos) return {};
    auto end = url.find_first_of("/?#", sep + 3);
    std::string auth = url.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
    if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
    if (!auth.empty() && auth[0] == '[') {
        auto close = auth.find(']');
        return lower(auth.substr(0, close == std::string::npos ? auth.size() : close + 1));
    }
    if (auto colon = auth.find(':'); colon != std::string::npos) auth.resize(colon);
    return lower(auth);
}

// The engine's network process trusts the system's store alone, and a
// page signed by the program's own CA (Settings::ca_file) would fail its
// first load, to be asked about and loaded again. A loopback site is
// checked instead, on a thread of its own, before its first load: when its
// certificate chains to that CA for its address, the engine is told to
// accept that certificate and the page loads once. A site that does not
// chain to it is left to the engine's own check (and the client's answer).
struct AnchoredSite {
    std::string key;      // "host:port", checked once per run
    std::string host;     // as the engine names it (host_of)
    std::string address;  // to connect to
    int port = 443;
};

std::optional<AnchoredSite> anchored_site_of(const std::string& url) {
    const auto& settings = engine().settings;
    if (settings.ca_file.empty()) return std::nullopt;
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return std::nullopt;
    AnchoredSite site;
    const std::string scheme = lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
    site.address = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    site.port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 443;
    g_uri_unref(uri);
    site.host = host_of(url);
    site.key = site.host + ":" + std::to_string(site.port);
    const auto& loopback = settings.certificate_error_hosts;
    if (scheme != "https" || std::find(loopback.begin(), loopback.end(), site.host) == loopback.end())
        return std::nullopt;
    return site;
}

// The site's certificate when it chains to the CA in `ca_file` for the
// site's address; null otherwise. Blocks (a loopback peer answers at once,
// one that does not is given 2 s per step); any thread.
GTlsCertificate* anchored_certificate(const AnchoredSite& site, const std::string& ca_file) {
    GError* error = nullptr;
    GTlsDatabase* anchors = g_tls_file_database_new(ca_file.c_str(), &error);
    g_clear_error(&error);
    if (!anchors) return nullptr;
    GTlsCertificate* trusted = nullptr;
    GSocketConnectable* peer = g_network_address_new(site.address.c_str(), static_cast<guint16>(site.port));
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, 2);
    if (GSocketConnection* connection = g_socket_client_connect(client, peer, nullptr, &error)) {
        if (GIOStream* tls = g_tls_client_connection_new(G_IO_STREAM(connection), peer, &error)) {
            // Only this CA: the handshake succeeds when the chain ends there
            // and names this address.
            g_tls_connection_set_database(G_TLS_CONNECTION(tls), anchors);
            if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, &error))
                if (GTlsCertificate* cert = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls)))
                    trusted = G_TLS_CERTIFICATE(g_object_ref(cert));
            g_clear_error(&error);
            g_io_stream_close(tls, nullptr, nullptr);
            g_object_unref(tls);
        }
        g_object_unref(connection);
    }
    g_clear_error(&error);
    g_object_unref(client);
    g_object_unref(peer);
    g_object_unref(anchors);
    return trusted;
}

// The origin of a document at `url` as the engine gives it ("null" for
// one without: data: documents, opaque addresses): a blob: document has
// the origin of the document that made it.
std::string document_origin(std::string url) {
    if (lower(url.substr(0, 5)) == "blob:") url.erase(0, 5);
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return "null";
    const std::string scheme = lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
    const gchar* host = g_uri_get_host(uri);
    const int port = g_uri_get_port(uri);
    std::string origin = "null";
    if (!scheme.empty() && scheme != "data" && scheme != "about" && scheme != "javascript" && host && *host) {
        const std::string h = lower(host);
        origin = scheme + "://" + (h.find(':') != std::string::npos ? "[" + h + "]" : h);
        const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
        if (port > 0 && !default_port) origin += ":" + std::to_string(port);
    }
    g_uri_unref(uri);
    return origin;
}

// A blank or srcdoc document has the origin of the document that made it,
// one of the page's own, judged when it came.
bool inherits_origin(const std::string& url) {
    const std::string u = lower(url.substr(0, url.find_first_of("?#")));
    return u == "about:blank" || u == "about:srcdoc";
}

bool trusts_document(const std::string& url) {
    const auto& app = engine().app;
    return app && app->trusts_origin(document_origin(url));
}

// How long after the user's action a popup may still count as asked for by
// it, and how often at most the user's browser opens from a page.
constexpr gint64 kGestureLifetime = gint64{3} * G_USEC_PER_SEC;
constexpr gint64 kPopupInterval = G_USEC_PER_SEC;

GVariant* strings_variant(const std::vector<std::string>& v) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& s : v) g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_builder_end(&b);
}

std::vector<std::string> strings_from(GVariant* v) {
    std::vector<std::string> out;
    if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE("as"))) return out;
    GVariantIter it;
    g_variant_iter_init(&it, v);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return out;
}

int map_load_error(GError* error) {
    if (!error) return kErrFailed;
    if (error->domain == WEBKIT_NETWORK_ERROR) {
        if (error->code == WEBKIT_NETWORK_ERROR_CANCELLED) return kErrAborted;
        return kErrFailed;
    }
    if (error->domain == WEBKIT_POLICY_ERROR) {
        // A navigation we (or the engine) cancelled, or a download.
        if (error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE ||
            error->code == WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT)
            return kErrAborted;
        return kErrFailed;
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_CONNECTION_REFUSED:
                return kErrConnectionRefused;
            case G_IO_ERROR_TIMED_OUT:
                return kErrTimedOut;
            case G_IO_ERROR_HOST_NOT_FOUND:
                return kErrNameNotResolved;
            case G_IO_ERROR_NETWORK_UNREACHABLE:
                return kErrInternetDisconnected;
            case G_IO_ERROR_CANCELLED:
                return kErrAborted;
            default:
                return kErrFailed;
        }
    }
    if (error->domain == G_RESOLVER_ERROR) return kErrNameNotResolved;
    if (error->domain == G_TLS_ERROR) return kErrCertInvalid;
    return kErrFailed;
}

// The web process's console levels: info 0, log 1, warning 2, error 3, debug 4.
LogSeverity map_console_level(int webkit_level) {
    switch (webkit_level) {
        case 2:
            return LogSeverity::warning;
        case 3:
            return LogSeverity::error;
        case 4:
            return LogSeverity::verbose;
        default:
            return LogSeverity::info;
    }
}

// ------------------------------------------------------------------ frames

// A frame as the browser side knows it: the main frame of a view, or a
// frame named by a page message (which carries its URL and whether it is
// the main frame).
class FrameImpl : public Frame {
public:
    FrameImpl(std::weak_ptr<BrowserImpl> browser, bool is_main, std::string reported_url)
        : browser_(std::move(browser)), is_main_(is_main), reported_url_(std::move(reported_url)) {}
    bool is_valid() const override;
    bool is_main() const override { return is_main_; }
    std::string url() const override;
    void load_url(const std::string& url) override;
    void send_process_message(ProcessId target, const ProcessMessage& message) override;
    void execute_java_script(const std::string& code, const std::string& script_url, int start_line) override;
    // WebKit applies editing commands to the view's focused frame.
    void undo() override { edit(WEBKIT_EDITING_COMMAND_UNDO); }
    void redo() override { edit(WEBKIT_EDITING_COMMAND_REDO); }
    void cut() override { edit(WEBKIT_EDITING_COMMAND_CUT); }
    void copy() override { edit(WEBKIT_EDITING_COMMAND_COPY); }
    void paste() override { edit(WEBKIT_EDITING_COMMAND_PASTE); }
    void select_all() override { edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); }

private:
    void edit(const char* command);

    std::weak_ptr<BrowserImpl> browser_;
    bool is_main_;
    std::string reported_url_;
};

// What a custom-scheme handler sees of the requesting page on the loading
// thread: the main frame's URL when the request started. Nothing in it
// touches WebKit, which must only be used on the UI thread.
class RequestFrame : public Frame {
public:
    RequestFrame(std::string url, bool main) : url_(std::move(url)), main_(main) {}
    bool is_valid() const override { return true; }
    bool is_main() const override { return main_; }
    std::string url() const override { return url_; }
    void load_url(const std::string&) override {}
    void send_process_message(ProcessId, const ProcessMessage&) override {}
    void execute_java_script(const std::string&, const std::string&, int) override {}

private:
    std::string url_;
    bool main_;
};

// ---------------------------------------------------------------- browser

class BrowserImpl : public Browser, public BrowserHost, public std::enable_shared_from_this<BrowserImpl> {
public:
    BrowserImpl(int id, std::shared_ptr<Client> client, const WindowInfo& info, const BrowserSettings& settings)
        : id_(id), client_(std::move(client)), info_(info), settings_(settings) {}

    // Browser
    int identifier() const override { return id_; }
    std::shared_ptr<BrowserHost> host() override { return shared_from_this(); }
    std::shared_ptr<Frame> main_frame() override {
        if (!view_) return nullptr;
        return std::make_shared<FrameImpl>(weak_from_this(), true, std::string());
    }
    bool is_loading() const override { return view_ && webkit_web_view_is_loading(view_); }
    void reload() override {
        if (view_) webkit_web_view_reload(view_);
    }

    // BrowserHost
    void close_browser(bool force_close) override;
    uint64_t window_handle() const override {
        if (info_.windowless || !window_) return 0;
        GdkWindow* w = gtk_widget_get_window(window_);
        return w && GDK_IS_X11_WINDOW(w) ? static_cast<uint64_t>(gdk_x11_window_get_xid(w)) : 0;
    }
    uint64_t root_window_handle() const override {
        if (info_.windowless) return 0;
        // An embedded view lives in its owner's top-level window.
        if (info_.parent_window != 0) return info_.parent_window;
        return window_handle();
    }
    void set_window_title(const std::string& title) override {
        if (window_ && GTK_IS_WINDOW(window_) && !info_.windowless)
            gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    }
    void set_window_limits(const WindowLimits& limits) override;
    void set_frame_hit_test(const std::function<FramePart(int x, int y)>& hit_test) override;
    void set_zoom_level(double level) override {
        zoom_level_ = level;
        apply_zoom();
    }
    double zoom_level() const override { return zoom_level_; }
    // The desktop's font resolution changed: a windowless view's zoom follows.
    void font_resolution_changed() {
        if (info_.windowless) apply_zoom();
    }
    void was_hidden(bool hidden) override {
        hidden_ = hidden;
        if (!hidden) mark_dirty();
    }
    void was_resized() override { apply_view_size(); }
    void notify_screen_info_changed() override { apply_view_size(); }
    void invalidate(PaintElementType) override { mark_dirty(); }
    void send_mouse_move_event(const MouseEvent& event, bool mouse_leave) override;
    void send_mouse_click_event(const MouseEvent& event, MouseButton button, bool mouse_up, int click_count) override;
    void send_mouse_wheel_event(const MouseEvent& event, int delta_x, int delta_y) override;
    void send_external_begin_frame() override;

    // Engine side.
    bool create(const std::string& url);
    void destroy_widgets();
    WebKitWebView* view() const { return view_; }
    const std::shared_ptr<Client>& client() const { return client_; }
    bool closing() const { return closing_; }
    bool renders_on_demand() const { return info_.external_begin_frame; }
    std::string current_url() const {
        const gchar* u = view_ ? webkit_web_view_get_uri(view_) : nullptr;
        return u ? u : "";
    }
    void load(const std::string& url) {
        if (!view_) return;
        requested_url_ = url;
        ++loads_;
        if (!wait_for_site_check(url)) webkit_web_view_load_uri(view_, url.c_str());
    }
    // A load that waited for its site's check (see anchored_certificate):
    // made now unless the browser loaded something else meanwhile.
    void load_checked(unsigned number, const std::string& url) {
        if (view_ && !closing_ && number == loads_) webkit_web_view_load_uri(view_, url.c_str());
    }

private:
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
    static gboolean on_tls_error(WebKitWebView*, gchar* uri, GTlsCertificate* cert, GTlsCertificateFlags flags,
                                 gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static void on_title(GObject*, GParamSpec*, gpointer self);
    static gboolean on_enter_fullscreen(WebKitWebView*, gpointer self);
    static gboolean on_leave_fullscreen(WebKitWebView*, gpointer self);
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_frame_press(GtkWidget*, GdkEventButton* ev, gpointer self);
    bool own_top_level() const { return window_ && !info_.windowless && info_.parent_window == 0; }
    static gboolean on_damage(GtkWidget*, GdkEventExpose*, gpointer self);
    static gboolean on_paint_tick(gpointer self);
    void mark_dirty();
    static void on_snapshot(GObject* view, GAsyncResult* result, gpointer weak_self);
    void deliver_paint(cairo_surface_t* surface);

    void apply_zoom();
    void apply_view_size();
    float device_scale();
    GdkEvent* new_pointer_event(GdkEventType type, const MouseEvent& e);
    void dispatch_event(GdkEvent* ev);

    int id_;
    std::shared_ptr<Client> client_;
    WindowInfo info_;
    BrowserSettings settings_;
    GtkWidget* window_ = nullptr;
    // The view is a child widget of a host window of this process (see
    // embed_area_gtk.h); window_ is then the holder in the host's area.
    bool in_host_ = false;
    WebKitWebView* view_ = nullptr;
    guint paint_timer_ = 0;
    bool dirty_ = false;
    bool hidden_ = false;
    bool closing_ = false;
    bool load_failed_ = false;
    std::string requested_url_;  // our last load, until it commits
    unsigned loads_ = 0;         // loads asked for so far
    bool wait_for_site_check(const std::string& url);
    // Whether the user started the recent navigations (a click, a key), by
    // address, newest last: the view's navigation decisions know it, the
    // load that follows does not.
    std::deque<std::pair<std::string, bool>> gestures_;
    bool load_gesture_ = false;  // of the main-frame load under way
    bool user_gesture(const std::string& url) const {
        for (auto it = gestures_.rbegin(); it != gestures_.rend(); ++it)
            if (it->first == url) return it->second;
        return false;
    }
    // Whether `url` is the user's newest navigation: the user started it and
    // nothing since.
    bool users_latest(const std::string& url) const {
        for (auto it = gestures_.rbegin(); it != gestures_.rend(); ++it) {
            if (it->first == url) return it->second;
            if (it->second) return false;
        }
        return false;
    }
    // The first document of another origin that a frame of the page loaded
    // since the main frame's document came; empty while there is none.
    std::string foreign_document_;
    // The user's last action that may open the user's browser: in which
    // frame, when; none once used, or when the user acts elsewhere.
    std::optional<guint64> gesture_frame_;
    gint64 gesture_at_ = 0;
    gint64 popup_at_ = 0;  // the last launch let through
    // Whether a request the engine marks as the user's (`marked`) may open
    // the user's browser: every way a page can ask for it (a new window, a
    // script's window.open, a navigation of the main frame the program
    // refuses) draws on one credit, given by the user's last action in the
    // main frame or in a trusted frame, used by the first launch, and lost
    // when the user acts elsewhere or a foreign frame is handed the action
    // (a message posted to it). A page that asks again and again is not
    // heard more than once a second.
    bool launch_allowed(bool marked) const {
        const gint64 now = g_get_monotonic_time();
        return marked && gesture_frame_ && now - gesture_at_ < kGestureLifetime &&
               (popup_at_ == 0 || now - popup_at_ >= kPopupInterval);
    }
    void spend_launch() {
        gesture_frame_.reset();
        popup_at_ = g_get_monotonic_time();
    }
    bool load_by_program_ = false;  // the main-frame load under way is one the program asked for
    // Whether a frame of another origin in the main frame's document has held
    // the user's action: the engine then lets it navigate the main frame
    // whenever it likes, and the navigation does not tell which frame asks.
    bool foreign_acted_ = false;
    // Whether a main-frame navigation is refused before the client hears of
    // it: once a foreign frame could have asked for it, only the program and
    // the user's fresh action in the program's own documents (`asked`) move
    // the main window, whatever the address (the program's own pages too).
    bool move_refused(bool asked) const { return foreign_acted_ && !load_by_program_ && !asked; }

public:
    // Whether every document the page holds is the program's own, as far as
    // the documents' addresses tell.
    bool documents_trusted() const { return foreign_document_.empty(); }

private:
    double zoom_level_ = 0.0;
    int px_width_ = 0, px_height_ = 0;
    float scale_ = 1.0f;
    cairo_surface_t* frame_ = nullptr;
    std::function<FramePart(int, int)> frame_hit_test_;
    bool frame_press_connected_ = false;
};

bool FrameImpl::is_valid() const {
    auto b = browser_.lock();
    return b && b->view() && !b->closing();
}

std::string FrameImpl::url() const {
    if (!is_main_) return reported_url_;
    auto b = browser_.lock();
    return b ? b->current_url() : reported_url_;
}

void FrameImpl::load_url(const std::string& url) {
    auto b = browser_.lock();
    if (!b || !b->view()) return;
    // Loading from inside a load callback of the same view re-enters WebKit;
    // go through the loop instead.
    struct Job {
        std::weak_ptr<BrowserImpl> browser;
        std::string url;
    };
    auto* job = new Job{b, url};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* j = static_cast<Job*>(p);
            if (auto br = j->browser.lock()) br->load(j->url);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<Job*>(p); });
}

// The script runs in the web process (our extension evaluates it there), so
// no script engine of ours runs in this process. Messages to the page keep
// their order with the view's other requests, a snapshot among them.
void FrameImpl::execute_java_script(const std::string& code, const std::string& script_url, int start_line) {
    if (!is_main_) return;
    auto b = browser_.lock();
    if (!b || !b->view() || b->closing()) return;
    GVariant* params =
        g_variant_new("(ssu)", code.c_str(), script_url.c_str(), static_cast<guint32>(std::max(0, start_line)));
    webkit_web_view_send_message_to_page(b->view(), webkit_user_message_new("yonu_js", params), nullptr, nullptr,
                                         nullptr);
}

void FrameImpl::edit(const char* command) {
    auto b = browser_.lock();
    if (!b || !b->view() || b->closing()) return;
    webkit_web_view_execute_editing_command(b->view(), command);
}

void FrameImpl::send_process_message(ProcessId target, const ProcessMessage& message) {
    if (target != ProcessId::renderer) return;
    auto b = browser_.lock();
    if (!b || !b->view() || b->closing()) return;
    GVariant* params = g_variant_new("(s@as)", message.name.c_str(), strings_variant(message.args));
    webkit_web_view_send_message_to_page(b->view(), webkit_user_message_new("yonu_pm", params), nullptr, nullptr,
                                         nullptr);
}

// The view whose web process a new view joins: every view shows our own
// pages, and one process for all of them holds the engine's libraries, heaps
// and caches once rather than once per view. A view painted on demand (an
// export) keeps a process of its own so that its frames never wait on a page's
// scripts, nor a page on its frames.
WebKitWebView* process_sharing_view() {
    for (const auto& [id, b] : engine().browsers)
        if (b->view() && !b->closing() && !b->renders_on_demand()) return b->view();
    return engine().early_view;
}

bool BrowserImpl::create(const std::string& url) {
    auto& e = engine();
    WebKitWebView* related = info_.external_begin_frame ? nullptr : process_sharing_view();
    view_ = WEBKIT_WEB_VIEW(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", e.view_settings, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", e.context, "settings", e.view_settings, nullptr));
    g_object_ref_sink(view_);
    GdkRGBA bg{1, 1, 1, 1};
    if (settings_.background_color != 0) {
        const uint32_t c = settings_.background_color;
        bg = GdkRGBA{((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0, ((c >> 24) & 255) / 255.0};
    } else if (info_.windowless) {
        bg = GdkRGBA{0, 0, 0, 0};
    }
    webkit_web_view_set_background_color(view_, &bg);

    if (info_.windowless) {
        window_ = gtk_offscreen_window_new();
        GdkScreen* screen = gtk_widget_get_screen(window_);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
        gtk_widget_set_app_paintable(window_, TRUE);
        g_signal_connect(window_, "damage-event", G_CALLBACK(on_damage), this);
    } else if (GtkWidget* area = info_.parent_window != 0 ? embed_area_of(info_.parent_window) : nullptr) {
        window_ = gtk_event_box_new();
        gtk_event_box_set_visible_window(GTK_EVENT_BOX(window_), FALSE);
        // A view that has not left yet (closing) makes room for this one; its
        // engine still holds and destroys it.
        if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(area))) gtk_container_remove(GTK_CONTAINER(area), old);
        gtk_container_add(GTK_CONTAINER(area), window_);
        in_host_ = true;
    } else if (info_.parent_window != 0) {
        // A window of another process: the view goes in through a plug.
        window_ = gtk_plug_new(static_cast<Window>(info_.parent_window));
        int const s = std::max(1, gtk_widget_get_scale_factor(window_));
        int const w = std::max(1, (info_.width + s - 1) / s), h = std::max(1, (info_.height + s - 1) / s);
        gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
        gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    } else {
        // The caller's sizes are device pixels; GTK's units are its window
        // scale's.
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        int const s = std::max(1, gtk_widget_get_scale_factor(window_));
        gtk_window_set_default_size(GTK_WINDOW(window_), std::max(1, (info_.width + s - 1) / s),
                                    std::max(1, (info_.height + s - 1) / s));
        gtk_window_move(GTK_WINDOW(window_), info_.x / s, info_.y / s);
        gtk_window_set_title(GTK_WINDOW(window_), info_.title.c_str());
        gtk_window_set_decorated(GTK_WINDOW(window_), info_.decorated);
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
    }
    g_object_ref_sink(window_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
    g_signal_connect(view_, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), this);
    g_signal_connect(view_, "leave-fullscreen", G_CALLBACK(on_leave_fullscreen), this);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);

    if (info_.windowless) {
        apply_view_size();
    } else {
        apply_zoom();
    }
    gtk_widget_show_all(window_);
    if (in_host_) {
        gtk_widget_grab_focus(GTK_WIDGET(view_));
    } else if (!info_.windowless && info_.parent_window != 0) {
        if (GdkWindow* w = gtk_widget_get_window(window_))
            gdk_window_move_resize(w, info_.x, info_.y, std::max(1, info_.width), std::max(1, info_.height));
    }
    (void)url;
    return true;
}

void BrowserImpl::destroy_widgets() {
    if (paint_timer_) {
        g_source_remove(paint_timer_);
        paint_timer_ = 0;
    }
    if (view_) {
        g_signal_handlers_disconnect_by_data(view_, this);
        webkit_web_view_try_close(view_);
    }
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
        window_ = nullptr;
        // An embedded view lives in the owner's window, which the owner may
        // destroy as soon as we report the close: let the X server take our
        // requests on it first.
        if (info_.parent_window != 0) gdk_display_sync(gdk_display_get_default());
    }
    if (view_) {
        g_object_unref(view_);
        view_ = nullptr;
    }
    if (frame_) {
        cairo_surface_destroy(frame_);
        frame_ = nullptr;
    }
}

void BrowserImpl::close_browser(bool) {
    if (closing_) return;
    closing_ = true;
    auto self = shared_from_this();
    auto* holder = new std::shared_ptr<BrowserImpl>(self);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto b = *static_cast<std::shared_ptr<BrowserImpl>*>(p);
            b->client()->do_close(b);
            b->destroy_widgets();
            engine().browsers.erase(b->identifier());
            b->client()->on_before_close(b);
            return G_SOURCE_REMOVE;
        },
        holder, [](gpointer p) { delete static_cast<std::shared_ptr<BrowserImpl>*>(p); });
}

float BrowserImpl::device_scale() {
    if (!info_.windowless) return 1.0f;
    auto rh = client_->render_handler();
    ScreenInfo si;
    if (rh && rh->get_screen_info(shared_from_this(), si) && si.device_scale_factor > 0) return si.device_scale_factor;
    return 1.0f;
}

// WebKit zooms every view by the font resolution of the desktop (Xft/DPI
// over 96, what GDK reports), on top of the zoom level it is given. A
// windowless view is already sized and zoomed by its own scale, which is
// that same desktop scale: left alone the two multiply (text four times its
// size at 2.0). Its zoom takes WebKit's share back out.
double font_resolution_scale() {
    GdkScreen* screen = gdk_screen_get_default();
    const double dpi = screen ? gdk_screen_get_resolution(screen) : -1.0;
    return dpi > 0 ? dpi / 96.0 : 1.0;
}

void on_font_resolution(GObject*, GParamSpec*, gpointer) {
    auto browsers = engine().browsers;
    for (auto& [id, b] : browsers) b->font_resolution_changed();
}

void BrowserImpl::apply_zoom() {
    if (!view_) return;
    double factor = std::pow(1.2, zoom_level_);
    if (info_.windowless) factor *= scale_ / font_resolution_scale();
    webkit_web_view_set_zoom_level(view_, factor);
}

void BrowserImpl::apply_view_size() {
    if (!info_.windowless || !window_) return;
    Rect r{0, 0, info_.width, info_.height};
    if (auto rh = client_->render_handler()) rh->get_view_rect(shared_from_this(), r);
    scale_ = device_scale();
    px_width_ = std::max(1, static_cast<int>(std::ceil(r.width * scale_ - 0.0001f)));
    px_height_ = std::max(1, static_cast<int>(std::ceil(r.height * scale_ - 0.0001f)));
    gtk_widget_set_size_request(GTK_WIDGET(view_), px_width_, px_height_);
    gtk_window_resize(GTK_WINDOW(window_), px_width_, px_height_);
    apply_zoom();
    mark_dirty();
}

// The paint timer runs at the frame rate only while there is something to
// paint: an idle page costs the UI loop no wake-ups.
void BrowserImpl::mark_dirty() {
    dirty_ = true;
    if (paint_timer_ || !info_.windowless || info_.external_begin_frame || !window_ || closing_) return;
    const int fps = std::clamp(settings_.windowless_frame_rate, 1, 240);
    paint_timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, std::max(1, 1000 / fps), on_paint_tick, this, nullptr);
}

gboolean BrowserImpl::on_damage(GtkWidget*, GdkEventExpose*, gpointer self) {
    static_cast<BrowserImpl*>(self)->mark_dirty();
    return FALSE;
}

gboolean BrowserImpl::on_paint_tick(gpointer p) {
    auto* self = static_cast<BrowserImpl*>(p);
    if (!self->dirty_ || self->hidden_ || !self->window_ || self->closing_) {
        // Started again by the next damage, invalidation or showing.
        self->paint_timer_ = 0;
        return G_SOURCE_REMOVE;
    }
    cairo_surface_t* src = gtk_offscreen_window_get_surface(GTK_OFFSCREEN_WINDOW(self->window_));
    if (!src) return G_SOURCE_CONTINUE;
    self->dirty_ = false;
    self->deliver_paint(src);
    return G_SOURCE_CONTINUE;
}

// Copies the surface into a frame of the view's pixel size and hands it to
// the render handler.
void BrowserImpl::deliver_paint(cairo_surface_t* src) {
    auto rh = client_->render_handler();
    if (!rh) return;
    const int w = px_width_, h = px_height_;
    if (!frame_ || cairo_image_surface_get_width(frame_) != w || cairo_image_surface_get_height(frame_) != h) {
        if (frame_) cairo_surface_destroy(frame_);
        frame_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    }
    cairo_t* cr = cairo_create(frame_);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(frame_);
    const int stride = cairo_image_surface_get_stride(frame_);
    const unsigned char* data = cairo_image_surface_get_data(frame_);
    std::vector<Rect> dirty{Rect{0, 0, w, h}};
    auto keep = shared_from_this();  // the handler may close us
    if (stride == w * 4) {
        rh->on_paint(keep, PaintElementType::view, dirty, data, w, h);
    } else {
        std::vector<unsigned char> packed(static_cast<size_t>(w) * h * 4);
        const auto row = static_cast<size_t>(w) * 4;
        for (int y = 0; y < h; ++y)
            std::memcpy(&packed[static_cast<size_t>(y) * row], data + static_cast<ptrdiff_t>(y) * stride, row);
        rh->on_paint(keep, PaintElementType::view, dirty, packed.data(), w, h);
    }
}

// WebKit composites in its web process, asynchronously: the off-screen
// window's surface may still show the page before the last script ran. A
// snapshot is taken by the web process after the requests sent before it,
// so it shows the page as those left it.
void BrowserImpl::send_external_begin_frame() {
    if (!info_.windowless || !view_ || closing_) return;
    auto* weak = new std::weak_ptr<BrowserImpl>(weak_from_this());
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                                 nullptr, on_snapshot, weak);
}

void BrowserImpl::on_snapshot(GObject* view, GAsyncResult* result, gpointer p) {
    std::unique_ptr<std::weak_ptr<BrowserImpl>> weak(static_cast<std::weak_ptr<BrowserImpl>*>(p));
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    auto self = weak->lock();
    if (surface && self && self->view_ && !self->closing_) self->deliver_paint(surface);
    if (surface) cairo_surface_destroy(surface);
}

GdkEvent* BrowserImpl::new_pointer_event(GdkEventType type, const MouseEvent& e) {
    GdkWindow* win = view_ ? gtk_widget_get_window(GTK_WIDGET(view_)) : nullptr;
    if (!win) return nullptr;
    GdkEvent* ev = gdk_event_new(type);
    GdkDisplay* display = gdk_window_get_display(win);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    const double x = e.x * scale_, y = e.y * scale_;
    guint state = 0;
    if (e.modifiers & kEventFlagShiftDown) state |= GDK_SHIFT_MASK;
    if (e.modifiers & kEventFlagControlDown) state |= GDK_CONTROL_MASK;
    if (e.modifiers & kEventFlagLeftMouseButton) state |= GDK_BUTTON1_MASK;
    if (e.modifiers & kEventFlagMiddleMouseButton) state |= GDK_BUTTON2_MASK;
    if (e.modifiers & kEventFlagRightMouseButton) state |= GDK_BUTTON3_MASK;
    const guint32 time = static_cast<guint32>(g_get_monotonic_time() / 1000);
    // The pointer events share these fields under different union members.
    auto place = [&](auto& e) {
        e.window = GDK_WINDOW(g_object_ref(win));
        e.x = x, e.y = y, e.x_root = x, e.y_root = y;
        e.state = state;
        e.time = time;
    };
    switch (type) {
        case GDK_MOTION_NOTIFY:
            place(ev->motion);
            break;
        case GDK_BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
            place(ev->button);
            break;
        case GDK_SCROLL:
            place(ev->scroll);
            break;
        case GDK_LEAVE_NOTIFY:
            place(ev->crossing);
            ev->crossing.mode = GDK_CROSSING_NORMAL;
            ev->crossing.detail = GDK_NOTIFY_ANCESTOR;
            break;
        default:
            break;
    }
    ev->any.send_event = TRUE;
    gdk_event_set_device(ev, pointer);
    gdk_event_set_source_device(ev, pointer);
    return ev;
}

void BrowserImpl::dispatch_event(GdkEvent* ev) {
    if (!ev) return;
    // Through GTK's own dispatch, as events from the display would come.
    gtk_main_do_event(ev);
    gdk_event_free(ev);
}

void BrowserImpl::send_mouse_move_event(const MouseEvent& event, bool mouse_leave) {
    if (!view_) return;
    dispatch_event(new_pointer_event(mouse_leave ? GDK_LEAVE_NOTIFY : GDK_MOTION_NOTIFY, event));
}

void BrowserImpl::send_mouse_click_event(const MouseEvent& event, MouseButton button, bool mouse_up, int) {
    if (!view_) return;
    GdkEvent* ev = new_pointer_event(mouse_up ? GDK_BUTTON_RELEASE : GDK_BUTTON_PRESS, event);
    if (!ev) return;
    ev->button.button = button == MouseButton::left ? 1 : button == MouseButton::middle ? 2 : 3;
    dispatch_event(ev);
}

void BrowserImpl::send_mouse_wheel_event(const MouseEvent& event, int delta_x, int delta_y) {
    if (!view_) return;
    GdkEvent* ev = new_pointer_event(GDK_SCROLL, event);
    if (!ev) return;
    ev->scroll.direction = GDK_SCROLL_SMOOTH;
    // One wheel notch is 120; GTK's smooth deltas count notches, down positive.
    ev->scroll.delta_x = -delta_x / 120.0;
    ev->scroll.delta_y = -delta_y / 120.0;
    dispatch_event(ev);
}

void BrowserImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
    auto* self = static_cast<BrowserImpl*>(p);
    if (event == WEBKIT_LOAD_STARTED) self->load_failed_ = false;
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
        // The load is still provisional here: stopping it keeps the current
        // page and nothing of the refused one is shown or run. A load of ours
        // that replaced one still provisional starts with the view's address
        // cleared: it is the page we asked for.
        std::string uri = self->current_url();
        if (uri.empty()) uri = self->requested_url_;
        auto keep = self->shared_from_this();
        // A redirect belongs to the navigation that led to it. A load the
        // program asked for is not a page's doing: it counts as asked for.
        if (event == WEBKIT_LOAD_STARTED) {
            self->load_by_program_ = !self->requested_url_.empty() && uri == self->requested_url_;
            self->load_gesture_ = self->user_gesture(uri);
        }
        // A page's navigation counts as the user's only while the user's
        // action still allows a launch (see launch_allowed).
        const bool asked = self->load_by_program_ || self->launch_allowed(self->load_gesture_);
        if (self->client_->on_before_browse(keep, keep->main_frame(), uri, asked, event == WEBKIT_LOAD_REDIRECTED)) {
            if (asked && !self->load_by_program_) self->spend_launch();
            self->requested_url_.clear();  // a page's later try of it is its own
            self->load_failed_ = true;     // no load end for a refused navigation
            webkit_web_view_stop_loading(view);
        }
        return;
    }
    if (event == WEBKIT_LOAD_COMMITTED) {
        self->requested_url_.clear();
        // A new document: none of the old one's frames, nor its user's actions.
        self->foreign_document_.clear();
        self->gesture_frame_.reset();
        self->foreign_acted_ = false;
    }
    if (event != WEBKIT_LOAD_FINISHED || self->load_failed_) return;
    int status = 0;
    if (WebKitWebResource* res = webkit_web_view_get_main_resource(view))
        if (WebKitURIResponse* r = webkit_web_resource_get_response(res))
            status = static_cast<int>(webkit_uri_response_get_status_code(r));
    auto keep = self->shared_from_this();
    self->client_->on_load_end(keep, keep->main_frame(), status);
}

gboolean BrowserImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer p) {
    auto* self = static_cast<BrowserImpl*>(p);
    self->load_failed_ = true;
    auto keep = self->shared_from_this();
    // A navigation of the main frame that the page started after the user's
    // own (a frame setting top.location, say) cancels the user's before its
    // answer comes, which is where the user's is decided: a frame that does
    // so in a loop would swallow every click on a link out whose site takes
    // longer to answer than the loop's turn. The user's navigation, still
    // the newest the user started and with the action's credit unspent, is
    // decided now as its answer would have been. A load of the program's
    // own, or a later navigation the user started, cancels it for good.
    if (uri && error && error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED &&
        self->requested_url_.empty() && self->users_latest(uri) && self->launch_allowed(true) &&
        self->client_->on_before_browse(keep, keep->main_frame(), uri, true, false))
        self->spend_launch();
    self->client_->on_load_error(keep, keep->main_frame(), map_load_error(error), error ? error->message : "",
                                 uri ? uri : "");
    return TRUE;  // no engine error page: the clients show their own
}

class TlsCallback : public CertificateCallback {
public:
    TlsCallback(std::weak_ptr<BrowserImpl> b, GTlsCertificate* cert, std::string host, std::string uri)
        : browser_(std::move(b)),
          cert_(G_TLS_CERTIFICATE(g_object_ref(cert))),
          host_(std::move(host)),
          uri_(std::move(uri)) {}
    ~TlsCallback() override { g_object_unref(cert_); }
    void cont() override {
        auto b = browser_.lock();
        if (!b || !b->view()) return;
        webkit_web_context_allow_tls_certificate_for_host(engine().context, cert_, host_.c_str());
        b->load(uri_);
    }
    void cancel() override {}

private:
    std::weak_ptr<BrowserImpl> browser_;
    GTlsCertificate* cert_;
    std::string host_, uri_;
};

// True when the load waits for its site's check, which loads it.
bool BrowserImpl::wait_for_site_check(const std::string& url) {
    auto& e = engine();
    const auto site = anchored_site_of(url);
    if (!site || !e.context || e.sites_checked.count(site->key)) return false;
    auto& waiting = e.sites_waiting[site->key];
    waiting.push_back({weak_from_this(), loads_, url});
    if (waiting.size() > 1) return true;  // its check is under way
    struct Checked {
        AnchoredSite site;
        GTlsCertificate* cert;
    };
    e.site_checks.emplace_back([site = *site, ca_file = e.settings.ca_file] {
        auto* done = new Checked{site, anchored_certificate(site, ca_file)};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                auto& e = engine();
                auto* c = static_cast<Checked*>(p);
                if (c->cert && e.context)
                    webkit_web_context_allow_tls_certificate_for_host(e.context, c->cert, c->site.host.c_str());
                e.sites_checked.insert(c->site.key);
                auto waiting = std::move(e.sites_waiting[c->site.key]);
                e.sites_waiting.erase(c->site.key);
                for (auto& load : waiting)
                    if (auto b = load.browser.lock()) b->load_checked(load.number, load.url);
                return G_SOURCE_REMOVE;
            },
            done,
            [](gpointer p) {
                auto* c = static_cast<Checked*>(p);
                if (c->cert) g_object_unref(c->cert);
                delete c;
            });
    });
    return true;
}

gboolean BrowserImpl::on_tls_error(WebKitWebView*, gchar* uri, GTlsCertificate* cert, GTlsCertificateFlags,
                                   gpointer p) {
    auto* self = static_cast<BrowserImpl*>(p);
    const std::string url = uri ? uri : "";
    const std::string host = host_of(url);
    const auto& allowed = engine().settings.certificate_error_hosts;
    // Only the loopback peers the program knows ever get the question.
    if (std::find(allowed.begin(), allowed.end(), host) == allowed.end()) return FALSE;
    auto keep = self->shared_from_this();
    auto cb = std::make_shared<TlsCallback>(keep, cert, host, url);
    if (self->client_->on_certificate_error(keep, kErrCertInvalid, url, cb)) return TRUE;
    return FALSE;
}

gboolean BrowserImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer p) {
    auto* self = static_cast<BrowserImpl*>(p);
    auto keep = self->shared_from_this();
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const gchar* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
        if (self->launch_allowed(webkit_navigation_action_is_user_gesture(action) != FALSE)) {
            self->spend_launch();
            self->client_->on_before_popup(keep, keep->main_frame(), uri ? uri : "");
        }
        webkit_policy_decision_ignore(decision);  // never a popup window
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const gchar* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
        if (uri) {
            // A page that navigates in a loop must not grow this.
            constexpr size_t kKept = 32;
            if (self->gestures_.size() >= kKept) self->gestures_.pop_front();
            const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
            self->gestures_.emplace_back(uri, gesture);
            // A blank document replaces the main frame's before its load is
            // heard of (on_load_changed stops it too late), and this decision
            // does not tell which frame it is for: once a foreign frame could
            // ask, no frame is blanked unless the program or the user's own
            // action asks for it.
            const bool by_program = !self->requested_url_.empty() && self->requested_url_ == uri;
            if (inherits_origin(uri) && !by_program && self->foreign_acted_ && !self->launch_allowed(gesture)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }
    // Main-frame navigations are put to the client when the main frame
    // starts loading (on_load_changed): the view's navigation decisions do
    // not tell the main frame from its sub-frames. A navigation that a frame
    // of the page starts (a sub-frame setting top.location, say) reaches
    // that point while the view still shows the old address, so the
    // response of every main-frame document is put to the client again,
    // with its final address, before anything of it is shown or run.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Every document a frame of the page loads passes here first (blank
        // and srcdoc documents, which load nothing, take their creator's
        // origin), wherever its frame sits and whether it runs scripts or
        // not: the page is known by these.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
            WebKitURIRequest* req = webkit_response_policy_decision_get_request(response);
            const gchar* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
            const std::string url = uri ? uri : "";
            if (self->foreign_document_.empty() && !inherits_origin(url) && !trusts_document(url)) {
                self->foreign_document_ = url.empty() ? "about:unknown" : url;
                // The web process hears of it before the document loads (the
                // answer to this decision comes after), and marks no more
                // requests of the page's.
                webkit_web_view_send_message_to_page(self->view_, webkit_user_message_new("yonu_foreign", nullptr),
                                                     nullptr, nullptr, nullptr);
            }
            return FALSE;
        }
        WebKitURIRequest* req = webkit_response_policy_decision_get_request(response);
        const gchar* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
        const std::string url = uri ? uri : "";
        // The load's start saw another address; only this one's own
        // navigation tells whether the user asked for it (and so whether a
        // foreign frame may have asked in the user's place).
        const bool asked = self->launch_allowed(self->user_gesture(url));
        if (self->move_refused(asked) || self->client_->on_before_browse(keep, keep->main_frame(), url, asked, false)) {
            if (asked) self->spend_launch();
            self->load_failed_ = true;  // no load end for a refused navigation
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// A script's window.open comes here rather than to the new-window decision:
// it opens no window of ours, and the user's browser under the same rule as
// a link to a new window.
GtkWidget* BrowserImpl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
    auto* self = static_cast<BrowserImpl*>(p);
    WebKitURIRequest* req = action ? webkit_navigation_action_get_request(action) : nullptr;
    const gchar* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (uri && *uri && self->launch_allowed(action && webkit_navigation_action_is_user_gesture(action))) {
        self->spend_launch();
        auto keep = self->shared_from_this();
        self->client_->on_before_popup(keep, keep->main_frame(), uri);
    }
    return nullptr;
}

gboolean BrowserImpl::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer p) {
    auto* self = static_cast<BrowserImpl*>(p);
    auto keep = self->shared_from_this();
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        const bool audio = webkit_user_media_permission_is_for_audio_device(media);
        const bool video = webkit_user_media_permission_is_for_video_device(media);
        if (self->client_->on_media_access_request(keep, keep->main_frame(), audio, video))
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        return TRUE;
    }
    // Anything else (notifications, geolocation, ...): refused.
    webkit_permission_request_deny(request);
    return TRUE;
}

void BrowserImpl::on_title(GObject*, GParamSpec*, gpointer p) {
    auto* self = static_cast<BrowserImpl*>(p);
    const gchar* t = self->view_ ? webkit_web_view_get_title(self->view_) : nullptr;
    self->client_->on_title_change(self->shared_from_this(), t ? t : "");
}

gboolean BrowserImpl::on_enter_fullscreen(WebKitWebView*, gpointer p) {
    auto* self = static_cast<BrowserImpl*>(p);
    self->client_->on_fullscreen_mode_change(self->shared_from_this(), true);
    return TRUE;
}

gboolean BrowserImpl::on_leave_fullscreen(WebKitWebView*, gpointer p) {
    auto* self = static_cast<BrowserImpl*>(p);
    self->client_->on_fullscreen_mode_change(self->shared_from_this(), false);
    return TRUE;
}

gboolean BrowserImpl::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer p) {
    auto* self = static_cast<BrowserImpl*>(p);
    const gchar* name = webkit_user_message_get_name(message);
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!name || !params) return FALSE;
    auto keep = self->shared_from_this();
    if (std::strcmp(name, "yonu_pm") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(sbsas)"))) {
        const gchar *url = nullptr, *msg_name = nullptr;
        gboolean is_main = FALSE;
        GVariant* args = nullptr;
        g_variant_get(params, "(&sb&s@as)", &url, &is_main, &msg_name, &args);
        ProcessMessage pm{msg_name, strings_from(args)};
        g_variant_unref(args);
        auto frame = std::make_shared<FrameImpl>(keep, is_main, url);
        self->client_->on_process_message_received(keep, frame, ProcessId::renderer, pm);
        return TRUE;
    }
    if (std::strcmp(name, "yonu_gesture") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(bbt)"))) {
        gboolean action = FALSE, trusted = FALSE;
        guint64 frame = 0;
        g_variant_get(params, "(bbt)", &action, &trusted, &frame);
        if (action && trusted) {
            self->gesture_frame_ = frame;
            self->gesture_at_ = g_get_monotonic_time();
        } else if (action || self->gesture_frame_ == frame) {
            // The user acts in another document, or leaves the one acted in.
            self->gesture_frame_.reset();
        }
        if (action && !trusted) self->foreign_acted_ = true;
        return TRUE;
    }
    if (std::strcmp(name, "yonu_console") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(issu)"))) {
        gint32 level = 0;
        const gchar *text = nullptr, *source = nullptr;
        guint32 line = 0;
        g_variant_get(params, "(i&s&su)", &level, &text, &source, &line);
        self->client_->on_console_message(keep, map_console_level(level), text, source, static_cast<int>(line));
        return TRUE;
    }
    return FALSE;
}

void BrowserImpl::set_window_limits(const WindowLimits& limits) {
    if (!own_top_level()) return;
    // GTK keeps these hints through its own size requests, which a hint set
    // on the X window behind its back would not survive.
    // The limits are device pixels, the hints GTK's units: a minimum rounded
    // up, a maximum down.
    int const s = std::max(1, gtk_widget_get_scale_factor(window_));
    GdkGeometry geom{};
    int mask = 0;
    if (limits.min_width > 0 || limits.min_height > 0) {
        geom.min_width = std::max(1, (limits.min_width + s - 1) / s);
        geom.min_height = std::max(1, (limits.min_height + s - 1) / s);
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (limits.max_width > 0 || limits.max_height > 0) {
        geom.max_width = limits.max_width > 0 ? std::max(1, limits.max_width / s) : G_MAXSHORT;
        geom.max_height = limits.max_height > 0 ? std::max(1, limits.max_height / s) : G_MAXSHORT;
        mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geom, GdkWindowHints(mask));
    if (GdkWindow* w = gtk_widget_get_window(window_)) {
        int functions = GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE;
        if (limits.movable) functions |= GDK_FUNC_MOVE;
        if (limits.resizable) functions |= GDK_FUNC_RESIZE | GDK_FUNC_MAXIMIZE;
        gdk_window_set_functions(w, GdkWMFunction(functions));
    }
}

void BrowserImpl::set_frame_hit_test(const std::function<FramePart(int x, int y)>& hit_test) {
    frame_hit_test_ = hit_test;
    if (frame_press_connected_ || !own_top_level() || !view_) return;
    // Before the view's own handler, so that a press on the frame never
    // reaches the page.
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_frame_press), this);
    frame_press_connected_ = true;
}

gboolean BrowserImpl::on_frame_press(GtkWidget*, GdkEventButton* ev, gpointer p) {
    auto* self = static_cast<BrowserImpl*>(p);
    if (!self->frame_hit_test_ || ev->type != GDK_BUTTON_PRESS || ev->button != 1 || !self->window_) return FALSE;
    GdkWindow* top = gtk_widget_get_window(self->window_);
    if (!top) return FALSE;
    int ox = 0, oy = 0;
    gdk_window_get_origin(top, &ox, &oy);
    const int x = static_cast<int>(ev->x_root) - ox;
    const int y = static_cast<int>(ev->y_root) - oy;
    const FramePart part = self->frame_hit_test_(x, y);
    const auto rx = static_cast<gint>(ev->x_root);
    const auto ry = static_cast<gint>(ev->y_root);
    GtkWindow* window = GTK_WINDOW(self->window_);
    switch (part) {
        case FramePart::Client:
            return FALSE;
        case FramePart::Caption:
            gtk_window_begin_move_drag(window, 1, rx, ry, ev->time);
            return TRUE;
        default:
            break;
    }
    GdkWindowEdge edge = GDK_WINDOW_EDGE_EAST;
    switch (part) {
        case FramePart::Left:
            edge = GDK_WINDOW_EDGE_WEST;
            break;
        case FramePart::Right:
            edge = GDK_WINDOW_EDGE_EAST;
            break;
        case FramePart::Top:
            edge = GDK_WINDOW_EDGE_NORTH;
            break;
        case FramePart::Bottom:
            edge = GDK_WINDOW_EDGE_SOUTH;
            break;
        case FramePart::TopLeft:
            edge = GDK_WINDOW_EDGE_NORTH_WEST;
            break;
        case FramePart::TopRight:
            edge = GDK_WINDOW_EDGE_NORTH_EAST;
            break;
        case FramePart::BottomLeft:
            edge = GDK_WINDOW_EDGE_SOUTH_WEST;
            break;
        default:
            edge = GDK_WINDOW_EDGE_SOUTH_EAST;
            break;
    }
    gtk_window_begin_resize_drag(window, edge, 1, rx, ry, ev->time);
    return TRUE;
}

gboolean BrowserImpl::on_delete_event(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<BrowserImpl*>(p);
    if (self->closing_) return TRUE;
    if (self->client_ && self->client_->on_close_request(self->shared_from_this())) return TRUE;
    self->close_browser(false);
    return TRUE;
}

// ------------------------------------------------------------ custom scheme

class Registrar : public SchemeRegistrar {
public:
    bool add_custom_scheme(const std::string& scheme, int options) override {
        engine().schemes[lower(scheme)] = options;
        return true;
    }
};

struct SchemeJob {
    WebKitURISchemeRequest* request = nullptr;
    // Released here, on the UI thread, never by the loading thread.
    std::shared_ptr<Browser> browser;
    Response response;
    int64_t length = -1;
    int read_fd = -1;
    bool failed = false;
};

// One request of our schemes, from the UI thread to the worker that serves it.
struct SchemeTask {
    SchemeJob* job = nullptr;
    std::shared_ptr<SchemeHandlerFactory> factory;
    std::shared_ptr<Browser> browser;
    std::shared_ptr<Frame> frame;
    std::string scheme;
    Request req;
};

// At most this many requests of our schemes are served at once, each by a
// worker of its own (a video the page holds but does not read keeps its
// worker); the next ones wait for a worker, in order, up to a number, and
// past that are refused at once. A request counts until WebKit has its
// answer, not until its worker is free: a worker is free for the next one
// as soon as it has handed the answer to the UI loop, which a page that
// floods the loop reaches later. Descriptors and threads stay bounded
// however many loads a page starts.
constexpr size_t kMaxSchemeWorkers = 32;
constexpr size_t kMaxSchemeWaiting = 512;

void finish_scheme_job(SchemeJob* job) {
    {
        auto& e = engine();
        std::lock_guard lock(e.workers_mutex);
        --e.scheme_jobs;
    }
    if (job->failed) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no handler");
        webkit_uri_scheme_request_finish_error(job->request, err);
        g_error_free(err);
        if (job->read_fd >= 0) close(job->read_fd);
    } else {
        GInputStream* stream = g_unix_input_stream_new(job->read_fd, TRUE);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, job->length);
        webkit_uri_scheme_response_set_status(
            resp, static_cast<guint>(job->response.status),
            job->response.status_text.empty() ? nullptr : job->response.status_text.c_str());
        if (!job->response.mime_type.empty())
            webkit_uri_scheme_response_set_content_type(resp, job->response.mime_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [n, v] : job->response.headers) soup_message_headers_append(headers, n.c_str(), v.c_str());
        if (job->length >= 0)
            soup_message_headers_replace(headers, "Content-Length", std::to_string(job->length).c_str());
        webkit_uri_scheme_response_set_http_headers(resp, headers);
        webkit_uri_scheme_request_finish_with_response(job->request, resp);
        g_object_unref(resp);
        g_object_unref(stream);
    }
    g_object_unref(job->request);
    delete job;
}

void send_all(int fd, const char* data, size_t n, bool& ok) {
    while (n > 0 && ok) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            ok = false;
            return;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
}

// Hands the job to the UI loop (never finished here, even when the loop's
// context happens to be free): WebKit is not thread-safe. At the priority
// the requests come in at: below it, a page that keeps the loop busy would
// have its answers wait for as long as it does.
void post_finish(SchemeJob* job) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
            finish_scheme_job(static_cast<SchemeJob*>(p));
            return G_SOURCE_REMOVE;
        },
        job, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

// Serves one request: opens its handler, hands the response head to the UI
// thread and streams the body through a socket pair that WebKit reads; a
// stopped reader ends it.
void serve_scheme_task(SchemeTask task, SchemeWorker* self) {
    SchemeJob* job = task.job;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        job->failed = true;
        job->browser = std::move(task.browser);
        post_finish(job);
        return;
    }
    job->read_fd = fds[0];
    const int wfd = fds[1];
    {
        std::lock_guard lock(engine().workers_mutex);
        self->write_fd = wfd;
    }
    auto handler = task.factory->create(task.browser, task.frame, task.scheme, task.req);
    job->browser = std::move(task.browser);
    bool handle = true;
    if (!handler || !handler->open(task.req, handle)) {
        job->failed = true;
    } else {
        std::string redirect;
        handler->get_response_headers(job->response, job->length, redirect);
    }
    const bool failed = job->failed;
    post_finish(job);
    if (handler && !failed) {
        std::vector<char> buf(65536);
        bool ok = true;
        while (ok) {
            int got = 0;
            if (!handler->read(buf.data(), static_cast<int>(buf.size()), got) || got <= 0) break;
            send_all(wfd, buf.data(), static_cast<size_t>(got), ok);
        }
        if (!ok) handler->cancel();
    }
    ::shutdown(wfd, SHUT_RDWR);
    // shutdown() may still name this descriptor: close it under the lock,
    // so the number is never reused behind its back.
    std::lock_guard lock(engine().workers_mutex);
    close(wfd);
    self->write_fd = -1;
}

// A worker serves its first request, then the waiting ones, until none is
// left or the engine shuts down.
void scheme_worker(SchemeTask first, SchemeWorker* self) {
    std::optional<SchemeTask> next(std::move(first));
    while (next) {
        serve_scheme_task(std::move(*next), self);
        next.reset();
        auto& e = engine();
        std::lock_guard lock(e.workers_mutex);
        if (!e.scheme_closing && !e.scheme_waiting.empty()) {
            next.emplace(std::move(e.scheme_waiting.front()));
            e.scheme_waiting.pop_front();
        } else {
            self->done.store(true);
        }
    }
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    auto& e = engine();
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    const bool tagged = take_scheme_tag(uri, e.scheme_tag);
    const std::string scheme = lower(webkit_uri_scheme_request_get_scheme(request));
    std::shared_ptr<SchemeHandlerFactory> factory;
    {
        std::lock_guard lock(e.factories_mutex);
        auto it = e.factories.find(scheme + "://" + host_of(uri));
        if (it == e.factories.end()) it = e.factories.find(scheme + "://");
        if (it != e.factories.end()) factory = it->second;
    }
    if (!factory) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler for this URL");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    Request req;
    req.url = uri;
    if (const gchar* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, h);
        const char *n = nullptr, *v = nullptr;
        while (soup_message_headers_iter_next(&it, &n, &v)) req.headers.emplace_back(n, v);
    }
    std::shared_ptr<BrowserImpl> found;
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
        for (auto& [id, b] : e.browsers)
            if (b->view() == view) found = b;
    }
    std::shared_ptr<Browser> browser = found;
    // WebKit does not say which frame asked. The request goes to the
    // handlers as the main frame's only when every document of the page is
    // the program's own: those whose frames ever ran, as the web process
    // knows them (it marks the request), and every document a frame of the
    // page loaded, as this side knows them by address. Otherwise it is an
    // unknown frame's, with no address to trust.
    std::shared_ptr<Frame> frame;
    if (found) {
        const bool trusted = tagged && found->documents_trusted();
        frame = std::make_shared<RequestFrame>(trusted ? found->current_url() : std::string(), trusted);
    }

    auto* job = new SchemeJob;
    job->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    SchemeTask task{job, std::move(factory), std::move(browser), std::move(frame), scheme, std::move(req)};

    bool refused = false;
    {
        std::lock_guard lock(e.workers_mutex);
        for (auto it = e.workers.begin(); it != e.workers.end();) {
            if (it->done.load()) {
                it->thread.join();
                it = e.workers.erase(it);
            } else {
                ++it;
            }
        }
        const bool room = e.scheme_jobs < kMaxSchemeWorkers + kMaxSchemeWaiting;
        ++e.scheme_jobs;  // until finish_scheme_job, a refused one's too
        if (room && e.workers.size() < kMaxSchemeWorkers) {
            e.workers.emplace_back();
            SchemeWorker& worker = e.workers.back();
            worker.thread = std::thread(scheme_worker, std::move(task), &worker);
        } else if (room && e.scheme_waiting.size() < kMaxSchemeWaiting) {
            e.scheme_waiting.push_back(std::move(task));
        } else {
            // Released here, on the UI thread, as the job's browser would be.
            task.browser.reset();
            refused = true;
        }
    }
    if (refused) {
        job->failed = true;
        finish_scheme_job(job);
    }
}

// ------------------------------------------------------------ media player

// Released on the UI thread, never by the media thread.
void release_on_ui_thread(std::shared_ptr<Browser> browser) {
    if (!browser) return;
    auto* held = new std::shared_ptr<Browser>(std::move(browser));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, held,
        [](gpointer p) { delete static_cast<std::shared_ptr<Browser>*>(p); });
}

// The view whose page has this id, and its address, read on the UI thread
// for the media thread; nothing when the UI thread does not answer in time
// (it may be shutting down) or no view has that page. `trusted`: every
// document of the page is the program's own, by what this side knows.
std::shared_ptr<BrowserImpl> page_browser(guint64 page_id, std::string& url, bool& trusted) {
    std::shared_ptr<BrowserImpl> found;
    std::string found_url;
    bool found_trusted = false;
    const bool answered = run_on_main_context(
        [&] {
            for (auto& [id, b] : engine().browsers) {
                if (b->view() && !b->closing() && webkit_web_view_get_page_id(b->view()) == page_id) {
                    found = b;
                    found_url = b->current_url();
                    found_trusted = b->documents_trusted() && trusts_document(found_url);
                }
            }
        },
        std::chrono::seconds(2));
    if (!answered) return nullptr;
    url = std::move(found_url);
    trusted = found_trusted;
    return found;
}

// One request of the media player: judged as the scheme's requests are (the
// mark, the page's address, the same handler), answered with the file
// itself when the answer is a whole file.
void serve_media(int sock) {
    auto& e = engine();
    media::Request request;
    if (!media::peer_is_same_user(sock) || !media::receive_request(sock, request, 2000)) return;
    media::Answer answer;
    const auto refuse = [&](const std::string& why) {
        answer.error = why;
        media::send_answer(sock, answer);
    };
    std::string uri = request.uri;
    const bool tagged = take_scheme_tag(uri, e.scheme_tag);
    const auto colon = uri.find(':');
    if (colon == std::string::npos) return refuse("not an address");
    const std::string scheme = lower(uri.substr(0, colon));
    std::shared_ptr<SchemeHandlerFactory> factory;
    {
        std::lock_guard lock(e.factories_mutex);
        auto it = e.factories.find(scheme + "://" + host_of(uri));
        if (it == e.factories.end()) it = e.factories.find(scheme + "://");
        if (it != e.factories.end()) factory = it->second;
    }
    if (!factory) return refuse("no handler for this URL");
    std::string page_url;
    bool trusted = false;
    std::shared_ptr<Browser> browser = page_browser(request.page_id, page_url, trusted);
    if (!browser) return refuse("no such page");
    // The player may play for any page of its process: each of them must
    // be one the program trusts, as the first.
    for (const auto id : request.more_pages) {
        std::string other_url;
        bool other_trusted = false;
        auto other = page_browser(id, other_url, other_trusted);
        release_on_ui_thread(std::move(other));
        if (!other_trusted) trusted = false;
    }
    trusted = trusted && tagged;
    auto frame = std::make_shared<RequestFrame>(trusted ? page_url : std::string(), trusted);
    Request req;
    req.url = uri;
    auto handler = factory->create(browser, frame, scheme, req);
    release_on_ui_thread(std::move(browser));
    bool handle = true;
    if (!handler || !handler->open(req, handle)) return refuse("not found");
    Response response;
    int64_t length = -1;
    std::string redirect;
    handler->get_response_headers(response, length, redirect);
    answer.fd = response.status == 200 ? handler->file_descriptor() : -1;
    handler->cancel();
    if (answer.fd < 0) return refuse(response.status == 200 ? "not a file" : std::to_string(response.status));
    struct stat st {};
    answer.ok = ::fstat(answer.fd, &st) == 0;
    answer.size = st.st_size;
    media::send_answer(sock, answer);
    ::close(answer.fd);
}

void media_loop(int listen_fd, int wake_fd) {
    struct Done {
        ~Done() { engine().media_done.store(true); }
    } done;
    for (;;) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        // A few per pass, so a flood cannot keep the loop from its wake-up.
        for (int i = 0; i < 8; ++i) {
            const int sock = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (sock < 0) break;
            serve_media(sock);
            ::close(sock);
        }
    }
}

// The folder and socket of this run, one address for the whole run (web
// processes outlive an engine restart); nothing when no private folder can
// be made (the player then takes no media of our schemes).
void start_media_server() {
    auto& e = engine();
    if (e.media_listen >= 0) return;
    if (e.media_dir.empty()) {
        std::string base;
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') base = runtime;
        if (base.empty()) base = std::filesystem::temp_directory_path().string();
        std::string dir = base + "/yonu-media-" + std::to_string(::getpid()) + "-XXXXXX";
        if (!::mkdtemp(dir.data())) return;  // made 0700
        static std::string s_dir;
        s_dir = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(s_dir, ec);
        });
        e.media_dir = dir;
        e.media_socket = dir + "/player.sock";
    }
    const int sock = media::listen_at(e.media_socket);
    if (sock < 0) return;
    if (::pipe2(e.media_wake, O_CLOEXEC) != 0) {
        ::close(sock);
        return;
    }
    e.media_listen = sock;
    e.media_done.store(false);
    e.media_thread = std::thread(media_loop, sock, e.media_wake[0]);
}

void stop_media_server() {
    auto& e = engine();
    if (e.media_listen < 0) return;
    const char byte = 0;
    (void)!::write(e.media_wake[1], &byte, 1);
    // The thread may be waiting on this thread for a page: answer it.
    while (!e.media_done.load()) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    e.media_thread.join();
    ::close(e.media_listen);
    ::close(e.media_wake[0]);
    ::close(e.media_wake[1]);
    e.media_listen = e.media_wake[0] = e.media_wake[1] = -1;
    ::unlink(e.media_socket.c_str());
}

// The engine's disk caches keep the addresses that pages loaded, the
// loopback server's access token among them (the speculative-load records
// keep them whatever the answers' cache headers say). They go to a folder
// of this run in the user's runtime folder (in memory, the user's alone),
// removed at exit; the data folder keeps only what must survive a restart.
// Without a runtime folder there is no disk cache.
std::string private_cache_dir() {
    // A relative value is to be ignored, as the base-directory rules say.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return {};
    namespace fs = std::filesystem;
    std::error_code ec;
    // Folders of runs that ended without removing theirs.
    for (const auto& entry : fs::directory_iterator(runtime, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("yonu-web-cache-", 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + 15, nullptr, 10);
        if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
        fs::remove_all(entry.path(), ec);
    }
    std::string dir = std::string(runtime) + "/yonu-web-cache-" + std::to_string(::getpid());
    fs::remove_all(dir, ec);  // an earlier run's under the same number
    if (::mkdir(dir.c_str(), 0700) != 0) return {};
    static std::string s_dir;
    s_dir = dir;
    std::atexit([] {
        std::error_code e;
        std::filesystem::remove_all(s_dir, e);
    });
    return dir;
}

void on_initialize_extensions(WebKitWebContext* context, gpointer) {
    auto& e = engine();
    std::string dir = e.settings.extension_dir;
    if (dir.empty()) dir = platform::executable_dir() + "/web-extensions";
    webkit_web_context_set_web_extensions_directory(context, dir.c_str());
    std::vector<std::string> schemes;
    for (const auto& [name, options] : e.schemes) schemes.push_back(name);
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new("(ss@ass)", e.settings.render_init_data.c_str(), e.scheme_tag.c_str(),
                               strings_variant(schemes), e.media_socket.c_str()));
}

// Our views paint on the CPU (hardware acceleration never), so the engine's
// DMA-BUF renderer never carries a frame of ours; left on, making the web
// context first opens an EGL display (loading the GL driver, about 0.15 s
// on a software renderer) before the first web process can start. The
// engine reads the switch from the environment, which may change only before
// the program's threads start, so it is set for the whole run and kept out
// of the programs we start (the user's browser among them). Later engines
// dereference the missing renderer when a page enters compositing mode, so
// it is used only on the versions we test (up to 2.50), and never over the
// user's own value.
void skip_unused_renderer() {
    static constexpr const char* kName = "WEBKIT_DISABLE_DMABUF_RENDERER";
    if (webkit_get_major_version() != 2 || webkit_get_minor_version() > 50) return;
    if (std::getenv(kName)) return;
    if (setenv(kName, "1", 0) == 0) platform::keep_out_of_children(kName);
}

// The engine's player refuses media of any scheme but the web's before it
// looks for a source; our extension gives it one for the program's schemes
// (media_source_gst.cpp). Like the switch above, set before any thread
// starts and kept out of the programs we start, unless the user set it.
void allow_player_schemes(const std::shared_ptr<App>& app) {
    static constexpr const char* kName = "WEBKIT_GST_ALLOWED_URI_PROTOCOLS";
    Registrar registrar;
    if (app) app->on_register_custom_schemes(registrar);
    const char* before = std::getenv(kName);
    std::string value = before ? before : "";
    bool added = false;
    for (const auto& [name, options] : engine().schemes) {
        if (("," + value + ",").find("," + name + ",") != std::string::npos) continue;
        if (!value.empty()) value += ',';
        value += name;
        added = true;
    }
    if (!added) return;
    if (setenv(kName, value.c_str(), 1) == 0 && !before) platform::keep_out_of_children(kName);
}

// The game, its capture and the input the program sends are X11: in a
// Wayland session the program's windows go through XWayland too, on the
// game's display and in its coordinates. Chosen before GTK opens a display;
// the engine's web processes inherit it, the programs we start do not (the
// user's browser keeps its own choice).
void use_x11_display() {
    static constexpr const char* kName = "GDK_BACKEND";
    gdk_set_allowed_backends("x11");
    const char* before = std::getenv(kName);
    if (before && std::string_view(before) == "x11") return;
    if (setenv(kName, "x11", 1) == 0 && !before) platform::keep_out_of_children(kName);
}

// Why GTK found no display, in the words of the start-up error.
std::string no_display_cause() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!x || !*x) {
        if (wayland && *wayland)
            return "Causa: nenhuma tela X11 (DISPLAY vazio); a sessao Wayland nao tem o XWayland ligado.";
        return "Causa: nenhuma tela (DISPLAY vazio).";
    }
    return std::string("Causa: a tela X11 \"") + x + "\" nao abriu (DISPLAY=" + x + ").";
}

// The switches as the application gives them to the engine.
CommandLine processed_switches(const std::shared_ptr<App>& app, const CommandLine& command_line) {
    CommandLine cl = command_line;
    if (app) app->on_before_command_line_processing("", cl);
    return cl;
}

}  // namespace

void prepare_process(const std::shared_ptr<App>& app, const CommandLine& command_line) {
    auto& e = engine();
    if (e.prepared) return;
    e.prepared = true;
    // The user's whole locale, but numbers we write for FFmpeg, peers and
    // files keep "." as their decimal point. GTK would set the locale again
    // when it starts, after our threads did.
    gtk_disable_setlocale();
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    const CommandLine cl = processed_switches(app, command_line);
    if (cl.has_switch("remote-debugging-port")) {
        std::string addr = cl.switch_value("remote-debugging-address");
        if (addr.empty()) addr = "127.0.0.1";
        setenv("WEBKIT_INSPECTOR_SERVER", (addr + ":" + cl.switch_value("remote-debugging-port")).c_str(), 1);
    }
    skip_unused_renderer();
    allow_player_schemes(app);
    // GTK's start sets and removes variables of its own (the start-up id,
    // the accessibility bridge): it runs here too. Without a display it
    // fails, and initialize() says so.
    use_x11_display();
    e.gtk_started = gtk_init_check(nullptr, nullptr);
}

std::string initialize_failure() { return engine().failure; }

bool initialize(const Settings& settings, std::shared_ptr<App> app, const CommandLine& command_line) {
    auto& e = engine();
    if (e.initialized) return true;
    prepare_process(app, command_line);
    e.failure.clear();
    if (!e.gtk_started && !(e.gtk_started = gtk_init_check(nullptr, nullptr))) {
        e.failure = no_display_cause();
        return false;
    }
    e.settings = settings;
    e.app = std::move(app);
    if (e.scheme_tag.empty()) e.scheme_tag = random_tag();
    // A new font resolution changes WebKit's own zoom of every view: the
    // windowless ones take their share back out again (see apply_zoom).
    static bool const follows_font_resolution = [] {
        GtkSettings* gtk_settings = gtk_settings_get_default();
        if (!gtk_settings) return false;
        g_signal_connect(gtk_settings, "notify::gtk-xft-dpi", G_CALLBACK(on_font_resolution), nullptr);
        return true;
    }();
    (void)follows_font_resolution;

    const CommandLine cl = processed_switches(e.app, command_line);
    const bool devtools = cl.has_switch("remote-debugging-port");
    Registrar registrar;
    if (e.app) e.app->on_register_custom_schemes(registrar);

    // One web context per process, kept across shutdown/initialize: WebKit
    // keeps per-context state in its web processes.
    if (!e.context) {
        WebKitWebsiteDataManager* manager = nullptr;
        bool disk_cache = true;
        if (!settings.cache_path.empty()) {
            // Earlier runs kept their disk cache in the data folder.
            std::error_code ec;
            std::filesystem::remove_all(settings.cache_path + "/WebKitCache", ec);
            std::string cache_dir = private_cache_dir();
            disk_cache = !cache_dir.empty();
            // Without a runtime folder, what the engine still keeps there goes
            // to the user's cache folder, not the data folder.
            if (cache_dir.empty()) {
                const std::string user_cache = platform::yonu_cache_dir();
                cache_dir = user_cache.empty() ? settings.cache_path + "/volatile" : user_cache + "/web";
            }
            manager = webkit_website_data_manager_new("base-cache-directory", cache_dir.c_str(), "base-data-directory",
                                                      settings.cache_path.c_str(), nullptr);
        } else {
            manager = webkit_website_data_manager_new_ephemeral();
        }
        webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_FAIL);
        e.context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        g_signal_connect(e.context, "initialize-web-extensions", G_CALLBACK(on_initialize_extensions), nullptr);
        // The browser model keeps up to hundreds of MiB of decoded resources
        // on a machine with much memory, and each navigation adds to them;
        // the document-browser model bounds them and keeps the disk cache.
        webkit_web_context_set_cache_model(
            e.context, disk_cache ? WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER : WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    }

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(e.context);
    for (const auto& [scheme, options] : e.schemes) {
        if (e.registered_schemes.count(scheme)) continue;
        e.registered_schemes[scheme] = true;
        webkit_web_context_register_uri_scheme(e.context, scheme.c_str(), on_scheme_request, nullptr, nullptr);
        if (options & kSchemeSecure) webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        if (options & kSchemeCorsEnabled)
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        if (options & kSchemeLocal) webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
        if (options & kSchemeDisplayIsolated)
            webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
    }

    e.view_settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(e.view_settings, devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(e.view_settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(e.view_settings, FALSE);
    webkit_settings_set_enable_fullscreen(e.view_settings, TRUE);
    // A page left behind stays alive in the back/forward cache; our views
    // never go back, and each match's navigations would keep one more.
    webkit_settings_set_enable_page_cache(e.view_settings, FALSE);
    // Our pages are flat documents: painting them on the CPU costs less than
    // a GL context in the web process, its buffers and, on a machine without a
    // GPU driver, a software rasteriser (about 100 MiB beside the game).
    webkit_settings_set_hardware_acceleration_policy(e.view_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_media_playback_requires_user_gesture(e.view_settings, FALSE);
    // getUserMedia exists only when the application asks for media streams;
    // each request still goes to the client (on_media_access_request).
    webkit_settings_set_enable_media_stream(e.view_settings, cl.has_switch("enable-media-stream"));
    if (auto slash = settings.user_agent_product.find('/'); slash != std::string::npos) {
        const std::string product = settings.user_agent_product.substr(0, slash);
        const std::string version = settings.user_agent_product.substr(slash + 1);
        webkit_settings_set_user_agent_with_application_details(e.view_settings, product.c_str(), version.c_str());
    }
    if (!settings.locale.empty()) {
        const char* languages[] = {settings.locale.c_str(), nullptr};
        webkit_web_context_set_preferred_languages(e.context, languages);
    }

    start_media_server();
    if (settings.start_web_process_early && !e.early_view) {
        // Loading the blank page launches the process (and the network
        // process) now; a blank page does not tie the process to a site.
        e.early_view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", e.context, "settings", e.view_settings, nullptr));
        g_object_ref_sink(e.early_view);
        webkit_web_view_load_uri(e.early_view, "about:blank");
    }

    e.initialized = true;
    if (e.app) e.app->on_context_initialized();
    return true;
}

bool is_initialized() { return engine().initialized; }

void shutdown() {
    auto& e = engine();
    if (!e.initialized) return;
    auto browsers = e.browsers;
    for (auto& [id, b] : browsers) {
        b->destroy_widgets();
        b->client()->on_before_close(b);
    }
    e.browsers.clear();
    // A site check still running ends within its time-outs.
    for (auto& check : e.site_checks) check.join();
    e.site_checks.clear();
    stop_media_server();
    // Let WebKit finish the scheme responses it still holds, then stop the workers.
    for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {}
    std::list<SchemeTask> unserved;
    {
        std::lock_guard lock(e.workers_mutex);
        e.scheme_closing = true;
        unserved.swap(e.scheme_waiting);
        for (auto& w : e.workers)
            if (w.write_fd >= 0) ::shutdown(w.write_fd, SHUT_RDWR);
    }
    for (auto& task : unserved) {
        task.job->failed = true;
        finish_scheme_job(task.job);
    }
    unserved.clear();
    for (int spins = 0; spins < 200; ++spins) {
        bool all_done = true;
        {
            std::lock_guard lock(e.workers_mutex);
            for (auto& w : e.workers) all_done = all_done && w.done.load();
        }
        if (all_done) break;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(5000);
    }
    // Joined without the lock: a worker takes it to finish.
    std::list<SchemeWorker> stopping;
    {
        std::lock_guard lock(e.workers_mutex);
        stopping.splice(stopping.begin(), e.workers);
    }
    for (auto& w : stopping)
        if (w.thread.joinable()) w.thread.join();
    stopping.clear();
    while (g_main_context_iteration(nullptr, FALSE)) {}
    {
        std::lock_guard lock(e.factories_mutex);
        e.factories.clear();
    }
    if (e.early_view) {
        webkit_web_view_try_close(e.early_view);
        g_object_unref(e.early_view);
        e.early_view = nullptr;
    }
    if (e.view_settings) g_object_unref(e.view_settings);
    e.view_settings = nullptr;
    // The web context stays for a later initialize (see there).
    e.schemes.clear();
    e.app.reset();
    {
        // Every worker is joined: a later initialize serves again.
        std::lock_guard lock(e.workers_mutex);
        e.scheme_closing = false;
    }
    e.initialized = false;
}

void do_message_loop_work() { g_main_context_iteration(nullptr, FALSE); }

void wait_for_work(int timeout_ms) {
    GMainContext* ctx = g_main_context_default();
    if (!g_main_context_acquire(ctx)) return;
    gint max_priority = 0;
    g_main_context_prepare(ctx, &max_priority);
    gint timeout = 0;
    // Every view adds descriptors of its own: ask again with room for all,
    // or the ones left out would never wake the loop.
    static thread_local std::vector<GPollFD> fds(64);
    gint n = g_main_context_query(ctx, max_priority, &timeout, fds.data(), static_cast<gint>(fds.size()));
    if (n > static_cast<gint>(fds.size())) {
        fds.resize(static_cast<size_t>(n));
        n = g_main_context_query(ctx, max_priority, &timeout, fds.data(), static_cast<gint>(fds.size()));
    }
    if (timeout < 0 || timeout > timeout_ms) timeout = timeout_ms;
    g_poll(fds.data(), static_cast<guint>(n), timeout);
    if (g_main_context_check(ctx, max_priority, fds.data(), n)) g_main_context_dispatch(ctx);
    g_main_context_release(ctx);
}

bool register_scheme_handler_factory(const std::string& scheme, const std::string& domain,
                                     std::shared_ptr<SchemeHandlerFactory> factory) {
    auto& e = engine();
    std::lock_guard lock(e.factories_mutex);
    const std::string key = lower(scheme) + "://" + lower(domain);
    if (factory)
        e.factories[key] = std::move(factory);
    else
        e.factories.erase(key);
    return true;
}

bool create_browser(const WindowInfo& window_info, std::shared_ptr<Client> client, const std::string& url,
                    const BrowserSettings& settings) {
    auto& e = engine();
    if (!e.initialized || !client) return false;
    auto browser = std::make_shared<BrowserImpl>(e.next_id++, std::move(client), window_info, settings);
    if (!browser->create(url)) return false;
    e.browsers[browser->identifier()] = browser;
    // The page is asked for now, not once the caller's loop runs: the web
    // process takes it up as soon as it is ready, while the caller goes on
    // starting. The client hears of the browser from the loop, and an
    // address it loads then (one asked for meanwhile) replaces this one.
    if (!url.empty()) browser->load(url);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto& b = *static_cast<std::shared_ptr<BrowserImpl>*>(p);
            if (b->view() && !b->closing()) b->client()->on_after_created(b);
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<BrowserImpl>(browser),
        [](gpointer p) { delete static_cast<std::shared_ptr<BrowserImpl>*>(p); });
    return true;
}

int browser_count() { return static_cast<int>(engine().browsers.size()); }

}  // namespace yonu::platform::web
