#pragma once
// A model of the layered-window system for unit tests: windows live in a
// DisplayModel (so the window helpers see and move them), pushed frames
// and raises are recorded, other applications' windows, the foreground
// window and the global watches are the test's to set and drive.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/game_window.h"
#include "platform/layered_window.h"

namespace yonu::testing {

class FakeLayeredWindows : public platform::LayeredWindowSystem {
public:
    using WindowId = platform::WindowId;

    explicit FakeLayeredWindows(std::shared_ptr<platform::DisplayModel> model) : model_(std::move(model)) {}

    struct Layered {
        std::string class_name;
        platform::LayeredWindowHandler handler;
        int updates = 0;
        platform::Point last_pos;
        int last_width = 0, last_height = 0;
        std::vector<unsigned char> last_pixels;
        int raises = 0;
    };
    std::map<WindowId, Layered> layered;
    std::vector<WindowId> destroyed;
    WindowId foreground = 0;
    bool fail_create = false;

    // Another application's top-level window.
    WindowId add_app_window(platform::Rect rect, std::string title, std::string cls, std::string image = {}) {
        WindowId id = model_->add_window(rect, std::move(title));
        classes_[id] = std::move(cls);
        images_[id] = std::move(image);
        return id;
    }
    void close_app_window(WindowId id) {
        model_->destroy_window(id);
        classes_.erase(id);
        images_.erase(id);
    }

    void mouse(WindowId id, platform::LayeredMouseEvent const& ev) {
        auto it = layered.find(id);
        if (it == layered.end()) return;
        auto fn = it->second.handler.on_mouse;
        if (fn) fn(ev);
    }
    void display_change() {
        std::vector<std::function<void()>> calls;
        for (auto& [id, w] : layered)
            if (w.handler.on_display_change) calls.push_back(w.handler.on_display_change);
        for (auto& fn : calls) fn();
    }
    void press_button(platform::Point p) {
        auto hooks = button_hooks_;
        for (auto& [id, fn] : hooks) fn(p);
    }
    void press_escape() {
        auto hooks = escape_hooks_;
        for (auto& [id, fn] : hooks) fn();
    }
    size_t hook_count() const { return button_hooks_.size() + escape_hooks_.size(); }
    WindowId find_by_class(std::string const& cls) const {
        for (auto& [id, w] : layered)
            if (w.class_name == cls) return id;
        return 0;
    }

    WindowId create(platform::LayeredWindowParams params) override {
        if (fail_create) return 0;
        platform::DisplayModel::Window w;
        w.rect = params.rect;
        w.normal = params.rect;
        w.visible = false;
        WindowId id = model_->add_window(w);
        classes_[id] = params.class_name;
        Layered l;
        l.class_name = params.class_name;
        l.handler = std::move(params.handler);
        layered[id] = std::move(l);
        return id;
    }
    unsigned long last_error() const override { return 1400; }
    void destroy(WindowId window) override {
        if (!layered.erase(window)) return;
        classes_.erase(window);
        model_->destroy_window(window);
        destroyed.push_back(window);
    }
    bool exists(WindowId window) override { return layered.count(window) > 0; }
    bool show(WindowId window, bool visible) override {
        if (!exists(window)) return false;
        return model_->show_window(window, visible ? platform::ShowCommand::Show : platform::ShowCommand::Hide);
    }
    bool is_visible(WindowId window) override { return exists(window) && model_->is_visible(window); }
    bool raise_to_top(WindowId window) override {
        if (!exists(window)) return false;
        ++layered[window].raises;
        // To the top of the model's stacking order, as the X server does.
        if (auto r = model_->window_rect(window)) {
            platform::PosFlags restack;
            restack.no_zorder = false;
            model_->set_window_pos(window, *r, restack);
        }
        return true;
    }
    std::optional<platform::Rect> window_rect(WindowId window) override { return model_->window_rect(window); }
    bool set_rect(WindowId window, platform::Rect const& rect) override {
        if (!exists(window)) return false;
        return model_->set_window_pos(window, rect);
    }
    std::optional<platform::Point> screen_to_client(WindowId window, platform::Point p) override {
        return model_->screen_to_client(window, p);
    }
    bool update(WindowId window, platform::Point pos, std::int32_t w, std::int32_t h, void const* bgra) override {
        auto it = layered.find(window);
        if (it == layered.end()) return false;
        auto& l = it->second;
        ++l.updates;
        l.last_pos = pos;
        l.last_width = w;
        l.last_height = h;
        auto const* p = static_cast<unsigned char const*>(bgra);
        l.last_pixels.assign(p, p + static_cast<size_t>(w) * h * 4);
        model_->set_window_pos(window, platform::Rect{pos.x, pos.y, pos.x + w, pos.y + h});
        return true;
    }
    bool activate(WindowId window) override {
        if (!model_->is_window(window)) return false;
        foreground = window;
        ++activations;
        return true;
    }
    int activations = 0;
    WindowId foreground_window() override { return foreground; }
    // Windows inside others (the game's inside Wine's desktop): set by tests.
    std::map<WindowId, WindowId> parents;
    bool window_holds(WindowId outer, WindowId inner) override {
        for (int depth = 0; inner && depth < 64; ++depth) {
            if (inner == outer) return true;
            auto it = parents.find(inner);
            inner = it == parents.end() ? 0 : it->second;
        }
        return false;
    }
    WindowId find_window_by_class(std::string const& cls) override {
        for (auto id : model_->top_level_windows()) {
            auto it = classes_.find(id);
            if (it != classes_.end() && it->second == cls) return id;
        }
        return 0;
    }
    std::string window_class(WindowId window) override {
        auto it = classes_.find(window);
        return it == classes_.end() ? std::string() : it->second;
    }
    std::string window_title(WindowId window) override { return model_->window_title(window); }
    std::string window_process_image(WindowId window) override {
        auto it = images_.find(window);
        return it == images_.end() ? std::string() : it->second;
    }
    std::uint32_t window_process_id(WindowId window) override {
        auto it = pids_.find(window);
        return it == pids_.end() ? 0 : it->second;
    }
    void set_window_pid(WindowId window, std::uint32_t pid) { pids_[window] = pid; }

