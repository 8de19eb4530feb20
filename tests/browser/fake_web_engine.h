#pragma once
// A stand-in for the browser engine in unit tests: browsers, frames and
// script values in memory, recording what the code under test asks of them.
// Header-only; everything on the test's thread.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/browser/web_engine.h"
#include "platform/browser/web_render.h"

namespace yonu::testing {

namespace web = platform::web;

// ------------------------------------------------------------ script values

// A page value. Numbers keep whether the script engine would hold them as
// 32-bit integers; functions and undefined exist as kinds of their own.
class FakeJsValue : public web::JsValue, public std::enable_shared_from_this<FakeJsValue> {
public:
    enum class Kind { undefined, null, boolean, number, string, object, array, function };

    static std::shared_ptr<FakeJsValue> undefined() { return make(Kind::undefined); }
    static std::shared_ptr<FakeJsValue> null() { return make(Kind::null); }
    static std::shared_ptr<FakeJsValue> boolean(bool b) {
        auto v = make(Kind::boolean);
        v->b_ = b;
        return v;
    }
    static std::shared_ptr<FakeJsValue> number(double d) {
        auto v = make(Kind::number);
        v->d_ = d;
        return v;
    }
    static std::shared_ptr<FakeJsValue> string(std::string s) {
        auto v = make(Kind::string);
        v->s_ = std::move(s);
        return v;
    }
    static std::shared_ptr<FakeJsValue> object() { return make(Kind::object); }
    static std::shared_ptr<FakeJsValue> array(std::vector<web::JsValueRef> items = {}) {
        auto v = make(Kind::array);
        v->items_ = std::move(items);
        return v;
    }
    static std::shared_ptr<FakeJsValue> function() { return make(Kind::function); }

    // From JSON: integers and floats become numbers, the rest maps directly.
    static std::shared_ptr<FakeJsValue> from_json(const nlohmann::json& j) {
        if (j.is_null()) return null();
        if (j.is_boolean()) return boolean(j.get<bool>());
        if (j.is_number()) return number(j.get<double>());
        if (j.is_string()) return string(j.get<std::string>());
        if (j.is_array()) {
            std::vector<web::JsValueRef> items;
            for (const auto& e : j) items.push_back(from_json(e));
            return array(std::move(items));
        }
        auto o = object();
        for (auto it = j.begin(); it != j.end(); ++it) o->set(it.key(), from_json(it.value()));
        return o;
    }

    std::shared_ptr<FakeJsValue> set(const std::string& key, web::JsValueRef value) {
        if (!members_.count(key)) order_.push_back(key);
        members_[key] = std::move(value);
        return shared_from_this();
    }

    Kind kind() const { return kind_; }
    int attributes(const std::string& key) const {
        auto it = attrs_.find(key);
        return it == attrs_.end() ? 0 : it->second;
    }
    // Functions made by FakeJsContext::create_function.
    std::string function_name;
    std::shared_ptr<web::JsHandler> handler;

    bool is_valid() const override { return true; }
    bool is_undefined() const override { return kind_ == Kind::undefined; }
    bool is_null() const override { return kind_ == Kind::null; }
    bool is_bool() const override { return kind_ == Kind::boolean; }
    bool is_int() const override {
        return kind_ == Kind::number && d_ == static_cast<double>(static_cast<int64_t>(d_)) && d_ >= -2147483648.0 &&
               d_ <= 2147483647.0;
    }
    bool is_uint() const override {
        return kind_ == Kind::number && d_ >= 0 && d_ <= 4294967295.0 &&
               d_ == static_cast<double>(static_cast<int64_t>(d_));
    }
    bool is_double() const override { return kind_ == Kind::number; }
    bool is_string() const override { return kind_ == Kind::string; }
    bool is_object() const override { return kind_ == Kind::object || kind_ == Kind::array || kind_ == Kind::function; }
    bool is_array() const override { return kind_ == Kind::array; }
    bool is_function() const override { return kind_ == Kind::function; }
    bool get_bool_value() const override { return b_; }
    int32_t get_int_value() const override { return static_cast<int32_t>(d_); }
    uint32_t get_uint_value() const override { return static_cast<uint32_t>(d_); }
    double get_double_value() const override { return d_; }
    std::string get_string_value() const override { return s_; }
    bool has_value(const std::string& key) const override { return members_.count(key) > 0; }
    web::JsValueRef get_value(const std::string& key) const override {
        auto it = members_.find(key);
        return it == members_.end() ? undefined() : it->second;
    }
    bool get_keys(std::vector<std::string>& keys) const override {
        keys = order_;
        return true;
    }
    bool set_value(const std::string& key, web::JsValueRef value, int attributes) override {
        if (attrs_.count(key) && (attrs_[key] & web::kJsPropertyReadOnly)) return false;
        set(key, std::move(value));
        attrs_[key] = attributes;
        return true;
    }
    const void* identity() const override { return this; }
    int get_array_length() const override { return length_ >= 0 ? length_ : static_cast<int>(items_.size()); }
    // An array claiming `length` items, the missing ones undefined (a
    // script's `new Array(n)`).
    static std::shared_ptr<FakeJsValue> sparse_array(int length) {
        auto v = make(Kind::array);
        v->length_ = length;
        return v;
    }
    web::JsValueRef get_value(int index) const override {
        return index >= 0 && index < static_cast<int>(items_.size()) ? items_[index] : undefined();
    }

private:
    static std::shared_ptr<FakeJsValue> make(Kind k) {
        auto v = std::make_shared<FakeJsValue>();
        v->kind_ = k;
        return v;
    }
    Kind kind_ = Kind::undefined;
    bool b_ = false;
    double d_ = 0;
    std::string s_;
    std::map<std::string, web::JsValueRef> members_;
    std::vector<std::string> order_;
    std::map<std::string, int> attrs_;
    std::vector<web::JsValueRef> items_;
    int length_ = -1;
};

class FakeJsContext : public web::JsContext {
public:
    std::shared_ptr<FakeJsValue> global_object = FakeJsValue::object();
    web::JsValueRef global() override { return global_object; }
    web::JsValueRef create_object() override { return FakeJsValue::object(); }
    web::JsValueRef create_function(const std::string& name, std::shared_ptr<web::JsHandler> handler) override {
        auto f = FakeJsValue::function();
        f->function_name = name;
        f->handler = std::move(handler);
        return f;
    }
    web::JsValueRef create_string(const std::string& value) override { return FakeJsValue::string(value); }
    web::JsValueRef create_bool(bool value) override { return FakeJsValue::boolean(value); }
    web::JsValueRef create_undefined() override { return FakeJsValue::undefined(); }
};

// ------------------------------------------------------------ frames, browsers

struct SentMessage {
    web::ProcessId target;
    web::ProcessMessage message;
};

class FakeFrame : public web::Frame {
public:
    FakeFrame(bool main, std::string url) : main_(main), url_(std::move(url)) {}
    bool valid = true;
    std::vector<SentMessage> sent;
    std::vector<std::string> loaded;
    struct Script {
        std::string code, url;
        int line;
    };
    std::vector<Script> scripts;

