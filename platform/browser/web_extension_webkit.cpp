// The render-process side of the browser engine: a WebKit web-process
// extension. WebKit loads it into each of its web processes; it hands the
// program's render-process handler the script context of every frame at
// document start (before the page's scripts), the browser's messages for the
// page, and sends the page's messages and console output to the view.
//
// Everything here runs on the web process's main thread. Built without the
// sanitizers: the web process is WebKit's own, unsanitized executable.
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/browser/media_source_gst.h"
#include "platform/browser/scheme_mark.h"
#include "platform/browser/web_render.h"

namespace yonu::platform::web {
namespace {

std::shared_ptr<App> g_app;
std::shared_ptr<RenderProcessHandler> g_handler;
// The browser process's mark for requests of the program's schemes that a
// page made while all its frames were trusted; only this process knows the
// frames' scripts and origins (the browser side knows their documents'
// addresses), and only the two processes know the mark.
std::string g_scheme_tag;
std::vector<std::string> g_schemes;
WebKitWebExtension* g_extension = nullptr;
WebKitScriptWorld* g_probe_world = nullptr;  // where the page's scripts cannot reach
// The frames each page has had, weakly: a frame that is gone drops out.
std::map<guint64, std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>>> g_frames;
// The pages whose current main document holds a document of another origin
// that the browser side saw a frame load (one that may never run a script,
// and so never shows here): their requests get no mark.
std::set<guint64> g_foreign_pages;

GVariant* strings_variant(const std::vector<std::string>& v) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& s : v) g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_builder_end(&b);
}

// ------------------------------------------------------------------ values

class JscValueImpl : public JsValue {
public:
    explicit JscValueImpl(JSCValue* v) : v_(v) {}  // takes the reference
    ~JscValueImpl() override {
        if (v_) g_object_unref(v_);
    }
    JSCValue* raw() const { return v_; }
    // The engine keeps one wrapper per script value of a context while it
    // is referenced.
    const void* identity() const override { return v_; }

    bool is_valid() const override { return v_ != nullptr; }
    bool is_undefined() const override { return v_ && jsc_value_is_undefined(v_); }
    bool is_null() const override { return v_ && jsc_value_is_null(v_); }
    bool is_bool() const override { return v_ && jsc_value_is_boolean(v_); }
    bool is_int() const override {
        if (!v_ || !jsc_value_is_number(v_)) return false;
        const double d = jsc_value_to_double(v_);
        return std::isfinite(d) && d == std::trunc(d) && d >= -2147483648.0 && d <= 2147483647.0 &&
               !(d == 0 && std::signbit(d));
    }
    // As the embedded engine's bridge reports them: whole numbers of
    // 0..2^32-1 are unsigned integers, not only those that fit an int.
    bool is_uint() const override {
        if (!v_ || !jsc_value_is_number(v_)) return false;
        const double d = jsc_value_to_double(v_);
        return std::isfinite(d) && d == std::trunc(d) && d >= 0 && d <= 4294967295.0 && !(d == 0 && std::signbit(d));
    }
    bool is_double() const override { return v_ && jsc_value_is_number(v_); }
    bool is_string() const override { return v_ && jsc_value_is_string(v_); }
    bool is_object() const override { return v_ && jsc_value_is_object(v_); }
    bool is_array() const override { return v_ && jsc_value_is_array(v_); }
    bool is_function() const override { return v_ && jsc_value_is_function(v_); }

    bool get_bool_value() const override { return v_ && jsc_value_to_boolean(v_); }
    int32_t get_int_value() const override { return v_ ? jsc_value_to_int32(v_) : 0; }
    uint32_t get_uint_value() const override { return v_ ? static_cast<uint32_t>(jsc_value_to_double(v_)) : 0; }
    double get_double_value() const override { return v_ ? jsc_value_to_double(v_) : 0; }
    std::string get_string_value() const override {
        if (!v_) return {};
        gchar* s = jsc_value_to_string(v_);
        std::string out = s ? s : "";
        g_free(s);
        return out;
    }

