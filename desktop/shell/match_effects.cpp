#include "desktop/shell/match_effects.h"

#include "desktop/browser/champ_select_window.h"
#include "desktop/browser/overlay.h"
#include "desktop/browser/toast.h"
#include "desktop/browser/tray.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/host_window.h"
#include "desktop/shell/page_sink.h"

namespace yonu {

MatchEffects real_match_effects() {
    MatchEffects e;
    e.show_match_found = [](std::string const& url) { toast_match_found_show(g_app.instance, url); };
    e.hide_match_found = [] { toast_match_found_hide(); };
    e.show_compact_window = [](std::string const& url) { champ_select_window::show(g_app.instance, url); };
    e.hide_compact_window = [] { champ_select_window::hide(); };
    e.navigate = [](std::string const& url) { navigate_cef(url); };
    e.set_tooltip = [](std::wstring const& text) {
        if (g_app.tray) g_app.tray->set_tooltip(text);
    };
    e.hide_overlay = [] { overlay_hide(); };
    e.send_main = [](std::string const& event, std::string const& payload) { app_page_sink().main(event, payload); };
    e.send_compact = [](std::string const& event, std::string const& payload) {
        app_page_sink().champ_select(event, payload);
    };
    return e;
}

MatchEffects& match_effects() {
    static MatchEffects effects = real_match_effects();
    return effects;
}

}  // namespace yonu