    bool is_valid() const override { return valid; }
    bool is_main() const override { return main_; }
    std::string url() const override { return url_; }
    void set_url(std::string u) { url_ = std::move(u); }
    void load_url(const std::string& url) override { loaded.push_back(url); }
    void send_process_message(web::ProcessId target, const web::ProcessMessage& message) override {
        sent.push_back({target, message});
    }
    void execute_java_script(const std::string& code, const std::string& script_url, int start_line) override {
        scripts.push_back({code, script_url, start_line});
    }

private:
    bool main_;
    std::string url_;
};

class FakeHost : public web::BrowserHost {
public:
    uint64_t window = 0;
    uint64_t root_window = 0;  // 0: the window is its own top level
    std::string title;
    double zoom = -99;
    int close_calls = 0;
    bool last_force = false;
    std::vector<bool> hidden_calls;
    int resized = 0, screen_info_changed = 0, invalidated = 0;
    struct Mouse {
        std::string kind;
        web::MouseEvent event;
        int button = 0;
        bool up_or_leave = false;
        int dx = 0, dy = 0;
    };
    std::vector<Mouse> mouse;
    std::vector<web::WindowLimits> limits;
    std::function<web::FramePart(int, int)> frame_hit_test;

    void close_browser(bool force) override {
        ++close_calls;
        last_force = force;
    }
    uint64_t window_handle() const override { return window; }
    uint64_t root_window_handle() const override { return root_window ? root_window : window; }
    void set_window_title(const std::string& t) override { title = t; }
    void set_window_limits(const web::WindowLimits& l) override { limits.push_back(l); }
    void set_frame_hit_test(const std::function<web::FramePart(int, int)>& fn) override { frame_hit_test = fn; }
    void set_zoom_level(double level) override { zoom = level; }
    double zoom_level() const override { return zoom; }
    void was_hidden(bool hidden) override { hidden_calls.push_back(hidden); }
    void was_resized() override { ++resized; }
    void notify_screen_info_changed() override { ++screen_info_changed; }
    void invalidate(web::PaintElementType) override { ++invalidated; }
    void send_mouse_move_event(const web::MouseEvent& e, bool leave) override {
        mouse.push_back({"move", e, 0, leave, 0, 0});
    }
    void send_mouse_click_event(const web::MouseEvent& e, web::MouseButton b, bool up, int) override {
        mouse.push_back({"click", e, static_cast<int>(b), up, 0, 0});
    }
    void send_mouse_wheel_event(const web::MouseEvent& e, int dx, int dy) override {
        mouse.push_back({"wheel", e, 0, false, dx, dy});
    }
    int begin_frames = 0;
    void send_external_begin_frame() override { ++begin_frames; }
};

class FakeBrowser : public web::Browser {
public:
    explicit FakeBrowser(int id, std::string url = "https://app.yonu.gg/home")
        : main(std::make_shared<FakeFrame>(true, std::move(url))), fake_host(std::make_shared<FakeHost>()), id_(id) {}
    std::shared_ptr<FakeFrame> main;
    std::shared_ptr<FakeHost> fake_host;
    bool has_main_frame = true;

    int identifier() const override { return id_; }
    std::shared_ptr<web::BrowserHost> host() override { return fake_host; }
    std::shared_ptr<web::Frame> main_frame() override { return has_main_frame ? main : nullptr; }
    bool is_loading() const override { return false; }
    void reload() override {}

private:
    int id_;
};

class FakeCertificateCallback : public web::CertificateCallback {
public:
    int continued = 0, cancelled = 0;
    void cont() override { ++continued; }
    void cancel() override { ++cancelled; }
};

}  // namespace yonu::testing