    bool has_value(const std::string& key) const override {
        return is_object() && jsc_value_object_has_property(v_, key.c_str());
    }
    JsValueRef get_value(const std::string& key) const override {
        if (!is_object()) return nullptr;
        return std::make_shared<JscValueImpl>(jsc_value_object_get_property(v_, key.c_str()));
    }
    bool get_keys(std::vector<std::string>& keys) const override {
        if (!is_object()) return false;
        gchar** names = jsc_value_object_enumerate_properties(v_);
        for (gchar** n = names; n && *n; ++n) keys.emplace_back(*n);
        g_strfreev(names);
        return true;
    }
    bool set_value(const std::string& key, JsValueRef value, int attributes) override {
        auto* impl = dynamic_cast<JscValueImpl*>(value.get());
        if (!is_object() || !impl || !impl->raw()) return false;
        int flags = 0;
        if (!(attributes & kJsPropertyReadOnly)) flags |= JSC_VALUE_PROPERTY_WRITABLE;
        if (!(attributes & kJsPropertyDontEnum)) flags |= JSC_VALUE_PROPERTY_ENUMERABLE;
        if (!(attributes & kJsPropertyDontDelete) && !(attributes & kJsPropertyReadOnly))
            flags |= JSC_VALUE_PROPERTY_CONFIGURABLE;
        jsc_value_object_define_property_data(v_, key.c_str(), static_cast<JSCValuePropertyFlags>(flags), impl->raw());
        return true;
    }
    int get_array_length() const override {
        if (!is_array()) return 0;
        JSCValue* len = jsc_value_object_get_property(v_, "length");
        const int n = len ? jsc_value_to_int32(len) : 0;
        if (len) g_object_unref(len);
        return n;
    }
    JsValueRef get_value(int index) const override {
        if (!is_object() || index < 0) return nullptr;
        return std::make_shared<JscValueImpl>(jsc_value_object_get_property_at_index(v_, static_cast<guint>(index)));
    }

private:
    JSCValue* v_;
};

struct FunctionData {
    std::string name;
    std::shared_ptr<JsHandler> handler;
};

JSCValue* call_function(GPtrArray* args, gpointer user_data);

// Handed out for the duration of one callback (injection, or one call of a
// page function); the program's objects hold it weakly at most, so they
// never keep a page's script context alive.
class JscContextImpl : public JsContext {
public:
    explicit JscContextImpl(JSCContext* ctx) : ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
    ~JscContextImpl() override { g_object_unref(ctx_); }
    JsValueRef global() override { return std::make_shared<JscValueImpl>(jsc_context_get_global_object(ctx_)); }
    JsValueRef create_object() override {
        return std::make_shared<JscValueImpl>(jsc_value_new_object(ctx_, nullptr, nullptr));
    }
    JsValueRef create_function(const std::string& name, std::shared_ptr<JsHandler> handler) override {
        auto* data = new FunctionData{name, std::move(handler)};
        JSCValue* fn = jsc_value_new_function_variadic(
            ctx_, name.c_str(), G_CALLBACK(call_function), data,
            [](gpointer p) { delete static_cast<FunctionData*>(p); }, JSC_TYPE_VALUE);
        return std::make_shared<JscValueImpl>(fn);
    }
    JsValueRef create_string(const std::string& value) override {
        return std::make_shared<JscValueImpl>(jsc_value_new_string(ctx_, value.c_str()));
    }
    JsValueRef create_bool(bool value) override {
        return std::make_shared<JscValueImpl>(jsc_value_new_boolean(ctx_, value));
    }
    JsValueRef create_undefined() override { return std::make_shared<JscValueImpl>(jsc_value_new_undefined(ctx_)); }

private:
    JSCContext* ctx_;
};

JSCValue* call_function(GPtrArray* args, gpointer user_data) {
    auto* data = static_cast<FunctionData*>(user_data);
    JSCContext* ctx = jsc_context_get_current();
    JsValueList list;
    if (args) {
        for (guint i = 0; i < args->len; ++i)
            list.push_back(std::make_shared<JscValueImpl>(JSC_VALUE(g_object_ref(g_ptr_array_index(args, i)))));
    }
    JsValueRef retval;
    std::string exception;
    auto previous = current_context();
    set_current_context(std::make_shared<JscContextImpl>(ctx));
    data->handler->execute(data->name, nullptr, list, retval, exception);
    set_current_context(previous);
    if (!exception.empty()) {
        jsc_context_throw(ctx, exception.c_str());
        return jsc_value_new_undefined(ctx);
    }
    if (auto* impl = dynamic_cast<JscValueImpl*>(retval.get()); impl && impl->raw())
        return JSC_VALUE(g_object_ref(impl->raw()));
    return jsc_value_new_undefined(ctx);
}

