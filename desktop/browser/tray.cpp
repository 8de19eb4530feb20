#include "desktop/browser/tray.h"

#include "desktop/util/strings.h"

namespace yonu {

SystemTray* SystemTray::instance_ = nullptr;

namespace detail {

std::vector<platform::TrayMenuItem> tray_menu_items(std::wstring const& version_text, bool update_ready, bool checking,
                                                    bool show_restart_admin) {
    using Item = platform::TrayMenuItem;
    auto item = [](char const* text, TrayMenuId id, bool grayed = false) {
        return Item{text, static_cast<int>(id), false, grayed};
    };
    Item const separator{"", 0, true, false};
    std::vector<Item> items;
    if (!version_text.empty()) {
        items.push_back(Item{"Yonu v" + wide_to_utf8(version_text), 0, false, true});
        items.push_back(separator);
    }
    if (update_ready) {
        items.push_back(item("Reiniciar e atualizar", TrayMenuId::RestartAndUpdate));
        items.push_back(separator);
    }
    items.push_back(item("Abrir yonu", TrayMenuId::Open));
    items.push_back(item("Status", TrayMenuId::Status));
    items.push_back(item("Mostrar fila de upload", TrayMenuId::UploadQueue));
    if (checking) {
        items.push_back(item("Verificando...", TrayMenuId::CheckUpdates, true));
    } else {
        items.push_back(
            item("Verificar atualiza\xC3\xA7\xC3\xB5"
                 "es",
                 TrayMenuId::CheckUpdates));
    }
    items.push_back(separator);
    items.push_back(item("Restaurar tamanho da janela", TrayMenuId::RestoreWindowSize));
    items.push_back(item("Obter logs", TrayMenuId::Logs));
    if (show_restart_admin) items.push_back(item("Reiniciar como administrador", TrayMenuId::RestartAsAdmin));
    items.push_back(separator);
    items.push_back(item("Sair", TrayMenuId::Exit));
    return items;
}

}  // namespace detail

SystemTray::SystemTray() { instance_ = this; }

SystemTray::~SystemTray() {
    shutdown();
    if (instance_ == this) instance_ = nullptr;
}

bool SystemTray::initialize(platform::ModuleInstance, std::function<void(TrayMenuId)> menu) {
    on_menu = std::move(menu);
    if (added) return true;
    icon = platform::make_tray_icon();
    if (!icon) return false;
    tooltip = L"yonu - Aguardando League of Legends...";
    // A tray that keeps the menu itself reads the entries as the context
    // menu would show them now.
    icon->set_menu_source([this] { return menu_items(); },
                          [this](int id) {
                              if (id != 0 && on_menu) on_menu(static_cast<TrayMenuId>(id));
                          });
    if (!icon->add(wide_to_utf8(tooltip), [](platform::TrayMouseEvent const& ev) { SystemTray::wnd_proc(ev); })) {
        icon.reset();
        return false;
    }
    added = true;
    host = icon->host();
    return true;
}

void SystemTray::shutdown() {
    if (added && icon) icon->remove();
    added = false;
    host = platform::TrayHost::None;
    icon.reset();
}

void SystemTray::set_tooltip(std::wstring const& text) {
    if (!added || !icon) return;
    tooltip = text.substr(0, kTrayTooltipMax);
    icon->set_tooltip(wide_to_utf8(tooltip));
}

void SystemTray::show_notification(std::wstring const& title, std::wstring const& text) {
    if (!added || !icon) return;
    icon->notify(wide_to_utf8(title.substr(0, kTrayBalloonTitleMax)), wide_to_utf8(text.substr(0, kTrayBalloonTextMax)),
                 kTrayBalloonTimeoutMs);
}

bool SystemTray::icon_rect(platform::Rect* out) const {
    if (!out || !added || !icon) return false;
    auto r = icon->icon_rect();
    if (!r || r->left >= r->right || r->top >= r->bottom) return false;
    *out = *r;
    return true;
}

void SystemTray::show_context_menu() {
    if (!icon) return;
    icon->show_menu(menu_items(), [](int id) {
        // The tray may have gone while the menu was open.
        SystemTray* self = instance_;
        if (id != 0 && self && self->on_menu) self->on_menu(static_cast<TrayMenuId>(id));
    });
}

void SystemTray::refresh_menu() {
    if (added && icon) icon->menu_changed();
}

std::vector<platform::TrayMenuItem> SystemTray::menu_items() const {
    if (menu_entries) return menu_entries();
    return detail::tray_menu_items(version_text, update_ready, checking, show_restart_admin);
}

void SystemTray::wnd_proc(platform::TrayMouseEvent const& event) {
    SystemTray* self = instance_;
    if (!self) return;
    self->click_point = event.at;
    switch (event.kind) {
        case platform::TrayMouse::LeftUp:
            if (self->on_click) {
                self->on_click(TrayClick::Left);
            } else if (self->on_menu) {
                self->on_menu(TrayMenuId::Open);
            }
            break;
        case platform::TrayMouse::LeftDoubleClick:
        // A status-notifier host reports no double click; its secondary
        // action (a middle click) opens the window in its place.
        case platform::TrayMouse::MiddleUp:
            if (self->on_menu) self->on_menu(TrayMenuId::Open);
            break;
        case platform::TrayMouse::RightUp:
            if (!event.shift && self->on_click) {
                self->on_click(TrayClick::Right);
            } else {
                self->show_context_menu();
            }
            break;
    }
}

}  // namespace yonu
