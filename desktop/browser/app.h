#pragma once
// The browser engine's application object: handed to the engine in every
// process. Sets the engine's switches, registers the "yonu" scheme and,
// once the browser process's engine context exists, the local file
// scheme's handler factory; supplies the render-process handler.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/browser/web_engine.h"
#include "platform/browser/web_render.h"

namespace yonu {

namespace web = platform::web;

// Scheme options of "yonu": standard, secure, CORS-enabled, CSP-bypassing,
// fetch-enabled.
inline constexpr int kYonuSchemeOptions = web::kSchemeStandard | web::kSchemeSecure | web::kSchemeCorsEnabled |
                                          web::kSchemeCspBypassing | web::kSchemeFetchEnabled;
static_assert(kYonuSchemeOptions == 121);

// Whether the switches tune the graphics (ANGLE backend, vsync, in-process
// GPU, features off), the default; a build made before them turns them off.
// Process-wide, set before the engine starts.
void set_browser_graphics_switches(bool on);

// The switches the application adds, in order, for a process whose command
// line is `command_line` (remote debugging only with "yonu-devtools").
std::vector<std::pair<std::string, std::string>> browser_switches(const web::CommandLine& command_line);

class YonuApp : public web::App {
public:
    void on_before_command_line_processing(const std::string& process_type, web::CommandLine& command_line) override;
    void on_register_custom_schemes(web::SchemeRegistrar& registrar) override;
    void on_context_initialized() override;
    std::shared_ptr<web::RenderProcessHandler> render_process_handler() override;
    bool trusts_origin(const std::string& origin) override;

private:
    std::shared_ptr<web::RenderProcessHandler> render_handler_;
};

// What the browser process hands to every web process (the trusted origins,
// the debug log's path and a chosen bridge command set);
// Settings::render_init_data.
std::string render_init_data();

}  // namespace yonu
