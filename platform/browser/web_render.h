#pragma once
// The render-process side of the embedded browser engine: what runs inside
// the engine's web process (a WebKit web-process extension here), next to
// the page's script. Everything on this side runs on the web process's main
// thread, where the page's script contexts live; nothing is locked.
//
// The program supplies the code for this side through one entry function,
// yonu_web_process_entry() (below), compiled into the extension module that
// platform/browser/CMakeLists.txt builds with yonu_add_web_process_extension().
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/browser/web_engine.h"

namespace yonu::platform::web {

class JsValue;
using JsValueRef = std::shared_ptr<JsValue>;
using JsValueList = std::vector<JsValueRef>;

// Native code behind a page function.
class JsHandler {
public:
    virtual ~JsHandler() = default;
    // Return true when handled. A non-empty exception throws an Error with
    // that message in the page; otherwise retval (null: undefined) is the
    // call's result.
    virtual bool execute(const std::string& name, JsValueRef object, const JsValueList& arguments, JsValueRef& retval,
                         std::string& exception) = 0;
};

enum JsPropertyAttribute : int {
    kJsPropertyNone = 0,
    kJsPropertyReadOnly = 1,
    kJsPropertyDontEnum = 2,
    kJsPropertyDontDelete = 4,
};

// A script value of a page. Type tests follow the script engine's own:
// is_int holds for numbers the engine keeps as 32-bit integers, is_uint for
// non-negative ones of those, is_double for every number.
class JsValue {
public:
    virtual ~JsValue() = default;
    virtual bool is_valid() const = 0;
    virtual bool is_undefined() const = 0;
    virtual bool is_null() const = 0;
    virtual bool is_bool() const = 0;
    virtual bool is_int() const = 0;
    virtual bool is_uint() const = 0;
    virtual bool is_double() const = 0;
    virtual bool is_string() const = 0;
    virtual bool is_object() const = 0;  // arrays and functions are objects too
    virtual bool is_array() const = 0;
    virtual bool is_function() const = 0;

    virtual bool get_bool_value() const = 0;
    virtual int32_t get_int_value() const = 0;
    virtual uint32_t get_uint_value() const = 0;
    virtual double get_double_value() const = 0;
    virtual std::string get_string_value() const = 0;

    // Objects.
    virtual bool has_value(const std::string& key) const = 0;
    virtual JsValueRef get_value(const std::string& key) const = 0;
    virtual bool get_keys(std::vector<std::string>& keys) const = 0;
    virtual bool set_value(const std::string& key, JsValueRef value, int attributes) = 0;
    // Arrays.
    virtual int get_array_length() const = 0;
    virtual JsValueRef get_value(int index) const = 0;
    // The same for every handle of one script object while any is held, and
    // differing between objects: a walk through a page's value tells by it
    // that it came back to an object it is inside.
    virtual const void* identity() const = 0;
};

// The script context of one frame; valid during the callback that hands it
// out (and while its frame lives).
class JsContext {
public:
    virtual ~JsContext() = default;
    virtual JsValueRef global() = 0;
    virtual JsValueRef create_object() = 0;
    virtual JsValueRef create_function(const std::string& name, std::shared_ptr<JsHandler> handler) = 0;
    virtual JsValueRef create_string(const std::string& value) = 0;
    virtual JsValueRef create_bool(bool value) = 0;
    virtual JsValueRef create_undefined() = 0;
};

// The script context of the page-function call in progress on this thread:
// set by the engine around each JsHandler::execute (stand-in engines set it
// too); null outside a call. Results of a call are created in it.
std::shared_ptr<JsContext> current_context();
void set_current_context(std::shared_ptr<JsContext> context);

// Supplied by the application object in every web process.
class RenderProcessHandler {
public:
    virtual ~RenderProcessHandler() = default;
    // A frame's script context was created (each navigation), before any of
    // the page's own scripts run.
    virtual void on_context_created(std::shared_ptr<Browser>, std::shared_ptr<Frame>, std::shared_ptr<JsContext>) {}
    virtual void on_context_released(std::shared_ptr<Browser>, std::shared_ptr<Frame>, std::shared_ptr<JsContext>) {}
    // Whether a frame whose document has this origin ("scheme://host[:port]",
    // or "null") may load the program's own scheme. A page loads it only
    // while every frame it holds is trusted.
    virtual bool trusts_origin(const std::string&) { return false; }
    // A message from the browser process, for this frame. True when handled.
    virtual bool on_process_message_received(std::shared_ptr<Browser>, std::shared_ptr<Frame>, ProcessId,
                                             const ProcessMessage&) {
        return false;
    }
};

}  // namespace yonu::platform::web

// The program's web-process entry: called once in every web process with the
// Settings::render_init_data of the browser process; returns the program's
// application object (whose render_process_handler() the engine then uses).
std::shared_ptr<yonu::platform::web::App> yonu_web_process_entry(const std::string& init_data);
