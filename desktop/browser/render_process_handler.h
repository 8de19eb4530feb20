#pragma once
// The render-process side of the program: installs window.yonu in trusted
// main frames and turns "yonu_response" messages into "yonu:" DOM events.
// Runs on the web process's main thread; keeps no state of its own.
#include <memory>
#include <string>

#include "platform/browser/web_render.h"

namespace yonu {

namespace web = platform::web;

class YonuRenderProcessHandler : public web::RenderProcessHandler {
public:
    void on_context_created(std::shared_ptr<web::Browser> browser, std::shared_ptr<web::Frame> frame,
                            std::shared_ptr<web::JsContext> context) override;
    void on_context_released(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame>,
                             std::shared_ptr<web::JsContext>) override {}
    bool on_process_message_received(std::shared_ptr<web::Browser> browser, std::shared_ptr<web::Frame> frame,
                                     web::ProcessId source, const web::ProcessMessage& message) override;
    // The URL trust rule, for a frame's origin (an opaque "null" never).
    bool trusts_origin(const std::string& origin) override;
};

// The script that dispatches one native event in a page, or "" when the
// event cannot be dispatched safely: the name must be made of letters,
// digits, '_', ':' and '-', and the payload must be JSON (it is parsed and
// written out again by us, so nothing of it runs as script).
std::string build_event_dispatch_script(const std::string& event, const std::string& payload);

// Reads what the browser process handed to this web process
// (render_init_data() of app.h): trusted origins, the debug log's path and
// the bridge's command set when the program chose one.
void apply_render_init_data(const std::string& data);

}  // namespace yonu
