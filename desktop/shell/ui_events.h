#pragma once
// The events native code sends to the pages: one sender per event, each
// building its payload and delivering it to the event's receivers (the main
// page through the main browser client, the overlay, the champ-select
// window, the upload-queue window). A receiver that does not exist is
// skipped silently.
//
// UI thread only: senders on other threads post the payload text first
// (post_to_ui_thread) and call the sender from the closure.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/shell/app_state.h"
#include "desktop/shell/page_sink.h"

namespace yonu {

struct UploadJob;
struct LocalRecording;
struct ClipGenerated;
struct EncoderSupport;
struct UpdateAvailableInfo;
struct TournamentJoinResult;
namespace platform {
struct CaptureSource;
}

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

// ---------------------------------------------------------------------------
// The same senders on a given sink (the forms above use app_page_sink()),
// and every other event. Payloads are compact JSON with sorted keys; text
// that is not UTF-8 is replaced, never thrown.

// Compact JSON of a payload (bad UTF-8 replaced).
std::string event_json(nlohmann::json const& value);

void send_account_switched(PageSink const& sink, std::string const& access_token, std::string const& refresh_token,
                           std::string const& reason);
void send_upload_queue(PageSink const& sink, std::vector<UploadJob> const& jobs);
void send_tray_hint(PageSink const& sink, bool seen);
void send_overlay_command(PageSink const& sink, std::string const& action);
void send_recording_error(PageSink const& sink, std::string const& code, std::string const& message);

// The sink of the forms without one: app_page_sink(), or the one a test set
// (null: back to the real windows).
PageSink const& current_page_sink();
void set_app_page_sink_for_tests(PageSink const* sink);

// --- window, settings, coaching, update and diagnostics replies ---
// "updateStatus" -> main page.
void send_update_status(PageSink const& sink, bool has_update, UpdateAvailableInfo const& info);
// "summonerName" {"name"} -> main page.
void send_summoner_name(PageSink const& sink, std::string const& name);
// "gameflowPhase" {"phase"} -> main page.
void send_gameflow_phase(PageSink const& sink, std::string const& phase);
// "navigate" {"path"} -> main page.
void send_navigate(PageSink const& sink, std::string const& path);
// "settings": the recording block plus "storageUsageBytes" and "recordingCount" -> main page.
void send_settings(PageSink const& sink, nlohmann::json const& settings);
// "settingsSaved", "coachConfigSaved", "assistantConfigSaved": {"success":true}
// -> main page; with an error, {"success":false,"error"} instead.
void send_settings_saved(PageSink const& sink, std::string const& error = {});
void send_coach_config_saved(PageSink const& sink, std::string const& error = {});
void send_assistant_config_saved(PageSink const& sink, std::string const& error = {});
// "microphones" [{"id","label"}] -> main page.
void send_microphones(PageSink const& sink, std::vector<platform::CaptureSource> const& sources);
// "coachConfig": the coach block's text -> main page.
void send_coach_config(PageSink const& sink, std::string const& coach_json);
// "assistantConfig": the assistant block's text -> main page, champ-select
// window and overlay; `overlay_only` when the overlay has just opened.
void send_assistant_config(PageSink const& sink, std::string const& assistant_json, bool overlay_only = false);
// "windowState" {"maximized"} -> main page.
void send_window_state(PageSink const& sink, bool maximized);
// "logsFolderOpened" {"path"} -> main page.
void send_logs_folder_opened(PageSink const& sink, std::string const& path);
// "diagnostics" -> main page.
void send_diagnostics(PageSink const& sink, nlohmann::json const& diagnostics);

// --- League client, champ-select and agent replies ---
// "agenteEstado": the agent's state document, unchanged -> main page.
void send_agente_estado(PageSink const& sink, nlohmann::json const& state);
// "lolFolder" {"found","path"} -> main page.
void send_lol_folder(PageSink const& sink, std::string const& path);
// "lolFolderResult": {"success":true,"path"} or {"success":false,"error","cancelled"} -> main page.
void send_lol_folder_result(PageSink const& sink, std::string const& error, std::string const& path);
// "tournamentJoinResult" {"success","http_code","error" when not empty} -> main page.
void send_tournament_join_result(PageSink const& sink, TournamentJoinResult const& result);
// "tournamentStartResult": the finished reply text -> champ-select window, then main page.
void send_tournament_start_result(PageSink const& sink, std::string const& reply);
// "champSelectState": the session text, unchanged -> champ-select window.
void send_champ_select_state(PageSink const& sink, std::string const& session);
// "applyRunesResult", "setSpellsResult" {"success"} -> champ-select window.
void send_apply_runes_result(PageSink const& sink, bool ok);
void send_set_spells_result(PageSink const& sink, bool ok);
// "selectChampionResult" {"success","lock","championId"} -> champ-select window.
void send_select_champion_result(PageSink const& sink, bool ok, bool lock, int32_t champion_id);
// "banChampionResult" {"success","championId"} -> champ-select window.
void send_ban_champion_result(PageSink const& sink, bool ok, int32_t champion_id);
// "spectateResult": see enviar_resultado_spec (spectate.h).

// --- recordings and storage replies ---
// "recordingState" {"recording"} -> main page and overlay.
void send_recording_state(PageSink const& sink, bool recording);
// "shareViewers": an update (kept as the last text) -> overlay and
// champ-select window; without one, the last text (when any) -> overlay.
void send_share_viewers(PageSink const& sink, std::optional<std::string> const& update);
// "recordingsCleared" {"removed","storageUsageBytes"} -> main page.
void send_recordings_cleared(PageSink const& sink, int removed, int64_t storage_usage_bytes);
// "folderSelected" {"path","cancelled"} -> main page; no folder: cancelled.
void send_folder_selected(PageSink const& sink, std::optional<std::string> const& folder);
// "encoderInfo" {"nvenc","amf","qsv","x264"} -> main page.
void send_encoder_info(PageSink const& sink, EncoderSupport const& support);
// "storageUsage" {"bytes"} -> main page.
void send_storage_usage(PageSink const& sink, int64_t bytes);
// "postgameData" {"hasRecording","videoUrl"?,"events","summonerName"} -> main page.
void send_postgame_data(PageSink const& sink, nlohmann::json const& data);
// "localRecordings" {"recordings":[...]} -> main page.
nlohmann::json local_recording_json(LocalRecording const& entry);
void send_local_recordings(PageSink const& sink, std::vector<LocalRecording> const& entries);
// "localRecording": one opened recording, or {"matchId","error":"not_found"} -> main page.
void send_local_recording(PageSink const& sink, nlohmann::json const& recording);
// "localClips" {"clips":[...]} -> main page.
nlohmann::json local_clip_json(LocalRecording const& clip);
void send_local_clips(PageSink const& sink, std::vector<LocalRecording> const& clips);
// "localRecordingDeleted" {"matchId","ok"} -> main page.
void send_local_recording_deleted(PageSink const& sink, std::string const& match_id, bool ok);

// --- clips, montages and uploads ---
// "processingJobs": an array -> main page and upload-queue window.
std::string processing_jobs_payload(std::vector<AppState::ProcessingJob> const& jobs);
void send_processing_jobs(PageSink const& sink, std::vector<AppState::ProcessingJob> const& jobs);
// "clipAdjusted" {"clipPath","startMs","endMs","anchorOffsetMs","durationMs"} -> main page.
void send_clip_adjusted(PageSink const& sink, std::string const& clip_path, int64_t start_ms, int64_t end_ms,
                        int64_t anchor_ms, int64_t duration_ms);
// "clipProgress" {"matchId","startedAtMs","pct"} -> main page.
void send_clip_progress(PageSink const& sink, std::string const& match_id, int64_t started_at_ms, int32_t pct);
// "clipGenerated" -> main page; a montage adds "stemPaths".
void send_clip_generated(PageSink const& sink, std::string const& match_id, ClipGenerated const& result, bool montage);
// "clipGeneratorError" {"matchId","error"} -> main page.
void send_clip_generator_error(PageSink const& sink, std::string const& match_id, std::string const& error);
// "uploadStatus": the fixed idle status -> main page.
void send_upload_status(PageSink const& sink);

// --- events the shell and the services raise ---
// "audioActivity" {"micOn","voiceOn","me","allies"} -> overlay; also logged.
void send_audio_activity(PageSink const& sink, bool mic_on, bool voice_on, bool me, bool allies);
// "buildSuggestion": the build document, unchanged -> overlay.
void send_build_suggestion(PageSink const& sink, nlohmann::json const& build);
// "coachingAdvantageChart": the chart document, unchanged -> main page and overlay.
void send_coaching_advantage_chart(PageSink const& sink, nlohmann::json const& chart);
// "coachingInsights" {"insights":[...]} -> main page, then overlay. The
// payload is built on the coaching thread (coaching_insights_payload) and
// the text posted.
void send_coaching_insights(PageSink const& sink, std::string const& payload);
// "recordingFinished" {"path"} -> main page; nothing for an empty path.
void send_recording_finished(PageSink const& sink, std::string const& path);
// "recordingSkipped" {"reason","freeMb","dir"} -> overlay, then main page.
void send_recording_skipped(PageSink const& sink, std::string const& reason, uint64_t free_mb, std::string const& dir);
// "recordingSkippedNoAuth" {} -> main page.
void send_recording_skipped_no_auth(PageSink const& sink);

// One insight of a "coachingInsights" batch: any record with the coaching
// service's insight fields (id, text, priority, cooldownSec, expiresAtMs,
// ui, audioRef, audioPath, audioDurationMs). "audio" only with a reference.
template <class Insight>
nlohmann::json coaching_insight_json(Insight const& insight) {
    nlohmann::json j = {
        {"id", insight.id},
        {"text", insight.text},
        {"priority", insight.priority},
        {"cooldownSec", insight.cooldownSec},
        {"expiresAtMs", insight.expiresAtMs},
        {"ui", insight.ui},
    };
    if (!insight.audioRef.empty())
        j["audio"] = {
            {"ref", insight.audioRef}, {"localPath", insight.audioPath}, {"durationMs", insight.audioDurationMs}};
    return j;
}

template <class Insight>
std::string coaching_insights_payload(std::vector<Insight> const& batch) {
    nlohmann::json list = nlohmann::json::array();
    for (auto const& insight : batch) list.push_back(coaching_insight_json(insight));
    return event_json(nlohmann::json{{"insights", std::move(list)}});
}

}  // namespace yonu