// ---------------------------------------------------------- frame, browser

class RenderBrowser;

class RenderFrame : public Frame {
public:
    RenderFrame(WebKitWebPage* page, WebKitFrame* frame)
        : page_(WEBKIT_WEB_PAGE(g_object_ref(page))), frame_(WEBKIT_FRAME(g_object_ref(frame))) {}
    ~RenderFrame() override {
        g_object_unref(frame_);
        g_object_unref(page_);
    }
    bool is_valid() const override { return true; }
    bool is_main() const override { return webkit_frame_is_main_frame(frame_); }
    std::string url() const override {
        const gchar* u = webkit_frame_get_uri(frame_);
        return u ? u : "";
    }
    void load_url(const std::string& url) override {
        execute_java_script("location.href = " + quote(url) + ";", "", 0);
    }
    void send_process_message(ProcessId target, const ProcessMessage& message) override {
        if (target != ProcessId::browser) return;
        GVariant* params = g_variant_new("(sbs@as)", url().c_str(), static_cast<gboolean>(is_main()),
                                         message.name.c_str(), strings_variant(message.args));
        webkit_web_page_send_message_to_view(page_, webkit_user_message_new("yonu_pm", params), nullptr, nullptr,
                                             nullptr);
    }
    void execute_java_script(const std::string& code, const std::string& script_url, int start_line) override {
        JSCContext* ctx = webkit_frame_get_js_context(frame_);
        if (!ctx) return;
        JSCValue* r = jsc_context_evaluate_with_source_uri(ctx, code.c_str(), static_cast<gssize>(code.size()),
                                                           script_url.c_str(), static_cast<guint>(start_line));
        if (r) g_object_unref(r);
        jsc_context_clear_exception(ctx);
        g_object_unref(ctx);
    }

private:
    static std::string quote(const std::string& s) {
        std::string out = "\"";
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out + "\"";
    }
    WebKitWebPage* page_;
    WebKitFrame* frame_;
};

class RenderBrowser : public Browser {
public:
    explicit RenderBrowser(WebKitWebPage* page) : page_(WEBKIT_WEB_PAGE(g_object_ref(page))) {}
    ~RenderBrowser() override { g_object_unref(page_); }
    int identifier() const override { return static_cast<int>(webkit_web_page_get_id(page_)); }
    std::shared_ptr<BrowserHost> host() override { return nullptr; }
    std::shared_ptr<Frame> main_frame() override {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        WebKitFrame* f = webkit_web_page_get_main_frame(page_);
        G_GNUC_END_IGNORE_DEPRECATIONS
        return f ? std::make_shared<RenderFrame>(page_, f) : nullptr;
    }
    bool is_loading() const override { return false; }
    void reload() override {}

private:
    WebKitWebPage* page_;
};

// ---------------------------------------------------------------- signals

void remember_frame(WebKitWebPage* page, WebKitFrame* frame) {
    auto& list = g_frames[webkit_web_page_get_id(page)];
    for (auto it = list.begin(); it != list.end();) {
        auto* f = static_cast<WebKitFrame*>(g_weak_ref_get(it->get()));
        if (!f) {
            it = list.erase(it);
            continue;
        }
        g_object_unref(f);
        if (f == frame) return;
        ++it;
    }
    auto* ref = new GWeakRef;
    g_weak_ref_init(ref, frame);
    list.emplace_back(ref, [](GWeakRef* r) {
        g_weak_ref_clear(r);
        delete r;
    });
}

// The origin of the frame's document as the document itself has it (an
// inherited one for blank and srcdoc frames), read where the page's own
// scripts cannot change the answer.
std::string frame_origin(WebKitFrame* frame) {
    if (!g_probe_world) return "null";
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, g_probe_world);
    if (!ctx) return "null";
    std::string origin = "null";
    if (JSCValue* v = jsc_context_evaluate(ctx, "self.origin", -1)) {
        if (jsc_value_is_string(v)) {
            gchar* str = jsc_value_to_string(v);
            origin = str ? str : "null";
            g_free(str);
        }
        g_object_unref(v);
    }
    jsc_context_clear_exception(ctx);
    g_object_unref(ctx);
    return origin;
}

