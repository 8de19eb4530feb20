// The program's entry in the engine's web processes: the extension module
// built from this file and the render-side sources runs the bridge there.
#include <memory>
#include <string>

#include "desktop/browser/render_process_handler.h"
#include "platform/browser/web_render.h"

namespace {

// The render-process face of the application object (the browser-process
// face, YonuApp, needs the servers and handlers of the browser process).
class YonuRenderApp : public yonu::platform::web::App {
public:
    std::shared_ptr<yonu::platform::web::RenderProcessHandler> render_process_handler() override {
        if (!handler_) handler_ = std::make_shared<yonu::YonuRenderProcessHandler>();
        return handler_;
    }

private:
    std::shared_ptr<yonu::platform::web::RenderProcessHandler> handler_;
};

}  // namespace

std::shared_ptr<yonu::platform::web::App> yonu_web_process_entry(const std::string& init_data) {
    yonu::apply_render_init_data(init_data);
    return std::make_shared<YonuRenderApp>();
}