    // The game-window lookup on this desktop (tests install it): the
    // program's own matching over the model's windows, the class standing for
    // both parts of WM_CLASS and the image's base name for the process name.
    std::optional<platform::GameWindow> find_game(platform::GameWindowSpec const& spec) {
        std::vector<platform::WindowFacts> facts;
        for (auto id : model_->top_level_windows()) {
            std::string const cls = window_class(id);
            facts.push_back({id, model_->window_title(id), cls, cls, window_process_id(id), model_->is_visible(id)});
        }
        auto names = [&](std::uint32_t pid) {
            for (auto const& [id, p] : pids_) {
                if (p != pid) continue;
                std::string const image = window_process_image(id);
                return image.substr(image.find_last_of("/\\") + 1);
            }
            return std::string();
        };
        auto index = platform::pick_game_window(facts, spec, names);
        if (!index) return std::nullopt;
        WindowId const id = facts[*index].window;
        auto rect = model_->window_rect(id);
        auto state = model_->show_state(id);
        return platform::GameWindow{id, rect.value_or(platform::Rect{}), facts[*index].pid,
                                    state == platform::ShowState::Minimized, !model_->is_visible(id)};
    }

    platform::HookId add_button_hook(std::function<void(platform::Point)> fn) override {
        if (fail_hooks) return 0;
        auto id = ++next_hook_;
        button_hooks_[id] = std::move(fn);
        return id;
    }
    platform::HookId add_escape_hook(std::function<void()> fn) override {
        if (fail_hooks) return 0;
        auto id = ++next_hook_;
        escape_hooks_[id] = std::move(fn);
        return id;
    }
    void remove_hook(platform::HookId hook) override {
        button_hooks_.erase(hook);
        escape_hooks_.erase(hook);
    }
    bool watch_window(WindowId window, platform::WindowWatch watch) override {
        if (!model_->is_window(window)) return false;
        watches[window] = std::move(watch);
        return true;
    }
    void unwatch_window(WindowId window) override { watches.erase(window); }
    std::map<WindowId, platform::WindowWatch> watches;

    void pump() override {}
    int connection_fd() override { return -1; }

    bool fail_hooks = false;

private:
    std::shared_ptr<platform::DisplayModel> model_;
    std::map<WindowId, std::string> classes_;
    std::map<WindowId, std::string> images_;
    std::map<WindowId, std::uint32_t> pids_;
    platform::HookId next_hook_ = 0;
    std::map<platform::HookId, std::function<void(platform::Point)>> button_hooks_;
    std::map<platform::HookId, std::function<void()>> escape_hooks_;
};

}  // namespace yonu::testing