// The page is one our views never show anything in: the blank document a
// view starts with (the engine's early view is one), with no frame of its
// own. No media plays there, and the browser side knows no such page.
bool is_blank_page(WebKitWebPage* page, const std::vector<WebKitFrame*>& frames) {
    if (frames.size() > 1) return false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* main = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!main || (frames.size() == 1 && frames[0] != main)) return false;
    const gchar* uri = webkit_frame_get_uri(main);
    return !uri || !*uri || std::strcmp(uri, "about:blank") == 0;
}

// The page's frames that are still there, each with a reference the caller
// drops (release_frames).
std::vector<WebKitFrame*> live_frames(guint64 page_id) {
    std::vector<WebKitFrame*> out;
    auto it = g_frames.find(page_id);
    if (it == g_frames.end()) return out;
    for (auto& ref : it->second)
        if (auto* f = static_cast<WebKitFrame*>(g_weak_ref_get(ref.get()))) out.push_back(f);
    return out;
}

void release_frames(std::vector<WebKitFrame*>& frames) {
    for (auto* f : frames) g_object_unref(f);
    frames.clear();
}

// Every frame of the page that ever had a window must be of a trusted
// origin. Frames that never run a script (sandboxed ones) are not seen
// here, wherever they sit: the browser side knows every document a frame
// of the page loaded, by its address, and judges those itself.
bool all_frames_trusted(const std::vector<WebKitFrame*>& frames) {
    if (!g_handler || frames.empty()) return false;
    for (auto* f : frames)
        if (!g_handler->trusts_origin(frame_origin(f))) return false;
    return true;
}

bool all_frames_trusted(WebKitWebPage* page) {
    if (g_foreign_pages.count(webkit_web_page_get_id(page))) return false;
    auto frames = live_frames(webkit_web_page_get_id(page));
    const bool trusted = all_frames_trusted(frames);
    release_frames(frames);
    return trusted;
}

// Requests of the program's schemes carry the mark when they can be tied to
// trusted frames only; the browser process refuses the others. No request
// of another scheme ever carries it, so it never leaves the machine.
// WebKit may put the same request here more than once (a media load comes
// back with the address it was given the first time): each time the marks
// are taken off and the decision is made again, so a request has one mark
// at most.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    const gchar* uri = webkit_uri_request_get_uri(request);
    if (!uri || g_scheme_tag.empty()) return FALSE;
    const char* colon = std::strchr(uri, ':');
    if (!colon) return FALSE;
    std::string scheme(uri, static_cast<size_t>(colon - uri));
    for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    if (std::find(g_schemes.begin(), g_schemes.end(), scheme) == g_schemes.end()) return FALSE;
    std::string marked = uri;
    const bool stripped = strip_scheme_marks(marked) > 0;
    // Requests of other schemes than HTTP have no headers here: the mark
    // goes at the end of the address, where the browser side takes it off.
    if (all_frames_trusted(page)) {
        add_scheme_mark(marked, g_scheme_tag);
    } else if (!stripped) {
        return FALSE;
    }
    webkit_uri_request_set_uri(request, marked.c_str());
    return FALSE;
}

// What the media player asks of the browser process for an address of our
// schemes. The player does not say which page it plays for: the request is
// marked only when every frame of every page of this process is trusted,
// and names all those pages for the browser side to judge each of them. A
// blank page (the view the engine starts its first process with) plays
// nothing and is left out.
media::Request vouch_media(const std::string& uri) {
    media::Request request;
    request.uri = uri;
    strip_scheme_marks(request.uri);
    bool all_trusted = true;
    for (const auto& [id, refs] : g_frames) {
        WebKitWebPage* page = g_extension ? webkit_web_extension_get_page(g_extension, id) : nullptr;
        if (!page) continue;  // closed
        auto frames = live_frames(id);
        if (!is_blank_page(page, frames)) {
            if (g_foreign_pages.count(id) || !all_frames_trusted(frames)) all_trusted = false;
            if (!request.page_id)
                request.page_id = id;
            else
                request.more_pages.push_back(id);
        }
        release_frames(frames);
    }
    if (all_trusted && request.page_id) add_scheme_mark(request.uri, g_scheme_tag);
    return request;
}

