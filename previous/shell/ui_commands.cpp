#include "previous/shell/ui_commands.h"

#include <filesystem>
#include <fstream>
#include <set>

#include "desktop/clips/upload_queue.h"
#include "desktop/core/http_client.h"
#include "desktop/league/lcu_service.h"
#include "desktop/recording/recorder.h"
#include "desktop/recording/recording_store.h"
#include "desktop/reporting/esports_reporter.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "desktop/util/strings.h"
#include "platform/json_text.h"
#include "platform/system_info.h"
#include "previous/clips/uploader.h"
#include "previous/core/config_manager.h"

namespace yonu::previous {

using nlohmann::json;

namespace {

void log_line(std::string const& text) { dbg_log(text.c_str()); }

std::string dump(json const& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json parse(std::string const& payload) { return yonu::platform::parse_json_or_discarded(payload); }

std::string string_at(json const& doc, char const* key) {
    if (!doc.is_object()) return {};
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t int_at(json const& doc, char const* key) {
    if (!doc.is_object()) return 0;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number()) return 0;
    double const d = it->get<double>();
    if (!(d == d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<std::int64_t>(d);
}

std::string local_url(std::string const& path) { return path.empty() ? std::string() : "yonu://local/" + path; }

json recording_json(LocalRecording const& e) {
    return {{"matchId", e.matchId},
            {"gameId", e.gameId},
            {"platformId", e.platformId},
            {"path", e.path},
            {"sidecarPath", e.sidecarPath},
            {"videoUrl", local_url(e.path)},
            {"thumbUrl", local_url(e.thumbPath)},
            {"championName", e.championName},
            {"gameName", e.gameName},
            {"tagLine", e.tagLine},
            {"recordedAtMs", e.recordedAtMs},
            {"durationMs", e.durationMs},
            {"sizeBytes", e.sizeBytes},
            {"kind", e.kind},
            {"title", e.title},
            {"startMs", e.startMs},
            {"endMs", e.endMs},
            {"parentGameId", e.parentGameId}};
}

json queue_json(std::vector<yonu::UploadJob> const& jobs) {
    json list = json::array();
    for (auto const& j : jobs) {
        list.push_back({{"localId", j.localId},
                        {"matchId", j.matchId},
                        {"kind", j.kind},
                        {"state", UploadQueue::state_str(j.state)},
                        {"progressPct", j.progressPct},
                        {"attempts", j.attempts},
                        {"lastError", j.lastError},
                        {"cloudRecordingId", j.cloudRecordingId},
                        {"publicUrl", j.publicUrl},
                        {"enqueuedAtMs", j.enqueuedAtMs}});
    }
    return {{"jobs", std::move(list)}};
}

// Poster for a worker's result: dropped once the workers were closed.
std::function<void(std::function<void()>)> result_poster(IpcContext& ctx) {
    return [workers = ctx.workers, post = ctx.post](std::function<void()> task) {
        if (workers->closed()) return;
        post([workers, task = std::move(task)] {
            if (!workers->closed()) task();
        });
    };
}

void send_upload_queue(IpcContext& ctx) {
    if (ctx.app.upload_queue) ctx.send("uploadQueue", dump(queue_json(ctx.app.upload_queue->snapshot())));
}

// Queues the match recording for upload after handing the queue the API
// base and the stored token.
void enqueue_match(IpcContext& ctx, LocalRecording const& rec) {
    if (!ctx.app.upload_queue) return;
    ctx.app.upload_queue->set_api_url(ctx.api_base);
    if (ctx.app.config) ctx.app.upload_queue->set_auth_token(ctx.app.config->authToken);
    UploadJob job;
    job.localId = UploadQueue::make_local_id();
    job.matchId = rec.matchId;
    job.videoPath = rec.path;
    job.sidecarPath = rec.sidecarPath;
    job.kind = rec.kind.empty() ? "match" : rec.kind;
    job.sizeBytes = rec.sizeBytes;
    job.durationMs = rec.durationMs;
    job.enqueuedAtMs = UploadQueue::now_ms();
    ctx.app.upload_queue->enqueue(job);
}

void retry_upload(IpcContext& ctx) {
    if (ctx.app.last_video_path.empty()) {
        log_line("[Yonu] retryUpload: no last_video_path");
        return;
    }
    LocalRecording found;
    if (ctx.app.store)
        for (auto const& r : ctx.app.store->list())
            if (r.path == ctx.app.last_video_path) found = r;
    if (found.matchId.empty()) {
        log_line("[Yonu] retryUpload: no matchId for that recording");
        return;
    }
    found.kind = "match";
    enqueue_match(ctx, found);
}

void save_settings(IpcContext& ctx, std::string const& payload) {
    auto& config = *ctx.app.config;
    json const doc = parse(payload);
    if (doc.is_object() && doc.contains("recording"))
        config.update_recording_from_json(dump(doc["recording"]));
    else
        config.update_recording_from_json(payload);
    config.save();
    if (ctx.app.recorder) ctx.app.recorder->apply_config(config.recording);
    if (ctx.app.store) ctx.app.store->set_dir(config.recording.outputDir);
    ctx.send("settingsSaved", R"({"success":true})");
}

void save_clip_adjustment(IpcContext& ctx, json const& doc) {
    std::string const clip = string_at(doc, "clipPath");
    std::int64_t const start = int_at(doc, "startMs");
    std::int64_t const end = int_at(doc, "endMs");
    bool ok = false;
    // Only a clip of the library, whose sidecar is one of ours, is rewritten:
    // the page's path must never aim a write at some other JSON file.
    bool listed = false;
    if (!clip.empty() && ctx.app.store) {
        for (auto const& c : ctx.app.store->list_clips())
            if (c.path == clip && ctx.app.store->written_by_us(c)) listed = true;
    }
    if (!clip.empty() && !listed) log_line("[Yonu] saveClipAdjustment: clip fora da biblioteca: " + clip);
    if (listed && end > start) {
        std::string const side_path = recording_store_detail::sidecar_path_for(clip);
        std::string text;
        json side = read_file(side_path, text) ? parse(text) : json();
        if (side.is_object()) {
            side["startMs"] = start;
            side["endMs"] = end;
            side["durationMs"] = end - start;
            side["needsRecut"] = true;
            ok = write_file_atomic(side_path, side.dump(2, ' ', false, json::error_handler_t::replace));
        }
    }
    ctx.send("clipAdjusted", dump({{"clipPath", clip}, {"startMs", start}, {"endMs", end}, {"success", ok}}));
}

void generate_clip(IpcContext& ctx, json const& doc) {
    std::string const match_id = string_at(doc, "matchId");
    LocalRecording const rec = ctx.app.store ? ctx.app.store->find_by_match_id(match_id) : LocalRecording{};
    if (rec.path.empty()) {
        ctx.send("clipGeneratorError", dump({{"matchId", match_id}, {"error", "recording not found"}}));
        return;
    }
    ClipCutInput in;
    in.videoPath = rec.path;
    in.outputDir = ctx.app.store->clips_dir();
    in.ffmpegPath = ctx.ffmpeg;
    in.startMs = int_at(doc, "startMs");
    in.endMs = int_at(doc, "endMs");
    in.title = string_at(doc, "title");
    in.gameId = rec.gameId;
    in.platformId = rec.platformId;
    in.matchId = rec.matchId;
    in.gameName = rec.gameName;
    in.tagLine = rec.tagLine;
    in.puuid = rec.puuid;
    in.championName = rec.championName;
    auto const post = result_poster(ctx);
    auto const cut = ctx.cut;
    auto const send = ctx.send;
    ctx.workers->start([in, post, cut, send, match_id] {
        ClipGenerated const out = cut(in);
        post([send, out, match_id] {
            if (out.videoPath.empty()) {
                send("clipGeneratorError", dump({{"matchId", match_id}, {"error", "clip failed"}}));
                return;
            }
            send("clipGenerated", dump({{"matchId", match_id},
                                        {"clipPath", out.videoPath},
                                        {"thumbPath", out.thumbPath},
                                        {"sidecarPath", out.sidecarPath},
                                        {"title", out.title},
                                        {"startMs", out.startMs},
                                        {"endMs", out.endMs}}));
        });
    });
}

// A League client request on a worker; `reply` turns its result into an
// event (or none).
void league_worker(IpcContext& ctx, std::function<void(LcuService&, std::function<void(std::function<void()>)> const&,
                                                       decltype(IpcContext::send) const&)>
                                        work) {
    auto const lcu = ctx.app.lcu;
    auto const post = result_poster(ctx);
    auto const send = ctx.send;
    ctx.workers->start([lcu, post, send, work = std::move(work)] { work(*lcu, post, send); });
}

bool handle_league_command(IpcContext& ctx, std::string const& name, std::string const& payload) {
    json const doc = parse(payload);
    using Post = std::function<void(std::function<void()>)>;
    using Send = decltype(IpcContext::send);
    if (name == "joinTournamentCode") {
        league_worker(ctx, [code = payload](LcuService& lcu, Post const& post, Send const& send) {
            TournamentJoinResult const r = lcu.join_tournament_code(code);
            json reply = {{"success", r.ok}, {"http_code", r.http_status}};
            if (!r.error.empty()) reply["error"] = r.error;
            post([send, reply] { send("tournamentJoinResult", dump(reply)); });
        });
    } else if (name == "applyRunes") {
        league_worker(ctx, [doc](LcuService& lcu, Post const& post, Send const& send) {
            bool const ok = doc.is_object() && lcu.apply_runes(doc);
            post([send, ok] { send("applyRunesResult", dump({{"success", ok}})); });
        });
    } else if (name == "setSpells") {
        league_worker(ctx, [doc](LcuService& lcu, Post const& post, Send const& send) {
            bool const ok = lcu.set_summoner_spells(static_cast<int>(int_at(doc, "spell1Id")),
                                                    static_cast<int>(int_at(doc, "spell2Id")));
            post([send, ok] { send("setSpellsResult", dump({{"success", ok}})); });
        });
    } else if (name == "selectChampion") {
        league_worker(ctx, [doc](LcuService& lcu, Post const&, Send const&) {
            bool const lock = doc.is_object() && doc.value("lock", false);
            lcu.select_champion(static_cast<int>(int_at(doc, "championId")), static_cast<int>(int_at(doc, "actionId")),
                                lock);
        });
    } else if (name == "banChampion") {
        league_worker(ctx, [doc](LcuService& lcu, Post const&, Send const&) {
            lcu.ban_champion(static_cast<int>(int_at(doc, "championId")), static_cast<int>(int_at(doc, "actionId")));
        });
    } else if (name == "acceptReadyCheck") {
        league_worker(ctx, [](LcuService& lcu, Post const&, Send const&) { lcu.accept_ready_check(); });
    } else if (name == "declineReadyCheck") {
        league_worker(ctx, [](LcuService& lcu, Post const&, Send const&) { lcu.decline_ready_check(); });
    } else if (name == "requestChampSelectState") {
        league_worker(ctx, [](LcuService& lcu, Post const& post, Send const& send) {
            json const session = lcu.get_champ_select_session();
            post([send, session] { send("champSelectState", dump(session)); });
        });
    } else if (name == "getAuthToken") {
        ctx.send("authToken", dump({{"token", ctx.app.config ? ctx.app.config->authToken : std::string()}}));
    } else if (name == "setAuthToken") {
        std::string token = string_at(doc, "token");
        if (token.empty() && !doc.is_object()) token = doc.is_string() ? doc.get<std::string>() : payload;
        apply_auth_token(ctx, token);
    } else if (name == "getSummonerName") {
        ctx.send("summonerName", dump({{"name", ctx.app.lcu->summoner_name()}}));
    } else if (name == "getGameflowPhase") {
        ctx.send("gameflowPhase", dump({{"phase", gameflow_phase_to_string(ctx.app.lcu->phase.load())}}));
    } else {
        return false;
    }
    return true;
}

bool handle_window_command(IpcContext& ctx, std::string const& name) {
    auto const call = [](std::function<void()> const& f) {
        if (f) f();
    };
    if (name == "minimizeWindow") {
        call(ctx.window.minimize);
    } else if (name == "maximizeWindow") {
        call(ctx.window.toggle_maximize);
        if (ctx.window.is_maximized) ctx.send("windowState", dump({{"maximized", ctx.window.is_maximized()}}));
    } else if (name == "closeWindow") {
        call(ctx.window.hide);
    } else if (name == "startDrag") {
        // The page's title bar moves the window through the frame hit test.
    } else if (name == "isMaximized") {
        ctx.send("windowState", dump({{"maximized", ctx.window.is_maximized && ctx.window.is_maximized()}}));
    } else {
        return false;
    }
    return true;
}

bool handle_library_command(IpcContext& ctx, std::string const& name, std::string const& payload) {
    json const doc = parse(payload);
    auto& app = ctx.app;
    if (name == "getSettings") {
        json const rec = app.config ? parse(app.config->recording_to_json()) : json::object();
        ctx.send("settings", dump({{"recording", rec}}));
    } else if (name == "saveSettings") {
        if (app.config) save_settings(ctx, payload);
    } else if (name == "browseFolder") {
        auto const pick = ctx.window.pick_folder;
        auto const post = result_poster(ctx);
        auto const send = ctx.send;
        std::string const start = string_at(doc, "currentDir");
        ctx.workers->start([pick, post, send, start] {
            std::string const folder = pick ? pick(start) : std::string();
            post([send, folder] { send("folderSelected", folder.empty() ? "null" : dump({{"path", folder}})); });
        });
    } else if (name == "openDirInExplorer") {
        std::string dir = string_at(doc, "path");
        if (dir.empty() && app.config) dir = app.config->recording.outputDir;
        if (!dir.empty() && ctx.window.open_folder) ctx.window.open_folder(dir);
    } else if (name == "clearOldRecordings") {
        int removed = 0;
        if (app.store && app.config) {
            std::set<std::string> keep;
            if (app.upload_queue) keep = app.upload_queue->pending_video_paths();
            removed = app.store->enforce_quota(app.config->recording.maxStorageBytes, keep);
        }
        ctx.send("recordingsCleared",
                 dump({{"removed", removed}, {"storageUsageBytes", app.store ? app.store->storage_usage_bytes() : 0}}));
    } else if (name == "getEncoderInfo") {
        auto const recorder = app.recorder;
        auto const post = result_poster(ctx);
        auto const send = ctx.send;
        ctx.workers->start([recorder, post, send] {
            EncoderSupport const s = recorder ? recorder->probe_encoders() : EncoderSupport{};
            post([send, s] {
                send("encoderInfo", dump({{"nvenc", s.nvenc}, {"amf", s.amf}, {"qsv", s.qsv}, {"x264", s.x264}}));
            });
        });
    } else if (name == "getStorageUsage") {
        ctx.send("storageUsage", dump({{"bytes", app.store ? app.store->storage_usage_bytes() : 0}}));
    } else if (name == "listLocalRecordings") {
        json list = json::array();
        if (app.store)
            for (auto const& r : app.store->list())
                if (r.kind == "match") list.push_back(recording_json(r));
        ctx.send("localRecordings", dump({{"recordings", std::move(list)}}));
    } else if (name == "openLocalRecording") {
        std::string const id = string_at(doc, "matchId");
        LocalRecording const r = app.store ? app.store->find_by_match_id(id) : LocalRecording{};
        json reply = r.path.empty() ? json{{"matchId", id}, {"found", false}} : recording_json(r);
        if (!r.path.empty()) reply["found"] = true;
        ctx.send("localRecording", dump(reply));
    } else if (name == "deleteLocalRecording") {
        std::string const id = string_at(doc, "matchId");
        LocalRecording const r = app.store ? app.store->find_by_match_id(id) : LocalRecording{};
        bool const ok = !r.path.empty() && r.gameId > 0 && app.store->delete_by_game_id(r.gameId);
        ctx.send("localRecordingDeleted", dump({{"matchId", id}, {"success", ok}}));
    } else if (name == "listLocalClips") {
        json list = json::array();
        if (app.store)
            for (auto const& r : app.store->list_clips()) list.push_back(recording_json(r));
        ctx.send("localClips", dump({{"clips", std::move(list)}}));
    } else if (name == "saveClipAdjustment") {
        save_clip_adjustment(ctx, doc);
    } else if (name == "generateClip") {
        generate_clip(ctx, doc);
    } else {
        return false;
    }
    return true;
}

bool handle_upload_command(IpcContext& ctx, std::string const& name, std::string const& payload) {
    json const doc = parse(payload);
    auto& app = ctx.app;
    if (name == "getPostgameData") {
        ctx.send("postgameData", dump(app.postgame));
    } else if (name == "getUploadStatus") {
        ctx.send("uploadStatus", dump({{"status", app.upload_status.empty() ? "idle" : app.upload_status},
                                       {"recordingId", app.upload_recording_id},
                                       {"error", app.upload_error}}));
    } else if (name == "retryUpload") {
        retry_upload(ctx);
    } else if (name == "enqueueUpload") {
        std::string const id = string_at(doc, "matchId");
        LocalRecording r = app.store ? app.store->find_by_match_id(id) : LocalRecording{};
        if (!r.path.empty()) {
            std::string const kind = string_at(doc, "kind");
            if (!kind.empty()) r.kind = kind;
            enqueue_match(ctx, r);
        }
        send_upload_queue(ctx);
    } else if (name == "cancelUpload") {
        if (app.upload_queue) app.upload_queue->cancel(string_at(doc, "localId"));
        send_upload_queue(ctx);
    } else if (name == "retryQueuedUpload") {
        if (app.upload_queue) app.upload_queue->retry(string_at(doc, "localId"));
        send_upload_queue(ctx);
    } else if (name == "getUploadQueue") {
        send_upload_queue(ctx);
    } else if (name == "dismissMatchFoundToast" || name == "openExternal") {
        // The earlier build shows no match-found toast; the browser host
        // opens external addresses (http and https only) before the dispatcher.
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool is_previous_command(std::string const& name) {
    static std::set<std::string> const kCommands = {
        "getPostgameData",
        "getUploadStatus",
        "joinTournamentCode",
        "applyRunes",
        "setSpells",
        "selectChampion",
        "acceptReadyCheck",
        "declineReadyCheck",
        "dismissMatchFoundToast",
        "banChampion",
        "requestChampSelectState",
        "getAuthToken",
        "setAuthToken",
        "getSummonerName",
        "getGameflowPhase",
        "retryUpload",
        "openExternal",
        "minimizeWindow",
        "maximizeWindow",
        "closeWindow",
        "startDrag",
        "isMaximized",
        "getSettings",
        "saveSettings",
        "browseFolder",
        "openDirInExplorer",
        "clearOldRecordings",
        "getEncoderInfo",
        "getStorageUsage",
        "listLocalRecordings",
        "openLocalRecording",
        "deleteLocalRecording",
        "listLocalClips",
        "saveClipAdjustment",
        "generateClip",
        "enqueueUpload",
        "cancelUpload",
        "retryQueuedUpload",
        "getUploadQueue",
    };
    return kCommands.count(name) != 0;
}

BridgeCommandSet previous_bridge_commands() {
    static std::set<std::string> const kAnsweredInPlace = {"getAppVersion", "getPlatform", "isDesktopApp",
                                                           "sendMessage"};
    // The commands of this program that the desktop's page no longer calls.
    static std::pair<char const*, BridgeKind> const kOwnFunctions[] = {
        {"acceptReadyCheck", no_payload}, {"declineReadyCheck", no_payload}, {"dismissMatchFoundToast", no_payload},
        {"getAuthToken", no_payload},     {"setAuthToken", required_string},
    };
    BridgeCommandSet set;
    set.app_version = "1.0.0";
    for (auto const& f : kBridgeFunctions)
        if (kAnsweredInPlace.count(f.js_name) != 0 || is_previous_command(f.ipc_name))
            set.functions.push_back({f.js_name, f.kind, f.ipc_name});
    for (auto const& [name, kind] : kOwnFunctions) set.functions.push_back({name, kind, name});
    return set;
}

bool needs_league_client(std::string const& name) {
    static std::set<std::string> const kNeedsLcu = {
        "joinTournamentCode", "applyRunes",        "setSpells",       "selectChampion",
        "acceptReadyCheck",   "declineReadyCheck", "banChampion",     "requestChampSelectState",
        "getAuthToken",       "setAuthToken",      "getSummonerName", "getGameflowPhase",
    };
    return kNeedsLcu.count(name) != 0;
}

void handle_yonu_ipc(IpcContext& ctx, std::string const& name, std::string const& payload) {
    if (!is_previous_command(name)) return;
    if (needs_league_client(name) && (!ctx.app.lcu || !ctx.app.lcu->connected.load())) {
        platform::output_debug_string("[Yonu] IPC ignorado - LCU nao conectada\n");
        return;
    }
    try {
        if (handle_league_command(ctx, name, payload)) return;
        if (handle_window_command(ctx, name)) return;
        if (handle_library_command(ctx, name, payload)) return;
        handle_upload_command(ctx, name, payload);
    } catch (std::exception const&) {
        log_line("[Yonu] IPC " + name + " falhou");
    }
}

void apply_auth_token(IpcContext& ctx, std::string const& token) {
    auto& app = ctx.app;
    if (app.config) app.config->set_auth_token(token);
    if (app.upload_queue) {
        app.upload_queue->set_api_url(ctx.api_base);
        app.upload_queue->set_auth_token(token);
    }
    if (app.uploader) app.uploader->set_auth_token(token);
    if (app.esports) app.esports->set_auth_token(token);
    if (app.lcu && app.lcu->connected.load()) link_riot_id_if_new(ctx, app.lcu->summoner_name());
}

void link_riot_id_if_new(IpcContext& ctx, std::string const& riot_id) {
    std::string const token = ctx.app.config ? ctx.app.config->authToken : std::string();
    if (riot_id.empty() || token.empty() || riot_id == ctx.app.linked_riot_id) return;
    RiotIdParts const parts = split_riot_id(riot_id);
    if (parts.game_name.empty() || parts.tag_line.empty()) return;
    ctx.app.linked_riot_id = riot_id;
    std::string const url = ctx.api_base + "/link-riot";
    ctx.workers->start([url, token, parts] {
        HttpClient http;
        http.set_auth_token(token);
        std::string const body = dump({{"gameName", parts.game_name}, {"tagLine", parts.tag_line}});
        HttpResponse const r = http.post(url, body);
        if (r.ok)
            log_line("[Yonu] Conta Riot vinculada: " + parts.game_name + "#" + parts.tag_line);
        else
            log_line("[Yonu] Falha ao vincular Riot ID (HTTP " + std::to_string(r.status) + "): " + r.body);
    });
}

}  // namespace yonu::previous
