#include "desktop/browser/render_process_handler.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "desktop/browser/js_bridge.h"
#include "desktop/util/debug_log.h"
#include "platform/json_text.h"

namespace yonu {

bool YonuRenderProcessHandler::trusts_origin(const std::string& origin) {
    return !origin.empty() && origin != "null" && is_trusted_url(origin + "/");
}

void YonuRenderProcessHandler::on_context_created(std::shared_ptr<web::Browser> browser,
                                                  std::shared_ptr<web::Frame> frame,
                                                  std::shared_ptr<web::JsContext> context) {
    if (!frame || !frame->is_main() || !context) return;
    const std::string url = frame->url();
    if (!is_trusted_url(url)) {
        if (!url.empty() && url != "about:blank")
            dbg_log_from(log_source::kPage,
                         ("[Yonu] window.yonu NAO injetado em origem nao confiavel: " + url).c_str());
        return;
    }
    auto bridge = std::make_shared<JsBridge>(browser);
    bridge->set_context(context);
    auto object = context->create_object();
    if (!object) return;
    for (const auto& row : bridge->commands().functions)
        object->set_value(row.js_name, context->create_function(row.js_name, bridge), web::kJsPropertyReadOnly);
    if (auto global = context->global()) global->set_value("yonu", object, web::kJsPropertyReadOnly);
}

std::string build_event_dispatch_script(const std::string& event, const std::string& payload) {
    for (char c : event) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == ':' || c == '-';
        if (!ok) return {};
    }
    auto detail = yonu::platform::parse_json_or_discarded(payload);
    if (detail.is_discarded()) return {};
    // ensure_ascii keeps U+2028/U+2029 and every other non-ASCII character
    // escaped, so the text is a valid script literal on every engine.
    const std::string name_literal = nlohmann::json("yonu:" + event).dump(-1, ' ', true);
    const std::string detail_literal = detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return "window.dispatchEvent(new CustomEvent(" + name_literal + ", { detail: " + detail_literal + " }));";
}

bool YonuRenderProcessHandler::on_process_message_received(std::shared_ptr<web::Browser>,
                                                           std::shared_ptr<web::Frame> frame, web::ProcessId,
                                                           const web::ProcessMessage& message) {
    if (message.name != kResponseMessage) return false;
    // Events may carry tokens: only a trusted main frame hears them, never an
    // allow-listed external page the main frame navigated to.
    if (message.args.size() > 1 && frame && frame->is_main() && is_trusted_url(frame->url())) {
        const std::string script = build_event_dispatch_script(message.args[0], message.args[1]);
        if (!script.empty()) frame->execute_java_script(script, frame->url(), 0);
    }
    return true;
}

void apply_render_init_data(const std::string& data) {
    auto j = yonu::platform::parse_json_or_discarded(data);
    if (!j.is_object()) return;
    if (j.contains("trustedOrigins") && j["trustedOrigins"].is_array()) {
        std::vector<std::string> origins;
        for (const auto& o : j["trustedOrigins"])
            if (o.is_string()) origins.push_back(o.get<std::string>());
        set_trusted_origins(std::move(origins));
    }
    if (j.contains("bridge")) set_bridge_commands(detail::bridge_commands_from_json(j["bridge"]));
    // The web process runs another executable; its lines go to our log.
    if (j.contains("debugLog") && j["debugLog"].is_string() && !j["debugLog"].get<std::string>().empty())
        setenv("YONU_DEBUG_LOG", j["debugLog"].get<std::string>().c_str(), 1);
}

}  // namespace yonu