// Which document the user acts in. The browser side lets a page open the
// user's browser once per action of the user's in its main frame or in a
// trusted frame, and
// only the document's own window hears that action: each frame's window
// tells, from where the page's scripts cannot reach, of every action the
// user starts in it (a press of a pointer or of a key) and of its losing
// the focus (to a frame of its own, say, that runs no script and so tells
// nothing). The frame's id lets the browser side tell one window's losing
// the focus from another's.
struct GestureWatch {
    guint64 page_id;
    GWeakRef frame;
};

// Tells the view of an action in the watched frame. `lent`: a message
// handed the frame the action; only a frame of another origin tells of that.
void tell_view(GestureWatch* watch, gboolean action, bool lent) {
    WebKitWebPage* page = g_extension ? webkit_web_extension_get_page(g_extension, watch->page_id) : nullptr;
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&watch->frame));
    if (!page || !frame) {
        if (frame) g_object_unref(frame);
        return;
    }
    // The main frame is where the browser side let it go; a frame inside it
    // must be the program's own.
    const bool own = webkit_frame_is_main_frame(frame) || (g_handler && g_handler->trusts_origin(frame_origin(frame)));
    const guint64 id = webkit_frame_get_id(frame);
    g_object_unref(frame);
    if (lent && own) return;
    const gboolean trusted = action && own && !lent ? TRUE : FALSE;
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new("yonu_gesture", g_variant_new("(bbt)", action, trusted, id)), nullptr, nullptr,
        nullptr);
}

void tell_gesture(gboolean action, gpointer data) { tell_view(static_cast<GestureWatch*>(data), action, false); }

// A frame of another origin that comes to hold the user's action without
// the user starting one in it tells too, and the action no longer opens
// anything: a message posted to it may carry the action with it (the engine
// lets the receiving script act as if the user had), and so does the end of
// an action begun elsewhere (a press in the page released over the frame).
void tell_lent(gpointer data) { tell_view(static_cast<GestureWatch*>(data), TRUE, true); }

// A function of the probe world that calls `callback` with a watch of the
// frame (and the one boolean the script passes, when `takes_flag`).
JSCValue* watch_function(JSCContext* ctx, WebKitWebPage* page, WebKitFrame* frame, GCallback callback,
                         bool takes_flag) {
    auto* watch = new GestureWatch{webkit_web_page_get_id(page), {}};
    g_weak_ref_init(&watch->frame, frame);
    return jsc_value_new_function(
        ctx, nullptr, callback, watch,
        [](gpointer p) {
            auto* w = static_cast<GestureWatch*>(p);
            g_weak_ref_clear(&w->frame);
            delete w;
        },
        G_TYPE_NONE, takes_flag ? 1 : 0, G_TYPE_BOOLEAN);
}

