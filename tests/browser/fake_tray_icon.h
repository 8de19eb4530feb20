#pragma once
// A model of the system tray for tests: what was added, shown and asked;
// install it with platform::set_tray_icon_factory.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray_icon.h"

namespace yonu::testing {

// The system tray as the tests see it.
struct TrayModel {
    bool accept_add = true;
    bool shown = false;
    std::string tooltip;
    std::string balloon_title, balloon_text;
    int balloon_timeout = 0;
    std::optional<platform::Rect> rect;
    std::function<void(platform::TrayMouseEvent const&)> on_mouse;
    std::vector<platform::TrayMenuItem> last_menu;
    int menus = 0;
    std::function<void(int)> menu_done;
};

class FakeTrayIcon : public platform::TrayIcon {
public:
    explicit FakeTrayIcon(TrayModel* m) : m_(m) {}
    bool add(std::string const& tooltip, std::function<void(platform::TrayMouseEvent const&)> on_mouse) override {
        if (!m_->accept_add) return false;
        m_->shown = true;
        m_->tooltip = tooltip;
        m_->on_mouse = std::move(on_mouse);
        return true;
    }
    bool set_tooltip(std::string const& t) override {
        m_->tooltip = t;
        return true;
    }
    bool notify(std::string const& title, std::string const& text, int timeout) override {
        m_->balloon_title = title;
        m_->balloon_text = text;
        m_->balloon_timeout = timeout;
        return true;
    }
    void remove() override { m_->shown = false; }
    std::optional<platform::Rect> icon_rect() override { return m_->shown ? m_->rect : std::nullopt; }
    void show_menu(std::vector<platform::TrayMenuItem> const& items, std::function<void(int)> done) override {
        m_->last_menu = items;
        ++m_->menus;
        m_->menu_done = std::move(done);
    }

private:
    TrayModel* m_;
};

}  // namespace yonu::testing
