#include "previous/shell/main_window.h"

#include <algorithm>
#include <memory>

#include "desktop/browser/client.h"
#include "desktop/util/debug_log.h"
#include "platform/app_identity.h"
#include "platform/browser/web_engine.h"
#include "platform/display.h"
#include "platform/host_window.h"

namespace yonu::previous {

namespace web = platform::web;

namespace {

constexpr std::uint32_t kHostBackground = 0x0A0F1A;

void log(std::string const& line) { dbg_log(line.c_str()); }

void hide(PreviousApp const& app) {
    if (main_window_exists(app)) platform::host_windows().show(app.host, platform::ShowCommand::Hide);
}

// The browser exists now: it opens the last page asked for, its first one.
void open_pending_page(PreviousApp& app) {
    if (app.pending_url.empty() || !app.client) return;
    if (auto browser = app.client->GetBrowser())
        if (auto frame = browser->main_frame()) frame->load_url(app.pending_url);
    app.pending_url.clear();
}

}  // namespace

bool main_window_exists(PreviousApp const& app) { return app.host != 0 && platform::host_windows().exists(app.host); }

bool main_window_maximized(PreviousApp const& app) {
    if (!main_window_exists(app)) return false;
    auto const state = platform::current_display()->show_state(app.host);
    return state && *state == platform::ShowState::Maximized;
}

void show_main_window_front(PreviousApp const& app) {
    if (!main_window_exists(app)) return;
    auto& hw = platform::host_windows();
    auto const state = platform::current_display()->show_state(app.host);
    hw.show(app.host, state && *state == platform::ShowState::Minimized ? platform::ShowCommand::Restore
                                                                        : platform::ShowCommand::Show);
    hw.bring_to_front(app.host);
}

void open_main_window(PreviousApp& app, std::string const& url, MainWindowIpc ipc) {
    if (app.browser_alive && app.client) {
        if (auto browser = app.client->GetBrowser()) {
            if (auto frame = browser->main_frame()) frame->load_url(url);
        } else {
            app.pending_url = url;
        }
        show_main_window_front(app);
        return;
    }
    // A host whose browser is gone gives way to the new one.
    if (main_window_exists(app)) platform::host_windows().destroy(app.host);
    app.host = 0;
    app.pending_url.clear();

    auto const display = platform::current_display();
    platform::Rect const work = display ? display->system_work_area().value_or(platform::Rect{0, 0, 1280, 800})
                                        : platform::Rect{0, 0, 1280, 800};
    int const w = std::min(1280, std::max(work.width(), 1));
    int const h = std::min(800, std::max(work.height(), 1));
    platform::HostWindowParams params;
    params.class_name = platform::kAppWindowClass;
    params.title = "Yonu";
    params.background_rgb = kHostBackground;
    params.rect = {work.left + (work.width() - w) / 2, work.top + (work.height() - h) / 2,
                   work.left + (work.width() + w) / 2, work.top + (work.height() + h) / 2};
    params.proc = [&app](platform::WindowId, platform::HostEvent const& event) {
        if (event.message == platform::HostMessage::Close) hide(app);
    };
    params.hit_test = [](platform::WindowId, platform::Point) { return platform::kHitClient; };
    app.host = platform::host_windows().create(params);
    if (app.host == 0) {
        log("[Yonu] ERRO: falha ao criar janela host!");
        return;
    }
    platform::host_windows().set_child_area(app.host, {0, 0, w, h});
    app.client = std::make_shared<YonuClient>([&app] {
        log("[Yonu] Browser CEF destruido.");
        app.browser_alive = false;
    });
    app.client->on_created = [&app] { open_pending_page(app); };
    app.client->on_close_requested = [&app] {
        hide(app);
        return true;
    };
    app.client->ipc_forward = std::move(ipc);
    web::WindowInfo info;
    info.parent_window = platform::host_windows().embed_parent(app.host);
    info.width = w;
    info.height = h;
    info.title = "Yonu";
    // Made without a page: the engine makes the browser on a later turn of
    // the loop, and whichever page is asked for last by then is its first
    // one, rather than a page loaded only to be replaced at once.
    app.pending_url = url;
    if (web::create_browser(info, app.client, std::string())) {
        app.browser_alive = true;
        platform::host_windows().show(app.host, platform::ShowCommand::Show);
        log("[Yonu] Browser window created: " + url);
    } else {
        log("[Yonu] ERRO: CefBrowserHost::CreateBrowser recusou!");
        app.pending_url.clear();
        app.client.reset();
        platform::host_windows().destroy(app.host);
        app.host = 0;
    }
}

}  // namespace yonu::previous
