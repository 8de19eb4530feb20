#include "desktop/shell/ui_events.h"

#include "desktop/browser/js_bridge.h"
#include "desktop/browser/local_http_server.h"
#include "desktop/clips/clip_generator.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/league/lcu_service.h"
#include "desktop/recording/recorder.h"
#include "desktop/recording/recording_store.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/update_checker.h"
#include "desktop/util/debug_log.h"
#include "platform/audio_sources.h"

namespace yonu {

namespace {

PageSink const* g_test_sink = nullptr;

std::string url_or_empty(std::string const& path) { return path.empty() ? std::string() : build_local_file_url(path); }

}  // namespace

PageSink const& current_page_sink() { return g_test_sink ? *g_test_sink : app_page_sink(); }

void set_app_page_sink_for_tests(PageSink const* sink) { g_test_sink = sink; }

std::string event_json(nlohmann::json const& value) { return detail::dump_json(value); }

void send_to_main_page(std::string const& event, std::string const& payload) {
    current_page_sink().main(event, payload);
}

void send_account_switched(std::string const& access_token, std::string const& refresh_token,
                           std::string const& reason) {
    send_account_switched(current_page_sink(), access_token, refresh_token, reason);
}

void send_account_switched(PageSink const& sink, std::string const& access_token, std::string const& refresh_token,
                           std::string const& reason) {
    nlohmann::json const payload = {{"accessToken", access_token}, {"refreshToken", refresh_token}, {"reason", reason}};
    sink.main("accountSwitched", event_json(payload));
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
    return event_json(nlohmann::json{{"jobs", std::move(list)}});
}

void send_upload_queue(std::vector<UploadJob> const& jobs) { send_upload_queue(current_page_sink(), jobs); }

void send_upload_queue(PageSink const& sink, std::vector<UploadJob> const& jobs) {
    sink.queue_pages("uploadQueue", upload_queue_payload(jobs));
}

void send_tray_hint(bool seen) { send_tray_hint(current_page_sink(), seen); }

void send_tray_hint(PageSink const& sink, bool seen) { sink.main("trayHint", event_json({{"seen", seen}})); }

void send_overlay_command(std::string const& action) { send_overlay_command(current_page_sink(), action); }

void send_overlay_command(PageSink const& sink, std::string const& action) {
    sink.overlay("overlayCommand", event_json({{"action", action}}));
}

void send_recording_error(std::string const& code, std::string const& message) {
    send_recording_error(current_page_sink(), code, message);
}

void send_recording_error(PageSink const& sink, std::string const& code, std::string const& message) {
    sink.main("recordingError", event_json({{"code", code}, {"message", message}}));
}

// --- window, settings, coaching, update and diagnostics replies ---

void send_update_status(PageSink const& sink, bool has_update, UpdateAvailableInfo const& info) {
    sink.main("updateStatus", event_json({
                                  {"hasUpdate", has_update},
                                  {"currentVersion", info.currentVersion},
                                  {"newVersion", info.version},
                                  {"releaseNotes", info.releaseNotes},
                                  {"releaseDate", info.releaseDate},
                                  {"forceUpdate", info.forceUpdate},
                                  {"filesChanged", info.filesChanged},
                                  {"downloadSize", info.downloadSize},
                              }));
}

void send_summoner_name(PageSink const& sink, std::string const& name) {
    sink.main("summonerName", event_json({{"name", name}}));
}

void send_gameflow_phase(PageSink const& sink, std::string const& phase) {
    sink.main("gameflowPhase", event_json({{"phase", phase}}));
}

void send_navigate(PageSink const& sink, std::string const& path) {
    sink.main("navigate", event_json({{"path", path}}));
}

void send_settings(PageSink const& sink, nlohmann::json const& settings) {
    sink.main("settings", event_json(settings));
}

namespace {

// A save the page asked for: {"success":true}, or a refusal with its reason.
std::string saved_reply(std::string const& error) {
    if (error.empty()) return R"({"success":true})";
    return event_json(nlohmann::json{{"success", false}, {"error", error}});
}

}  // namespace

void send_settings_saved(PageSink const& sink, std::string const& error) {
    sink.main("settingsSaved", saved_reply(error));
}

void send_coach_config_saved(PageSink const& sink, std::string const& error) {
    sink.main("coachConfigSaved", saved_reply(error));
}

void send_assistant_config_saved(PageSink const& sink, std::string const& error) {
    sink.main("assistantConfigSaved", saved_reply(error));
}

void send_microphones(PageSink const& sink, std::vector<platform::CaptureSource> const& sources) {
    nlohmann::json list = nlohmann::json::array();
    for (auto const& s : sources) list.push_back({{"id", s.id}, {"label", s.label}});
    sink.main("microphones", event_json(list));
}

void send_coach_config(PageSink const& sink, std::string const& coach_json) { sink.main("coachConfig", coach_json); }

void send_assistant_config(PageSink const& sink, std::string const& assistant_json, bool overlay_only) {
    if (!overlay_only) {
        sink.main("assistantConfig", assistant_json);
        sink.champ_select("assistantConfig", assistant_json);
    }
    sink.overlay("assistantConfig", assistant_json);
}

void send_window_state(PageSink const& sink, bool maximized) {
    sink.main("windowState", event_json({{"maximized", maximized}}));
}

void send_logs_folder_opened(PageSink const& sink, std::string const& path) {
    sink.main("logsFolderOpened", event_json({{"path", path}}));
}

void send_diagnostics(PageSink const& sink, nlohmann::json const& diagnostics) {
    sink.main("diagnostics", event_json(diagnostics));
}

// --- League client, champ-select and agent replies ---

void send_agente_estado(PageSink const& sink, nlohmann::json const& state) {
    sink.main("agenteEstado", event_json(state));
}

void send_lol_folder(PageSink const& sink, std::string const& path) {
    sink.main("lolFolder", event_json({{"found", !path.empty()}, {"path", path}}));
}

void send_lol_folder_result(PageSink const& sink, std::string const& error, std::string const& path) {
    static constexpr char kCancelText[] = "Escolha a pasta do League of Legends pra assistir.";
    nlohmann::json const reply =
        error.empty() ? nlohmann::json{{"success", true}, {"path", path}}
                      : nlohmann::json{{"success", false}, {"error", error}, {"cancelled", error == kCancelText}};
    sink.main("lolFolderResult", event_json(reply));
}

void send_tournament_join_result(PageSink const& sink, TournamentJoinResult const& result) {
    nlohmann::json reply = {{"success", result.ok}, {"http_code", result.http_status}};
    if (!result.error.empty()) reply["error"] = result.error;
    sink.main("tournamentJoinResult", event_json(reply));
}

void send_tournament_start_result(PageSink const& sink, std::string const& reply) {
    sink.champ_select("tournamentStartResult", reply);
    sink.main("tournamentStartResult", reply);
}

void send_champ_select_state(PageSink const& sink, std::string const& session) {
    sink.champ_select("champSelectState", session);
}

void send_apply_runes_result(PageSink const& sink, bool ok) {
    sink.champ_select("applyRunesResult", event_json({{"success", ok}}));
}

void send_set_spells_result(PageSink const& sink, bool ok) {
    sink.champ_select("setSpellsResult", event_json({{"success", ok}}));
}

void send_select_champion_result(PageSink const& sink, bool ok, bool lock, int32_t champion_id) {
    sink.champ_select("selectChampionResult",
                      event_json({{"success", ok}, {"lock", lock}, {"championId", champion_id}}));
}

void send_ban_champion_result(PageSink const& sink, bool ok, int32_t champion_id) {
    sink.champ_select("banChampionResult", event_json({{"success", ok}, {"championId", champion_id}}));
}

// --- recordings and storage replies ---

void send_recording_state(PageSink const& sink, bool recording) {
    std::string const payload = event_json({{"recording", recording}});
    sink.main("recordingState", payload);
    sink.overlay("recordingState", payload);
}

void send_share_viewers(PageSink const& sink, std::optional<std::string> const& update) {
    if (update) {
        g_last_share_viewers = *update;
        sink.overlay("shareViewers", *update);
        sink.champ_select("shareViewers", *update);
        return;
    }
    if (!g_last_share_viewers.empty()) sink.overlay("shareViewers", g_last_share_viewers);
}

void send_recordings_cleared(PageSink const& sink, int removed, int64_t storage_usage_bytes) {
    sink.main("recordingsCleared", event_json({{"removed", removed}, {"storageUsageBytes", storage_usage_bytes}}));
}

void send_folder_selected(PageSink const& sink, std::optional<std::string> const& folder) {
    sink.main("folderSelected", event_json({{"path", folder.value_or("")}, {"cancelled", !folder.has_value()}}));
}

void send_encoder_info(PageSink const& sink, EncoderSupport const& support) {
    sink.main(
        "encoderInfo",
        event_json({{"nvenc", support.nvenc}, {"amf", support.amf}, {"qsv", support.qsv}, {"x264", support.x264}}));
}

void send_storage_usage(PageSink const& sink, int64_t bytes) {
    sink.main("storageUsage", event_json({{"bytes", bytes}}));
}

void send_postgame_data(PageSink const& sink, nlohmann::json const& data) {
    sink.main("postgameData", event_json(data));
}

nlohmann::json local_recording_json(LocalRecording const& entry) {
    return {
        {"matchId", entry.matchId},           {"gameId", entry.gameId},
        {"platformId", entry.platformId},     {"path", entry.path},
        {"sidecarPath", entry.sidecarPath},   {"videoUrl", url_or_empty(entry.path)},
        {"championName", entry.championName}, {"gameName", entry.gameName},
        {"tagLine", entry.tagLine},           {"recordedAtMs", entry.recordedAtMs},
        {"durationMs", entry.durationMs},     {"sizeBytes", entry.sizeBytes},
    };
}

void send_local_recordings(PageSink const& sink, std::vector<LocalRecording> const& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (auto const& e : entries) list.push_back(local_recording_json(e));
    sink.main("localRecordings", event_json({{"recordings", std::move(list)}}));
}

void send_local_recording(PageSink const& sink, nlohmann::json const& recording) {
    sink.main("localRecording", event_json(recording));
}

nlohmann::json local_clip_json(LocalRecording const& clip) {
    return {
        {"matchId", clip.matchId},
        {"parentGameId", clip.parentGameId},
        {"path", clip.path},
        {"sidecarPath", clip.sidecarPath},
        {"videoUrl", url_or_empty(clip.path)},
        {"thumbUrl", url_or_empty(clip.thumbPath)},
        {"title", clip.title},
        {"anchorOffsetMs", clip.anchorOffsetMs},
        {"startMs", clip.startMs},
        {"endMs", clip.endMs},
        {"durationMs", clip.durationMs},
        {"recordedAtMs", clip.recordedAtMs},
        {"sizeBytes", clip.sizeBytes},
        {"championName", clip.championName},
    };
}

void send_local_clips(PageSink const& sink, std::vector<LocalRecording> const& clips) {
    nlohmann::json list = nlohmann::json::array();
    for (auto const& c : clips) list.push_back(local_clip_json(c));
    sink.main("localClips", event_json({{"clips", std::move(list)}}));
}

void send_local_recording_deleted(PageSink const& sink, std::string const& match_id, bool ok) {
    sink.main("localRecordingDeleted", event_json({{"matchId", match_id}, {"ok", ok}}));
}

// --- clips, montages and uploads ---

std::string processing_jobs_payload(std::vector<AppState::ProcessingJob> const& jobs) {
    nlohmann::json list = nlohmann::json::array();
    for (auto const& job : jobs)
        list.push_back({{"id", job.id},
                        {"matchId", job.matchId},
                        {"title", job.title},
                        {"startedAtMs", job.startedAtMs},
                        {"progressPct", job.progressPct}});
    return event_json(list);
}

void send_processing_jobs(PageSink const& sink, std::vector<AppState::ProcessingJob> const& jobs) {
    sink.queue_pages("processingJobs", processing_jobs_payload(jobs));
}

void send_clip_adjusted(PageSink const& sink, std::string const& clip_path, int64_t start_ms, int64_t end_ms,
                        int64_t anchor_ms, int64_t duration_ms) {
    sink.main("clipAdjusted", event_json({{"clipPath", clip_path},
                                          {"startMs", start_ms},
                                          {"endMs", end_ms},
                                          {"anchorOffsetMs", anchor_ms},
                                          {"durationMs", duration_ms}}));
}

void send_clip_progress(PageSink const& sink, std::string const& match_id, int64_t started_at_ms, int32_t pct) {
    sink.main("clipProgress", event_json({{"matchId", match_id}, {"startedAtMs", started_at_ms}, {"pct", pct}}));
}

void send_clip_generated(PageSink const& sink, std::string const& match_id, ClipGenerated const& result, bool montage) {
    nlohmann::json reply = {
        {"matchId", match_id},           {"clipPath", result.videoPath},
        {"thumbPath", result.thumbPath}, {"sidecarPath", result.sidecarPath},
        {"title", result.title},         {"startMs", result.startMs},
        {"endMs", result.endMs},
    };
    if (montage) reply["stemPaths"] = result.stemFiles;
    sink.main("clipGenerated", event_json(reply));
}

void send_clip_generator_error(PageSink const& sink, std::string const& match_id, std::string const& error) {
    sink.main("clipGeneratorError", event_json({{"matchId", match_id}, {"error", error}}));
}

void send_upload_status(PageSink const& sink) {
    sink.main("uploadStatus", R"({"status":"idle","recordingId":"","error":""})");
}

// --- events the shell and the services raise ---

void send_audio_activity(PageSink const& sink, bool mic_on, bool voice_on, bool me, bool allies) {
    std::string const payload = event_json({{"micOn", mic_on}, {"voiceOn", voice_on}, {"me", me}, {"allies", allies}});
    dbg_log(("[AudioActivity] " + payload).c_str());
    sink.overlay("audioActivity", payload);
}

void send_build_suggestion(PageSink const& sink, nlohmann::json const& build) {
    sink.overlay("buildSuggestion", event_json(build));
}

void send_coaching_advantage_chart(PageSink const& sink, nlohmann::json const& chart) {
    std::string const payload = event_json(chart);
    sink.main("coachingAdvantageChart", payload);
    sink.overlay("coachingAdvantageChart", payload);
}

void send_coaching_insights(PageSink const& sink, std::string const& payload) {
    sink.main("coachingInsights", payload);
    sink.overlay("coachingInsights", payload);
}

void send_recording_finished(PageSink const& sink, std::string const& path) {
    if (!path.empty()) sink.main("recordingFinished", event_json({{"path", path}}));
}

void send_recording_skipped(PageSink const& sink, std::string const& reason, uint64_t free_mb, std::string const& dir) {
    std::string const payload = event_json({{"reason", reason}, {"freeMb", free_mb}, {"dir", dir}});
    sink.overlay("recordingSkipped", payload);
    sink.main("recordingSkipped", payload);
}

void send_recording_skipped_no_auth(PageSink const& sink) { sink.main("recordingSkippedNoAuth", "{}"); }

}  // namespace yonu
