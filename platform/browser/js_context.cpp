#include "platform/browser/web_render.h"

namespace yonu::platform::web {

namespace {
thread_local std::shared_ptr<JsContext> t_current;
}

std::shared_ptr<JsContext> current_context() { return t_current; }

void set_current_context(std::shared_ptr<JsContext> context) { t_current = std::move(context); }

}  // namespace yonu::platform::web
