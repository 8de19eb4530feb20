#pragma once
// The earlier build's choices of the desktop's shared classes: each names
// what this program does differently, and the classes keep the desktop's
// behaviour by default.
#include "desktop/browser/app.h"
#include "desktop/browser/client.h"
#include "desktop/browser/local_file_handler.h"
#include "desktop/browser/tray.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/league/lcu_service.h"
#include "desktop/recording/recorder.h"
#include "desktop/recording/recording_store.h"
#include "desktop/reporting/esports_reporter.h"
#include "previous/clips/clip_generator.h"
#include "previous/shell/ui_commands.h"
#include "previous/util/rec_log.h"

namespace yonu::previous {

// The League client link reads the port and token from the client's command
// line only, never asks for the region, and stopping waits for its thread.
inline LcuOptions previous_lcu_options() {
    LcuOptions o;
    o.lockfile_fallback = false;
    o.region_lookup = false;
    o.join_without_time_limit = true;
    return o;
}

// The recorder control starts the engine without an adapter, reads its
// replies a byte at a time, checks no free space, looks for the start time
// under "timestamp_ms" and logs through the recorder line.
inline RecorderEngineOptions previous_recorder_options() {
    RecorderEngineOptions o;
    o.pass_adapter = false;
    o.replies_byte_at_a_time = true;
    o.free_disk_check = false;
    o.start_time_key = "timestamp_ms";
    o.log = [](std::string const& line) { rec_log(line); };
    return o;
}

// The recordings library knows no stems, working folders or scratch folder,
// writes sidecars without audio tracks or keys, and says which step of a
// sidecar write failed.
inline RecordingStore::Options previous_store_options() {
    RecordingStore::Options o;
    o.stems_and_scratch = false;
    o.sidecar_tracks_and_keys = false;
    o.sidecar_failure_steps = true;
    return o;
}

// The recordings library merges split matches and makes thumbnails with
// this program's clip maker.
inline RecordingStore::MergeTools previous_merge_tools() {
    RecordingStore::MergeTools t;
    t.run_ffmpeg = [](std::string const& ffmpeg, std::vector<std::string> const& args, std::string const& log_path,
                      std::uint32_t timeout_ms) {
        return ClipGenerator::run_ffmpeg(ffmpeg, args, log_path, timeout_ms, nullptr);
    };
    t.extract_thumbnail = [](std::string const& ffmpeg, std::string const& video, std::string const& jpg,
                             long long at_ms) { return ClipGenerator::extract_thumbnail(ffmpeg, video, jpg, at_ms); };
    return t;
}

// The esports events: no queue at all. Each is POSTed once on a thread of
// its own, with no retry and no order; the shutdown ends and waits for them.
inline PostQueue::Delivery previous_esports_delivery() { return {true, "[Yonu] EsportsReporter "}; }

// The browser host hands the system browser web addresses only, its local
// scheme refuses a byte range that starts at the file's size, the engine
// gets none of the graphics switches, and pages get this program's bridge
// (chosen before the web process's start-up data is made).
inline void apply_previous_browser_choices() {
    set_external_mailto_allowed(false);
    set_browser_graphics_switches(false);
    set_local_range_at_end_accepted(false);
    set_bridge_commands(previous_bridge_commands());
}

// The tray menu: open, status and, after a separator, quit; the marks of the
// newer menu are not looked at.
inline std::vector<platform::TrayMenuItem> previous_tray_menu() {
    using Item = platform::TrayMenuItem;
    auto item = [](char const* text, TrayMenuId id) { return Item{text, static_cast<int>(id), false, false}; };
    return {item("Abrir yonu", TrayMenuId::Open), item("Status", TrayMenuId::Status), Item{"", 0, true, false},
            item("Sair", TrayMenuId::Exit)};
}

// A job as this program knows it: the desktop's, whose queue-file form has
// the sixteen keys this program writes.
struct UploadJob : yonu::UploadJob {};

inline nlohmann::json upload_job_to_json(UploadJob const& job) {
    nlohmann::json e = yonu::upload_job_to_json(job);
    for (char const* key : kExtendedQueueFileKeys) e.erase(key);
    return e;
}

// The upload queue sends each file whole in one PUT (no progress, no
// cancelling mid-send), re-cuts clips by a stream copy with this program's
// clip maker, keeps its file to the sixteen keys it knows (and the account
// that queued a job, whose login alone uploads it), written to a
// fresh temporary and renamed (never written in place), never resumes at the
// finalize step, keeps no finish time, sends no thumbnails and leaves the
// scratch folder alone.
inline UploadQueueOptions previous_upload_queue_options() {
    UploadQueueOptions o;
    o.streamed_put = false;
    o.finalize_only_resume = false;
    o.record_finish_time = false;
    o.thumbnail_put = false;
    o.extended_queue_file = false;
    o.atomic_queue_file = false;
    o.clear_scratch_at_start = false;
    o.recut = [](UploadRecutRequest const& r) {
        return recut_by_stream_copy(r.ffmpegPath, r.parentPath, r.clipPath, r.startMs, r.endMs);
    };
    return o;
}

}  // namespace yonu::previous
