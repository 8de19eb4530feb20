#include "desktop/shell/remote_wiring.h"

#include <memory>
#include <string>

#include "desktop/reporting/remote_control_service.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/ui_events.h"
#include "desktop/shell/ui_task_queue.h"
#include "platform/service_addresses.h"

namespace yonu {

void on_share_viewers(nlohmann::json const& counts) {
    std::string text = counts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    post_to_ui_thread([text = std::move(text)] { send_share_viewers(current_page_sink(), text); });
}

void create_remote_control() {
    auto remote = std::make_shared<RemoteControlService>();
    remote->set_api_base(platform::api_base());
    remote->set_lcu_service(g_app.lcu.get());
    remote->set_share_viewers_callback(on_share_viewers);
    g_app.remote_control = std::move(remote);
}

}  // namespace yonu
