#include "previous/shell/tray_actions.h"

#include "desktop/league/lcu_service.h"
#include "desktop/recording/recorder.h"
#include "platform/dialogs.h"
#include "platform/service_addresses.h"
#include "previous/clips/uploader.h"

namespace yonu::previous {

std::string previous_status_text(PreviousApp const& app) {
    std::string text = "Yonu Desktop v1.0.0\n\n";
    if (app.lcu && app.lcu->connected.load()) {
        text += "League Client: Conectado\n";
        text += "Invocador: " + app.lcu->summoner_name() + "\n";
        text += "Fase: " + gameflow_phase_to_string(app.lcu->phase.load()) + "\n";
    } else {
        text += "League Client: Nao detectado\n";
    }
    if (app.recorder && app.recorder->recording.load()) text += "\nGravacao em andamento.";
    if (app.uploader && app.uploader->busy()) text += "\nUpload em andamento...";
    return text;
}

void on_previous_tray_menu(PreviousApp& app, TrayWindowOps const& window, TrayMenuId id) {
    switch (id) {
        case TrayMenuId::Open:
            if (app.browser_alive) {
                if (window.show_front) window.show_front();
            } else if (window.open) {
                window.open(platform::web_origin() + "/home?source=desktop");
            }
            break;
        case TrayMenuId::Status:
            platform::dialogs().message_box(previous_status_text(app), "Yonu - Status",
                                            platform::MessageIcon::Information, platform::MessageButtons::Ok);
            break;
        case TrayMenuId::Exit:
            app.quit_requested = true;
            break;
        default:
            break;
    }
}

}  // namespace yonu::previous
