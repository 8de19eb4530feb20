// Recordings, storage and local-file commands; clip and montage commands;
// upload commands.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

#include "desktop/browser/local_file_handler.h"
#include "desktop/browser/local_http_server.h"
#include "desktop/clips/clip_plan.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/core/config_manager.h"
#include "desktop/recording/recorder.h"
#include "desktop/recording/recording_store.h"
#include "desktop/shell/ui_commands.h"
#include "desktop/shell/ui_events.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "platform/json_text.h"
#include "platform/service_addresses.h"

namespace yonu {

using namespace ipc_detail;

namespace {

namespace fs = std::filesystem;

void log_line(std::string const& line) { dbg_log(line.c_str()); }

// Millisecond values beyond what a double holds exactly are refused, so
// the sums and differences below never overflow.
constexpr double kMaxMs = 9007199254740992.0;

std::optional<int64_t> ms_value(nlohmann::json const& value) {
    if (!value.is_number()) return std::nullopt;
    double const d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > kMaxMs) return std::nullopt;
    return static_cast<int64_t>(d);
}

int64_t wall_ms(IpcContext const& ctx) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock->system_now().time_since_epoch()).count();
}

nlohmann::json read_json(std::string const& path) {
    std::string text;
    if (path.empty() || !read_file(path, text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return yonu::platform::parse_json_or_discarded(text);
}

std::string dump_file_json(nlohmann::json const& doc) {
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string recordings_root(IpcContext const& ctx) { return ctx.app.store ? ctx.app.store->dir() : std::string(); }

// The folder itself or one inside the recordings folder, after links.
bool folder_in_recordings(std::string const& folder, std::string const& root) {
    std::error_code ec;
    if (root.empty() || !fs::is_directory(fs::u8path(folder), ec)) return false;
    fs::path const target = fs::canonical(fs::u8path(folder), ec);
    if (ec) return false;
    fs::path const base = fs::canonical(fs::u8path(root), ec);
    if (ec) return false;
    return target == base || LocalFileHandler::IsInsideRoots(target.string(), {base.string()});
}

// The library only takes a sidecar it can parse, and finds a match by what
// the sidecar says: a recording whose sidecar stopped parsing is no longer
// found. A match video with a sidecar file beside it that did not parse is
// then what the page's match id most likely named.
bool unreadable_sidecar_present(RecordingStore const& store, LocalRecording const& found) {
    std::error_code ec;
    if (!found.path.empty()) return fs::exists(fs::u8path(recording_store_detail::sidecar_path_for(found.path)), ec);
    for (auto const& e : store.list()) {
        if (e.kind == "clip" || !e.sidecarPath.empty()) continue;
        if (fs::exists(fs::u8path(recording_store_detail::sidecar_path_for(e.path)), ec)) return true;
    }
    return false;
}

void reveal_file(IpcContext& ctx, std::string const& payload) {
    auto const path = string_at(parse_payload(payload), "path").value_or("");
    if (path.empty()) return;
    std::error_code ec;
    std::string const root = recordings_root(ctx);
    if (root.empty() || !fs::is_regular_file(fs::u8path(path), ec) || !LocalFileHandler::IsInsideRoots(path, {root})) {
        log_line("[Yonu] revealFile recusado (fora da pasta de gravacoes): " + utf8_prefix(path, 200));
        return;
    }
    fs::path const file = fs::canonical(fs::u8path(path), ec);
    if (ec) return;
    ctx.ops.reveal_in_file_manager(file.string());
}

void open_dir_in_explorer(IpcContext& ctx, std::string const& payload) {
    std::string folder;
    if (!payload.empty()) folder = string_at(parse_payload(payload), "path").value_or("");
    if (folder.empty() && ctx.app.config) folder = ctx.app.config->recording.outputDir;
    if (folder.empty()) return;
    if (!folder_in_recordings(folder, recordings_root(ctx))) {
        log_line("[Yonu] openDirInExplorer recusado (fora da pasta de gravacoes): " + utf8_prefix(folder, 200));
        return;
    }
    std::error_code ec;
    ctx.ops.open_in_file_manager(fs::canonical(fs::u8path(folder), ec).string());
}

void clear_old_recordings(IpcContext& ctx) {
    if (!ctx.app.store) return;
    auto& store = *ctx.app.store;
    // Kept: the recording in progress, every video still waiting to upload,
    // and entries whose sidecar could not be read (nothing says what they are).
    std::set<std::string> keep;
    if (ctx.app.recorder && ctx.app.recorder->recording.load()) keep.insert(ctx.app.recorder->output_path());
    if (ctx.app.upload_queue) {
        auto pending = ctx.app.upload_queue->pending_video_paths();
        keep.insert(pending.begin(), pending.end());
    }
    for (auto const& entry : store.list())
        if (entry.sidecarPath.empty()) keep.insert(entry.path);
    int const removed = store.enforce_quota(0, keep);
    store.remove_leftovers();
    send_recordings_cleared(ctx.sink, removed, store.storage_usage_bytes());
}

void browse_folder(IpcContext& ctx, std::string const& payload) {
    std::string start;
    if (!payload.empty()) start = string_at(parse_payload(payload), "currentDir").value_or("");
    auto post = ctx.result_poster();
    IpcContext* c = &ctx;
    DesktopOps* ops = &ctx.ops;
    ctx.start_worker([post, c, ops, start] {
        auto chosen = ops->escolher_pasta("Selecione a pasta de gravacoes", start);
        post([c, chosen] { send_folder_selected(c->sink, chosen); });
    });
}

void get_encoder_info(IpcContext& ctx) {
    if (!ctx.app.client) return;
    std::shared_ptr<Recorder> const recorder = ctx.app.recorder;
    if (!recorder || !recorder->initialized.load()) {
        send_encoder_info(ctx.sink, EncoderSupport{});
        return;
    }
    // The engine answers after whatever exchange it is in (a start can take
    // many seconds): the question waits on a worker, not on the UI thread.
    auto post = ctx.result_poster();
    IpcContext* c = &ctx;
    ctx.start_worker([post, c, recorder] {
        EncoderSupport const support = recorder->probe_encoders();
        post([c, support] { send_encoder_info(c->sink, support); });
    });
}

void get_postgame_data(IpcContext& ctx) {
    if (!ctx.app.client) return;
    std::string const& path = ctx.app.last_video_path;
    nlohmann::json data = {{"hasRecording", !path.empty()}};
    if (!path.empty()) {
        std::string const url = build_local_file_url(path);
        data["videoUrl"] = url;
        // The query holds the loopback server's token.
        log_line("[Yonu] postgame videoUrl=" + url.substr(0, url.find('?')));
        log_line("[Yonu] postgame rawPath=" + path);
    } else {
        log_line("[Yonu] postgame: last_video_path is empty");
    }
    nlohmann::json events = nlohmann::json::array();
    if (!ctx.app.last_game_json.empty()) {
        events = yonu::platform::parse_json_or_discarded(ctx.app.last_game_json);
        if (events.is_discarded()) events = nlohmann::json::array();
    }
    data["events"] = std::move(events);
    data["summonerName"] = ctx.app.riot_id;
    send_postgame_data(ctx.sink, data);
}

void list_local_recordings(IpcContext& ctx) {
    if (!ctx.app.client || !ctx.app.store) {
        log_line("[Yonu] listLocalRecordings: cef_client or store null");
        return;
    }
    auto const entries = ctx.app.store->list();
    log_line("[Yonu] listLocalRecordings: " + std::to_string(entries.size()) + " entries in " + ctx.app.store->dir());
    send_local_recordings(ctx.sink, entries);
}

void open_local_recording(IpcContext& ctx, std::string const& payload) {
    auto const doc = parse_payload(payload);
    if (doc.is_discarded()) return;
    auto const match_id = string_at(doc, "matchId").value_or("");
    if (match_id.empty()) {
        log_line("[Yonu] openLocalRecording: missing matchId");
        return;
    }
    emitir_gravacao_aberta(ctx, match_id);
}

void set_timeline_offset(IpcContext& ctx, std::string const& payload) {
    auto const doc = parse_payload(payload);
    if (!doc.is_object()) return;
    // A field of another type is refused before anything is read or written.
    std::string match_id;
    if (auto it = doc.find("matchId"); it != doc.end()) {
        if (!it->is_string()) return;
        match_id = it->get<std::string>();
    }
    if (match_id.empty() || !ctx.app.store) return;
    int64_t offset = 0;
    if (auto it = doc.find("offsetMs"); it != doc.end()) {
        auto value = ms_value(*it);
        if (!value) return;
        offset = *value;
    }
    LocalRecording const rec = ctx.app.store->find_by_match_id(match_id);
    if (rec.sidecarPath.empty()) {
        log_line(unreadable_sidecar_present(*ctx.app.store, rec) ? "[Yonu] setTimelineOffset: sidecar ilegivel"
                                                                 : "[Yonu] setTimelineOffset: gravacao sem sidecar");
        return;
    }
    nlohmann::json sidecar = read_json(rec.sidecarPath);
    if (!sidecar.is_object()) {
        log_line("[Yonu] setTimelineOffset: sidecar ilegivel");
        return;
    }
    if (offset != 0)
        sidecar["timelineOffsetMs"] = offset;
    else
        sidecar.erase("timelineOffsetMs");
    if (!write_file_atomic(rec.sidecarPath, dump_file_json(sidecar))) {
        log_line("[Yonu] setTimelineOffset: falhou ao gravar o sidecar");
        return;
    }
    log_line("[Yonu] Linha do tempo de " + match_id + " ajustada em " + std::to_string(offset) + " ms");
    emitir_gravacao_aberta(ctx, match_id);
}

void delete_local_recording(IpcContext& ctx, std::string const& payload) {
    if (!ctx.app.store) return;
    auto const match_id = string_at(parse_payload(payload), "matchId").value_or("");
    if (match_id.empty()) return;
    LocalRecording const rec = ctx.app.store->find_by_match_id(match_id);
    bool const ok = !rec.path.empty() && rec.gameId > 0 && ctx.app.store->delete_by_game_id(rec.gameId);
    send_local_recording_deleted(ctx.sink, match_id, ok);
}

}  // namespace

void ipc_detail::emitir_gravacao_aberta(IpcContext& ctx, std::string const& match_id) {
    if (!ctx.app.store || !ctx.app.client) return;
    LocalRecording const rec = ctx.app.store->find_by_match_id(match_id);
    if (rec.path.empty()) {
        send_local_recording(ctx.sink, {{"matchId", match_id}, {"error", "not_found"}});
        return;
    }
    nlohmann::json reply = {
        {"matchId", match_id},
        {"videoUrl", build_local_file_url(rec.path)},
        {"path", rec.path},
        {"durationMs", rec.durationMs},
    };
    if (!rec.thumbPath.empty()) reply["thumbUrl"] = build_local_file_url(rec.thumbPath);
    nlohmann::json events = nlohmann::json::array();
    nlohmann::json tracks = nlohmann::json::array();
    nlohmann::json keys = nlohmann::json::array();
    nlohmann::json defs = nlohmann::json::object();
    int64_t offset = 0;
    if (!rec.sidecarPath.empty()) {
        nlohmann::json const sidecar = read_json(rec.sidecarPath);
        if (sidecar.is_object()) {
            if (auto it = sidecar.find("events"); it != sidecar.end() && it->is_array()) events = *it;
            if (auto it = sidecar.find("audioTracks"); it != sidecar.end() && it->is_array()) tracks = *it;
            if (auto it = sidecar.find("inputKeys"); it != sidecar.end() && it->is_array()) keys = *it;
            if (auto it = sidecar.find("inputKeyDefs"); it != sidecar.end() && it->is_object()) defs = *it;
            if (auto it = sidecar.find("timelineOffsetMs"); it != sidecar.end()) offset = ms_value(*it).value_or(0);
        }
    }
    if (offset != 0) {
        for (auto& event : events) {
            if (!event.is_object()) continue;
            auto it = event.find("videoOffsetMs");
            if (it == event.end()) continue;
            if (auto value = ms_value(*it)) *it = *value + offset;
        }
    }
    reply["timelineOffsetMs"] = offset;
    reply["events"] = std::move(events);
    reply["audioTracks"] = std::move(tracks);
    reply["inputKeys"] = std::move(keys);
    reply["inputKeyDefs"] = std::move(defs);
    send_local_recording(ctx.sink, reply);
}

bool ipc_detail::handle_library_command(IpcContext& ctx, std::string const& name, std::string const& payload) {
    if (name == "queryRecordingState") {
        if (!ctx.app.client) return true;
        send_recording_state(ctx.sink, ctx.app.recorder && ctx.app.recorder->recording.load());
        send_share_viewers(ctx.sink, std::nullopt);
    } else if (name == "revealFile") {
        reveal_file(ctx, payload);
    } else if (name == "openDirInExplorer") {
        open_dir_in_explorer(ctx, payload);
    } else if (name == "clearOldRecordings") {
        clear_old_recordings(ctx);
    } else if (name == "browseFolder") {
        browse_folder(ctx, payload);
    } else if (name == "getEncoderInfo") {
        get_encoder_info(ctx);
    } else if (name == "getStorageUsage") {
        if (ctx.app.client) send_storage_usage(ctx.sink, ctx.app.store ? ctx.app.store->storage_usage_bytes() : 0);
    } else if (name == "getPostgameData") {
        get_postgame_data(ctx);
    } else if (name == "listLocalRecordings") {
        list_local_recordings(ctx);
    } else if (name == "openLocalRecording") {
        open_local_recording(ctx, payload);
    } else if (name == "setTimelineOffset") {
        set_timeline_offset(ctx, payload);
    } else if (name == "listLocalClips") {
        if (ctx.app.client && ctx.app.store) send_local_clips(ctx.sink, ctx.app.store->list_clips());
    } else if (name == "deleteLocalRecording") {
        delete_local_recording(ctx, payload);
    } else {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Clips and montages

namespace {

std::string upload_queue_url() { return platform::web_origin() + "/toast/upload-queue?source=desktop"; }

void save_clip_adjustment(IpcContext& ctx, std::string const& payload) {
    if (payload.empty()) {
        log_line("[Yonu] saveClipAdjustment: bad payload");
        return;
    }
    auto const doc = parse_payload(payload);
    if (doc.is_discarded()) return;
    auto const clip_path = string_at(doc, "clipPath");
    std::optional<int64_t> start, end;
    if (doc.is_object()) {
        if (auto it = doc.find("startMs"); it != doc.end()) start = ms_value(*it);
        if (auto it = doc.find("endMs"); it != doc.end()) end = ms_value(*it);
    }
    if (!clip_path || !start || !end) {
        log_line("[Yonu] saveClipAdjustment: bad payload");
        return;
    }
    if (!(*start + 500 < *end)) {
        log_line("[Yonu] saveClipAdjustment: endMs must be > startMs + 500ms");
        return;
    }
    // Only a clip of the library has its sidecar rewritten.
    bool listed = false;
    if (ctx.app.store) {
        for (auto const& clip : ctx.app.store->list_clips())
            if (clip.path == *clip_path) listed = true;
    }
    if (!listed) {
        log_line("[Yonu] saveClipAdjustment: clip fora da biblioteca: " + utf8_prefix(*clip_path, 200));
        return;
    }
    std::string const sidecar_path = recording_store_detail::sidecar_path_for(*clip_path);
    std::string text;
    if (!read_file(sidecar_path, text)) {
        log_line("[Yonu] saveClipAdjustment: sidecar read failed nao abriu");
        return;
    }
    nlohmann::json sidecar;
    try {
        sidecar = yonu::platform::parse_json(text);
    } catch (std::exception const& e) {
        log_line("[Yonu] saveClipAdjustment: sidecar read failed " + exception_tag(e));
        return;
    }
    if (!sidecar.is_object()) {
        log_line("[Yonu] saveClipAdjustment: sidecar read failed nao e um objeto");
        return;
    }
    // The upload cuts the clip again to this range; a range the cut refuses
    // (too short once held to the recording's length) is refused now, not
    // found out by an upload that cannot send what the user trimmed.
    int64_t parent_duration = 0;
    if (auto const montage = sidecar.find("montage");
        montage == sidecar.end() || !montage->is_boolean() || !montage->get<bool>()) {
        if (auto const game = sidecar.find("parentGameId"); game != sidecar.end() && game->is_number_integer())
            parent_duration = ctx.app.store->find_match_by_game_id(game->get<int64_t>()).durationMs;
    }
    if (!clamp_clip_range(*start, *end, parent_duration).ok) {
        log_line("[Yonu] saveClipAdjustment: o corte nao faz esse trecho (" + std::to_string(*start) + ".." +
                 std::to_string(*end) + "ms)");
        return;
    }
    int64_t const anchor = (*start + *end) / 2;
    int64_t const duration = *end - *start;
    sidecar["startMs"] = *start;
    sidecar["endMs"] = *end;
    sidecar["anchorOffsetMs"] = anchor;
    sidecar["durationMs"] = duration;
    sidecar["needsRecut"] = true;
    // Written through a sibling and renamed: on any failure the old sidecar stays.
    if (!write_file_atomic(sidecar_path, dump_file_json(sidecar))) {
        log_line("[Yonu] saveClipAdjustment: ofstream failed");
        return;
    }
    send_clip_adjusted(ctx.sink, *clip_path, *start, *end, anchor, duration);
    ctx.ops.show_clip_ready_toast(platform::web_origin() + "/toast/clip-ready?source=desktop&kind=adjusted");
    log_line("[Yonu] clip adjusted " + *clip_path);
}

// The key overlay switch and position must have their own types: a request
// that gets them wrong is refused before any job exists.
bool key_overlay_typed(nlohmann::json const& doc) {
    auto it = doc.find("burnKeys");
    if (it == doc.end()) return true;
    if (!it->is_boolean()) return false;
    if (!it->get<bool>()) return true;
    for (char const* key : {"keysX", "keysY"}) {
        auto f = doc.find(key);
        if (f != doc.end() && (!f->is_number() || !std::isfinite(f->get<double>()))) return false;
    }
    return true;
}

template <class CutInput>
void read_key_overlay(nlohmann::json const& doc, LocalRecording const& rec, CutInput& in, char const* no_keys_log) {
    in.burnKeys = bool_at(doc, "burnKeys").value_or(false);
    if (!in.burnKeys) return;
    in.keysX = number_at(doc, "keysX").value_or(2.0);
    in.keysY = number_at(doc, "keysY").value_or(66.0);
    in.webUrl = platform::web_origin();
    if (!rec.sidecarPath.empty()) {
        nlohmann::json const sidecar = read_json(rec.sidecarPath);
        if (sidecar.is_object()) {
            if (auto it = sidecar.find("inputKeys"); it != sidecar.end() && it->is_array()) in.inputKeys = *it;
            if (auto it = sidecar.find("inputKeyDefs"); it != sidecar.end() && it->is_object()) in.inputKeyDefs = *it;
        }
    }
    if (!in.inputKeys.is_array() || in.inputKeys.empty()) {
        log_line(no_keys_log);
        in.burnKeys = false;
        in.webUrl.clear();
    }
}

// A clip goes to the clips folder of the library folder its match is in
// (the recordings folder, or the one that stood in for it).
template <class CutInput>
void fill_identity(CutInput& in, LocalRecording const& rec) {
    in.videoPath = rec.path;
    in.outDir = (fs::u8path(rec.path).parent_path() / "clips").string();
    in.ffmpegPath = ffmpeg_path();
    in.durationMs = rec.durationMs;
    in.gameId = rec.gameId;
    in.platformId = rec.platformId;
    in.matchId = rec.matchId;
    in.gameName = rec.gameName;
    in.tagLine = rec.tagLine;
    in.championName = rec.championName;
}

std::string add_job(IpcContext& ctx, std::string const& match_id, std::string const& title, int64_t started_at) {
    std::string id = match_id + ":" + std::to_string(started_at);
    std::lock_guard<std::mutex> lock(ctx.app.jobs_mutex);
    ctx.app.processing_jobs.push_back({id, match_id, title, started_at, -1});
    return id;
}

void finish_cut(IpcContext& ctx, std::string const& job_id, std::string const& match_id, bool auto_share, bool montage,
                ClipGenerated const& result) {
    {
        std::lock_guard<std::mutex> lock(ctx.app.jobs_mutex);
        std::erase_if(ctx.app.processing_jobs, [&](AppState::ProcessingJob const& j) { return j.id == job_id; });
    }
    if (!ctx.app.client) return;
    if (result.videoPath.empty()) {
        send_clip_generator_error(ctx.sink, match_id, "ffmpeg_failed");
        return;
    }
    send_clip_generated(ctx.sink, match_id, result, montage);
    if (!auto_share)
        ctx.ops.show_clip_ready_toast(platform::web_origin() + "/toast/clip-ready?source=desktop&kind=generated");
}

// Shared by every progress report of one clip.
struct ProgressRecord {
    std::mutex mutex;
    int32_t last_pct = -1;
    std::optional<platform::Clock::SteadyTime> last_report;
};

std::function<void(int32_t)> progress_callback(IpcContext& ctx, std::string const& job_id, std::string const& match_id,
                                               int64_t started_at) {
    auto record = std::make_shared<ProgressRecord>();
    auto post = ctx.result_poster();
    auto clock = ctx.clock;
    IpcContext* c = &ctx;
    return [record, post, clock, c, job_id, match_id, started_at](int32_t pct) {
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            if (pct == record->last_pct) return;
            auto const now = clock->now();
            bool const due = pct >= 100 || pct >= record->last_pct + 2 || !record->last_report ||
                             now - *record->last_report >= std::chrono::milliseconds(500);
            if (!due) return;
            record->last_pct = pct;
            record->last_report = now;
        }
        post([c, job_id, match_id, started_at, pct] {
            {
                std::lock_guard<std::mutex> lock(c->app.jobs_mutex);
                for (auto& job : c->app.processing_jobs) {
                    if (job.id == job_id) {
                        job.progressPct = pct;
                        break;
                    }
                }
            }
            send_clip_progress(c->sink, match_id, started_at, pct);
        });
    };
}

// Integer elements of "audioTracks", in order, within [lo, hi]; others skipped.
std::vector<int32_t> track_list(nlohmann::json const& doc, int64_t lo, int64_t hi) {
    std::vector<int32_t> out;
    auto it = doc.find("audioTracks");
    if (it == doc.end() || !it->is_array()) return out;
    for (auto const& v : *it) {
        if (!v.is_number_integer()) continue;
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi)) continue;
        int64_t const n = v.get<int64_t>();
        if (n >= lo && n <= hi) out.push_back(static_cast<int32_t>(n));
    }
    return out;
}

// A millisecond field: absent or of another type reads as 0; a number too
// large to be a time is refused (nullopt).
std::optional<int64_t> ms_field(nlohmann::json const& doc, char const* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number()) return 0;
    return ms_value(*it);
}

std::string title_of(nlohmann::json const& doc, char const* fallback) {
    std::string title = string_at(doc, "title").value_or("");
    return title.empty() ? std::string(fallback) : title;
}

void generate_clip(IpcContext& ctx, std::string const& payload) {
    if (!ctx.app.store) return;
    ctx.ops.show_upload_queue(upload_queue_url());
    if (payload.empty()) return;
    auto const doc = parse_payload(payload);
    if (!doc.is_object()) return;
    std::string const match_id = string_at(doc, "matchId").value_or("");
    auto const start = ms_field(doc, "startMs");
    auto const end = ms_field(doc, "endMs");
    if (match_id.empty() || !start || !end || !(*start + 500 < *end) || !key_overlay_typed(doc)) {
        log_line("[Yonu] generateClip: bad input");
        return;
    }
    LocalRecording const rec = ctx.app.store->find_by_match_id(match_id);
    if (rec.path.empty()) {
        send_clip_generator_error(ctx.sink, match_id, "parent_missing");
        return;
    }
    ClipCutInput in;
    fill_identity(in, rec);
    in.startMs = *start;
    in.endMs = *end;
    in.title = title_of(doc, "Clip");
    in.remixTracks = track_list(doc, INT32_MIN, INT32_MAX);
    in.remixSeparate = bool_at(doc, "separateTracks").value_or(false);
    read_key_overlay(doc, rec, in, "[Yonu] generateClip: burnKeys pedido, mas a gravacao nao tem trilha de teclas");
    bool const auto_share = bool_at(doc, "autoShare").value_or(false);
    int64_t const started_at = wall_ms(ctx);
    std::string const job_id = add_job(ctx, match_id, in.title, started_at);
    in.onProgress = progress_callback(ctx, job_id, rec.matchId, started_at);
    auto post = ctx.result_poster();
    IpcContext* c = &ctx;
    ctx.start_worker([post, c, cut = ctx.cutter.cut_single, in = std::move(in), job_id, auto_share] {
        ClipGenerated result = cut(in);
        post([c, job_id, match_id = in.matchId, auto_share, result = std::move(result)] {
            finish_cut(*c, job_id, match_id, auto_share, false, result);
        });
    });
}

void generate_montage(IpcContext& ctx, std::string const& payload) {
    if (!ctx.app.store) return;
    ctx.ops.show_upload_queue(upload_queue_url());
    if (payload.empty()) return;
    auto const doc = parse_payload(payload);
    if (!doc.is_object()) return;
    std::string const match_id = string_at(doc, "matchId").value_or("");
    std::vector<MontageSegment> segments;
    bool times_ok = true;
    if (auto it = doc.find("segments"); it != doc.end() && it->is_array()) {
        for (auto const& s : *it) {
            if (!s.is_object()) continue;
            auto const start = ms_field(s, "startMs");
            auto const end = ms_field(s, "endMs");
            if (!start || !end) {
                times_ok = false;
                break;
            }
            if (*end > *start) segments.push_back({*start, *end});
        }
    }
    if (match_id.empty() || segments.empty() || !times_ok || !key_overlay_typed(doc)) {
        log_line("[Yonu] generateMontage: bad input");
        return;
    }
    LocalRecording const rec = ctx.app.store->find_by_match_id(match_id);
    if (rec.path.empty()) {
        send_clip_generator_error(ctx.sink, match_id, "parent_missing");
        return;
    }
    MontageCutInput in;
    fill_identity(in, rec);
    in.segments = std::move(segments);
    if (auto it = doc.find("stems"); it != doc.end() && it->is_array()) {
        for (auto const& s : *it) {
            if (!s.is_object()) continue;
            MontageStem stem;
            if (auto f = s.find("index"); f != s.end() && f->is_number_integer()) {
                int64_t const n = f->is_number_unsigned() && f->get<uint64_t>() > INT32_MAX ? 0 : f->get<int64_t>();
                stem.track = n >= INT32_MIN && n <= INT32_MAX ? static_cast<int32_t>(n) : 0;
            }
            stem.name = string_at(s, "name").value_or("");
            in.stems.push_back(std::move(stem));
        }
    }
    in.remixTracks = track_list(doc, 0, 7);
    in.title = title_of(doc, "Montage");
    read_key_overlay(doc, rec, in, "[Yonu] generateMontage: burnKeys pedido, mas a gravacao nao tem trilha de teclas");
    bool const auto_share = bool_at(doc, "autoShare").value_or(false);
    std::string const job_id = add_job(ctx, match_id, in.title, wall_ms(ctx));
    auto post = ctx.result_poster();
    IpcContext* c = &ctx;
    ctx.start_worker([post, c, cut = ctx.cutter.cut_montage, in = std::move(in), job_id, auto_share] {
        ClipGenerated result = cut(in);
        post([c, job_id, match_id = in.matchId, auto_share, result = std::move(result)] {
            finish_cut(*c, job_id, match_id, auto_share, true, result);
        });
    });
}

}  // namespace

