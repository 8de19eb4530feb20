// The browser host.
//
// Threads and processes:
// - the UI thread owns the engine (platform/browser), every browser, the
//   clients and the windows; the program's loop pumps the engine
//   (web::wait_for_work) and other threads post to it;
// - the engine's resource-loading threads run the local file scheme's
//   handlers, one request each, sharing nothing;
// - the loopback video server's HTTP library runs one event-loop thread
//   that serves "/videos/" and "/healthz", beside a small thread that cuts
//   slow request heads; stop() ends both;
// - the engine's web processes run the bridge (js_bridge,
//   render_process_handler) on their main threads, loaded as the extension
//   module built from web_process_entry.cpp.
#include "desktop/browser/app.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "desktop/browser/js_bridge.h"
#include "desktop/browser/local_file_handler.h"
#include "desktop/browser/render_process_handler.h"
#include "desktop/util/debug_log.h"

namespace yonu {

namespace {
std::atomic<bool> g_graphics_switches{true};
}  // namespace

void set_browser_graphics_switches(bool on) { g_graphics_switches = on; }

std::vector<std::pair<std::string, std::string>> browser_switches(const web::CommandLine& command_line) {
    // Nothing here lowers the engine's guards: no insecure content, no
    // insecure origins treated as secure, no private-network checks off.
    // Pages reach the loopback video server as a potentially trustworthy
    // origin (127.0.0.1) without any of that.
    std::vector<std::pair<std::string, std::string>> s = {
        {"disable-gpu-sandbox", ""},
        {"enable-media-stream", ""},
        {"disable-extensions", ""},
    };
    if (g_graphics_switches.load()) {
        s.insert(s.end(),
                 {{"use-angle", "d3d11"},
                  {"disable-gpu-vsync", ""},
                  {"disable-gpu-driver-bug-workarounds", ""},
                  {"in-process-gpu", ""},
                  {"disable-features", "Glic,GlicActor,GlicActorUi,GlicActorUiOverlay,GlicActorUiHandoffButton"}});
    }
    if (command_line.has_switch("yonu-devtools")) {
        s.emplace_back("remote-debugging-port", "9222");
        s.emplace_back("remote-debugging-address", "127.0.0.1");
    }
    return s;
}

void YonuApp::on_before_command_line_processing(const std::string&, web::CommandLine& command_line) {
    for (const auto& [name, value] : browser_switches(command_line)) {
        if (value.empty())
            command_line.append_switch(name);
        else
            command_line.append_switch_with_value(name, value);
    }
}

void YonuApp::on_register_custom_schemes(web::SchemeRegistrar& registrar) {
    registrar.add_custom_scheme("yonu", kYonuSchemeOptions);
}

void YonuApp::on_context_initialized() {
    web::register_scheme_handler_factory("yonu", "local", std::make_shared<LocalFileHandlerFactory>());
}

std::shared_ptr<web::RenderProcessHandler> YonuApp::render_process_handler() {
    if (!render_handler_) render_handler_ = std::make_shared<YonuRenderProcessHandler>();
    return render_handler_;
}

bool YonuApp::trusts_origin(const std::string& origin) {
    // The same judgement the web process makes of each frame's origin.
    return YonuRenderProcessHandler().trusts_origin(origin);
}

std::string render_init_data() {
    nlohmann::json j;
    j["trustedOrigins"] = trusted_origins();
    j["debugLog"] = debug_log_path();
    if (bridge_commands_chosen()) j["bridge"] = detail::bridge_commands_to_json(*bridge_commands());
    return j.dump();
}

}  // namespace yonu