void watch_gestures(WebKitWebPage* page, WebKitFrame* frame) {
    if (!g_probe_world) return;
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, g_probe_world);
    if (!ctx) return;
    JSCValue* tell = watch_function(ctx, page, frame, G_CALLBACK(tell_gesture), true);
    JSCValue* lent = watch_function(ctx, page, frame, G_CALLBACK(tell_lent), false);
    static constexpr char kWatch[] =
        "((tell, lent) => {"
        " for (const type of ['pointerdown', 'keydown'])"
        "  addEventListener(type, e => { if (e.isTrusted && !e.repeat) tell(true); }, true);"
        " addEventListener('blur', e => { if (e.target === self) tell(false); }, true);"
        " addEventListener('message', () => lent(), true);"
        " for (const type of ['pointerup', 'mouseup', 'click', 'auxclick', 'dblclick', 'contextmenu', 'keyup',"
        "  'keypress', 'touchend', 'dragend', 'drop'])"
        "  addEventListener(type, e => { if (e.isTrusted) lent(); }, true);"
        "})";
    if (JSCValue* install = jsc_context_evaluate(ctx, kWatch, -1)) {
        if (jsc_value_is_function(install)) {
            JSCValue* r = jsc_value_function_call(install, JSC_TYPE_VALUE, tell, JSC_TYPE_VALUE, lent, G_TYPE_NONE);
            if (r) g_object_unref(r);
        }
        g_object_unref(install);
    }
    g_object_unref(lent);
    g_object_unref(tell);
    jsc_context_clear_exception(ctx);
    g_object_unref(ctx);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    // A new main document: the browser side tells again of the frames it loads.
    if (webkit_frame_is_main_frame(frame)) g_foreign_pages.erase(webkit_web_page_get_id(page));
    remember_frame(page, frame);
    watch_gestures(page, frame);
    if (!g_handler) return;
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!ctx) return;
    auto context = std::make_shared<JscContextImpl>(ctx);
    g_object_unref(ctx);
    g_handler->on_context_created(std::make_shared<RenderBrowser>(page), std::make_shared<RenderFrame>(page, frame),
                                  context);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const gchar* name = webkit_user_message_get_name(message);
    GVariant* params = webkit_user_message_get_parameters(message);
    // The browser side's scripts for the main frame.
    if (name && std::strcmp(name, "yonu_js") == 0 && params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ssu)"))) {
        const gchar* code = nullptr;
        const gchar* url = nullptr;
        guint32 line = 0;
        g_variant_get(params, "(&s&su)", &code, &url, &line);
        if (auto frame = RenderBrowser(page).main_frame())
            frame->execute_java_script(code, url, static_cast<int>(line));
        return TRUE;
    }
    // Told before the frame's document loads, so before it asks for anything.
    if (name && std::strcmp(name, "yonu_foreign") == 0) {
        g_foreign_pages.insert(webkit_web_page_get_id(page));
        return TRUE;
    }
    if (!name || std::strcmp(name, "yonu_pm") != 0 || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sas)")))
        return FALSE;
    const gchar* msg_name = nullptr;
    GVariant* args = nullptr;
    g_variant_get(params, "(&s@as)", &msg_name, &args);
    ProcessMessage pm{msg_name, {}};
    GVariantIter it;
    g_variant_iter_init(&it, args);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) pm.args.emplace_back(s);
    g_variant_unref(args);
    if (g_handler) {
        auto browser = std::make_shared<RenderBrowser>(page);
        g_handler->on_process_message_received(browser, browser->main_frame(), ProcessId::browser, pm);
    }
    return TRUE;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void on_console_message(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
    const gchar* text = webkit_console_message_get_text(message);
    const gchar* source = webkit_console_message_get_source_id(message);
    GVariant* params = g_variant_new("(issu)", static_cast<gint32>(webkit_console_message_get_level(message)),
                                     text ? text : "", source ? source : "", webkit_console_message_get_line(message));
    webkit_web_page_send_message_to_view(page, webkit_user_message_new("yonu_console", params), nullptr, nullptr,
                                         nullptr);
}
G_GNUC_END_IGNORE_DEPRECATIONS

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
    g_signal_connect(page, "console-message-sent", G_CALLBACK(on_console_message), nullptr);
}

}  // namespace
}  // namespace yonu::platform::web

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
    using namespace yonu::platform::web;
    std::string init;
    auto* data = const_cast<GVariant*>(user_data);
    std::string media_socket;
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(ssass)"))) {
        const gchar *i = nullptr, *tag = nullptr, *socket = nullptr;
        GVariant* schemes = nullptr;
        g_variant_get(data, "(&s&s@as&s)", &i, &tag, &schemes, &socket);
        init = i;
        g_scheme_tag = tag;
        media_socket = socket;
        GVariantIter it;
        g_variant_iter_init(&it, schemes);
        const gchar* sc = nullptr;
        while (g_variant_iter_next(&it, "&s", &sc)) g_schemes.emplace_back(sc);
        g_variant_unref(schemes);
    }
    g_extension = extension;
    g_probe_world = webkit_script_world_new();
    if (!g_scheme_tag.empty() && !media_socket.empty())
        register_media_source(MediaSourceConfig{g_schemes, media_socket, vouch_media});
    g_app = yonu_web_process_entry(init);
    g_handler = g_app ? g_app->render_process_handler() : nullptr;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