bool ipc_detail::handle_clip_command(IpcContext& ctx, std::string const& name, std::string const& payload) {
    if (name == "saveClipAdjustment") {
        save_clip_adjustment(ctx, payload);
    } else if (name == "getProcessingJobs") {
        std::vector<AppState::ProcessingJob> jobs;
        {
            std::lock_guard<std::mutex> lock(ctx.app.jobs_mutex);
            jobs = ctx.app.processing_jobs;
        }
        send_processing_jobs(ctx.sink, jobs);
    } else if (name == "generateClip") {
        generate_clip(ctx, payload);
    } else if (name == "generateMontage") {
        generate_montage(ctx, payload);
    } else {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Uploads

namespace {

void hand_identity_to_queue(IpcContext& ctx) {
    ctx.app.upload_queue->set_api_url(platform::api_base());
    ctx.app.upload_queue->set_auth_token(ctx.app.auth_token);
}

void enqueue_upload(IpcContext& ctx, std::string const& payload) {
    if (!ctx.app.upload_queue || !ctx.app.store) return;
    ctx.ops.show_upload_queue(upload_queue_url());
    auto const doc = parse_payload(payload);
    std::string const match_id = string_at(doc, "matchId").value_or("");
    std::string const kind = string_at(doc, "kind").value_or("match");
    std::string const clip_path = string_at(doc, "clipPath").value_or("");
    std::string const description = string_at(doc, "description").value_or("");
    auto& queue = *ctx.app.upload_queue;

    if (kind == "clip" && !clip_path.empty()) {
        std::optional<LocalRecording> clip;
        for (auto& c : ctx.app.store->list_clips()) {
            if (c.path == clip_path) {
                clip = std::move(c);
                break;
            }
        }
        if (!clip) {
            log_line("[Yonu] enqueueUpload: clip not found at " + clip_path);
            return;
        }
        std::string mid = clip->matchId;
        if (mid.empty()) mid = match_id;
        if (mid.empty() && clip->gameId > 0)
            mid =
                (clip->platformId.empty() ? std::string("BR1") : clip->platformId) + "_" + std::to_string(clip->gameId);
        if (mid.empty()) {
            char line[200];
            std::snprintf(line, sizeof line,
                          "[Yonu] enqueueUpload clip: no matchId derivable (clip game_id=%lld payload matchId='%s' "
                          "clipPath=%s)",
                          static_cast<long long>(clip->gameId), match_id.c_str(), clip_path.c_str());
            log_line(utf8_prefix(line, sizeof line - 1));
            return;
        }
        UploadJob job;
        job.matchId = mid;
        job.videoPath = clip->path;
        job.sidecarPath = clip->sidecarPath;
        job.kind = "clip";
        job.sizeBytes = clip->sizeBytes;
        job.durationMs = clip->durationMs;
        job.description = description;
        hand_identity_to_queue(ctx);
        if (ctx.app.auth_token.empty())
            log_line("[Yonu] enqueueUpload clip: auth_token VAZIO — presign vai falhar até user logar");
        std::string const id = queue.enqueue(job);
        log_line("[Yonu] enqueueUpload clip " + id + " path=" + clip_path + " size=" + std::to_string(job.sizeBytes) +
                 " parent=" + job.parentRecordingId + " match=" + mid);
        return;
    }
    if (!match_id.empty()) {
        LocalRecording const rec = ctx.app.store->find_by_match_id(match_id);
        if (rec.path.empty()) {
            log_line("[Yonu] enqueueUpload: no local recording for " + match_id);
            return;
        }
        UploadJob job;
        job.matchId = rec.matchId.empty() ? match_id : rec.matchId;
        job.videoPath = rec.path;
        job.sidecarPath = rec.sidecarPath;
        job.kind = kind;
        job.sizeBytes = rec.sizeBytes;
        job.durationMs = rec.durationMs;
        hand_identity_to_queue(ctx);
        std::string const id = queue.enqueue(job);
        log_line("[Yonu] enqueueUpload " + id + " (match=" + job.matchId + ")");
        return;
    }
    log_line("[Yonu] enqueueUpload: missing matchId");
}

}  // namespace

bool ipc_detail::handle_upload_command(IpcContext& ctx, std::string const& name, std::string const& payload) {
    if (name == "getUploadStatus") {
        if (ctx.app.client) send_upload_status(ctx.sink);
    } else if (name == "enqueueUpload") {
        enqueue_upload(ctx, payload);
    } else if (name == "cancelUpload") {
        if (!ctx.app.upload_queue) return true;
        if (auto id = string_at(parse_payload(payload), "localId")) ctx.app.upload_queue->cancel(*id);
    } else if (name == "retryQueuedUpload") {
        if (!ctx.app.upload_queue) return true;
        if (auto id = string_at(parse_payload(payload), "localId")) {
            ctx.app.upload_queue->set_auth_token(ctx.app.auth_token);
            ctx.app.upload_queue->retry(*id);
        }
    } else if (name == "getUploadQueue") {
        if (ctx.app.upload_queue) send_upload_queue(ctx.sink, ctx.app.upload_queue->snapshot());
    } else {
        return false;
    }
    return true;
}

}  // namespace yonu
