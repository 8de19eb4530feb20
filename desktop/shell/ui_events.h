#pragma once
// The events native code sends to the pages: one sender per event, each
// building its payload and delivering it to the event's receivers (the main
// page through the main browser client, the overlay, the champ-select
// window, the upload-queue window). A receiver that does not exist is
// skipped silently.
//
// UI thread only: senders on other threads post the payload text first
// (post_to_ui_thread) and call the sender from the closure.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace yonu {

struct UploadJob;

// The main page, when the main browser client exists.
void send_to_main_page(std::string const& event, std::string const& payload);

// "accountSwitched" {"accessToken","refreshToken","reason"} -> main page.
void send_account_switched(std::string const& access_token, std::string const& refresh_token,
                           std::string const& reason);

// "uploadQueue" {"jobs":[...]} -> main page and upload-queue window.
nlohmann::json upload_queue_job_json(UploadJob const& job);
std::string upload_queue_payload(std::vector<UploadJob> const& jobs);
void send_upload_queue(std::vector<UploadJob> const& jobs);

// "trayHint" {"seen": flag} -> main page.
void send_tray_hint(bool seen);

// "overlayCommand" {"action": action} -> overlay.
void send_overlay_command(std::string const& action);

// "recordingError" {"code","message"} -> main page.
void send_recording_error(std::string const& code, std::string const& message);

}  // namespace yonu
