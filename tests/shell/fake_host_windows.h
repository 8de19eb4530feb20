#pragma once
// The host-window system as a model: windows live in a DisplayModel, what
// the shell asks of them is recorded, and a test delivers window messages
// with send().
#include <map>
#include <memory>
#include <vector>

#include "platform/display.h"
#include "platform/host_window.h"

namespace yonu::testing {

class FakeHostWindows : public platform::HostWindows {
public:
    explicit FakeHostWindows(std::shared_ptr<platform::DisplayModel> model) : model_(std::move(model)) {}

    struct Host {
        platform::HostWindowParams params;
        int fronts = 0;
        int min_width = 0, min_height = 0;
        platform::Rect child;
    };

    platform::WindowId create(platform::HostWindowParams params) override {
        if (fail_create) return 0;
        platform::DisplayModel::Window w;
        w.rect = params.rect;
        w.normal = params.rect;
        w.visible = false;
        w.title = params.title;
        auto const id = model_->add_window(w);
        hosts[id].params = std::move(params);
        return id;
    }
    void destroy(platform::WindowId window) override {
        auto it = hosts.find(window);
        if (it == hosts.end()) return;
        auto proc = it->second.params.proc;
        hosts.erase(it);
        if (auto const w = model_->window(window)) rects_when_destroyed.push_back(w->rect);
        if (proc) proc(window, {platform::HostMessage::Destroy});
        model_->destroy_window(window);
    }
    bool exists(platform::WindowId window) override { return hosts.count(window) != 0; }
    void show(platform::WindowId window, platform::ShowCommand command) override {
        if (!exists(window)) return;
        model_->show_window(window, command);
        last_show = command;
    }
    void bring_to_front(platform::WindowId window) override {
        if (exists(window)) ++hosts[window].fronts;
    }
    void set_min_size(platform::WindowId window, int width, int height) override {
        if (!exists(window)) return;
        hosts[window].min_width = width;
        hosts[window].min_height = height;
    }
    platform::WindowId embed_parent(platform::WindowId window) override { return exists(window) ? window + 1000 : 0; }
    void set_child_area(platform::WindowId window, platform::Rect const& r) override {
        if (exists(window)) hosts[window].child = r;
    }

    // Delivers a message as the window system would.
    void send(platform::WindowId window, platform::HostEvent const& e) {
        if (exists(window) && hosts[window].params.proc) hosts[window].params.proc(window, e);
    }

    std::map<platform::WindowId, Host> hosts;
    // Where each destroyed window was, in the order they went.
    std::vector<platform::Rect> rects_when_destroyed;
    bool fail_create = false;
    platform::ShowCommand last_show = platform::ShowCommand::Hide;

private:
    std::shared_ptr<platform::DisplayModel> model_;
};

}  // namespace yonu::testing
