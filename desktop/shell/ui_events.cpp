#include "desktop/shell/ui_events.h"

#include "desktop/browser/client.h"
#include "desktop/browser/overlay.h"
#include "desktop/browser/toast.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/shell/app_state.h"

namespace yonu {

void send_to_main_page(std::string const& event, std::string const& payload) {
    if (g_app.client) g_app.client->SendToRenderer(event, payload);
}

void send_account_switched(std::string const& access_token, std::string const& refresh_token,
                           std::string const& reason) {
    nlohmann::json const payload = {{"accessToken", access_token}, {"refreshToken", refresh_token}, {"reason", reason}};
    send_to_main_page("accountSwitched", payload.dump());
}

nlohmann::json upload_queue_job_json(UploadJob const& job) {
    return {
        {"localId", job.localId},
        {"matchId", job.matchId},
        {"kind", job.kind},
        {"state", UploadQueue::state_str(job.state)},
        {"progressPct", job.progressPct},
        {"sizeBytes", job.sizeBytes},
        {"attempts", job.attempts},
        {"enqueuedAtMs", job.enqueuedAtMs},
        {"nextAttemptAtMs", job.nextAttemptAtMs},
        {"lastError", job.lastError},
        {"cloudRecordingId", job.cloudRecordingId},
        {"publicUrl", job.publicUrl},
    };
}

std::string upload_queue_payload(std::vector<UploadJob> const& jobs) {
    nlohmann::json list = nlohmann::json::array();
    for (auto const& job : jobs) list.push_back(upload_queue_job_json(job));
    return nlohmann::json{{"jobs", std::move(list)}}.dump();
}

void send_upload_queue(std::vector<UploadJob> const& jobs) {
    std::string const payload = upload_queue_payload(jobs);
    send_to_main_page("uploadQueue", payload);
    toast_upload_queue_send("uploadQueue", payload);
}

void send_tray_hint(bool seen) { send_to_main_page("trayHint", nlohmann::json{{"seen", seen}}.dump()); }

void send_overlay_command(std::string const& action) {
    overlay_send_to_renderer("overlayCommand", nlohmann::json{{"action", action}}.dump());
}

void send_recording_error(std::string const& code, std::string const& message) {
    send_to_main_page("recordingError", nlohmann::json{{"code", code}, {"message", message}}.dump());
}

}  // namespace yonu
