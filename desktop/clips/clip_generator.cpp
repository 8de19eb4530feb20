// Clip and montage cuts. Each runs wholly on its caller's thread (a worker of
// the UI command dispatcher, or the upload worker for re-cuts): FFmpeg is a
// child process the thread waits for, and the key-strip render blocks it
// until the UI thread has drawn the frames. The only state shared between
// calls is the set of single cuts running (see clip_output.h): cuts on
// different threads claim different base names, and a request identical to
// a running one waits for that cut instead of starting its own.
#include "desktop/clips/clip_generator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "desktop/clips/clip_output.h"
#include "desktop/clips/clip_plan.h"
#include "desktop/clips/ffmpeg_helpers.h"
#include "desktop/input/key_overlay_render.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "platform/files.h"
#include "platform/json_text.h"

namespace yonu {
namespace {

void log(const std::string& line) { dbg_log(line.c_str()); }

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string join(const std::string& dir, const std::string& name) { return upath(wpath(dir) / wpath(name)); }

// The output folder is made only inside a folder that is there: the
// recordings folder above it may be a disk's bare mount point, and a clip
// written there is hidden once the disk mounts.
bool make_out_dir(const std::string& dir) {
    std::error_code ec;
    const auto parent = wpath(dir).parent_path();
    if (dir.empty() || !std::filesystem::is_directory(parent, ec)) return false;
    std::filesystem::create_directory(wpath(dir), ec);
    return std::filesystem::is_directory(wpath(dir), ec);
}

// Pretty JSON for sidecars. Text that is not valid UTF-8 is written with
// U+FFFD rather than failing the whole clip.
std::string sidecar_text(const nlohmann::json& j) {
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Renders the strip for one range; on success the overlay input to hand to
// FFmpeg, otherwise nothing (the frame file is gone).
std::optional<KeyOverlayInput> render_keys(const nlohmann::json& keys, const nlohmann::json& defs, int64_t start,
                                           int64_t end, int32_t fps, const KeyStripBox& box,
                                           const std::string& frame_path, const std::string& web_url,
                                           std::string& error) {
    KeyFramesRequest req;
    req.keys = keys;
    req.keyDefs = defs;
    req.startMs = start;
    req.endMs = end;
    req.fps = fps;
    req.stripWidth = box.width;
    req.stripHeight = box.height;
    req.scale = box.scale;
    req.outPath = frame_path;
    req.webUrl = web_url;
    const KeyFramesResult r = render_key_overlay_frames(req);
    if (!r.ok) {
        error = r.error;
        remove_quiet(frame_path);
        return std::nullopt;
    }
    KeyOverlayInput k;
    k.framePath = frame_path;
    k.width = r.width;
    k.height = r.height;
    k.fps = fps;
    return k;
}

// What makes two requests the same cut: the source, the range, the sound,
// the keys and the output asked for.
std::string cut_key(const ClipCutInput& in) {
    nlohmann::json k = {in.videoPath, in.outDir,     in.startMs,   in.endMs,       in.durationMs,
                        in.title,     in.outputName, in.videoOnly, in.remixTracks, in.remixSeparate,
                        in.burnKeys,  in.keysX,      in.keysY,     in.gameId};
    return k.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The "audioTracks" of the recording's sidecar (the video's name with
// ".json"); null when there is none or it cannot be read.
nlohmann::json recording_audio_tracks(const std::string& video_path) {
    std::filesystem::path sidecar = wpath(video_path);
    sidecar.replace_extension(".json");
    std::string text;
    if (platform::read_whole_file(upath(sidecar), text) != platform::ReadResult::Ok) return nullptr;
    const nlohmann::json doc = platform::parse_json_or_discarded(text);
    if (!doc.is_object()) return nullptr;
    auto it = doc.find("audioTracks");
    return it == doc.end() ? nlohmann::json() : *it;
}

SameCutGate<ClipGenerated>& running_cuts() {
    static auto* gate = new SameCutGate<ClipGenerated>;  // never destroyed: workers may outlive statics
    return *gate;
}

ClipGenerated cut_single_once(const ClipCutInput& in);

}  // namespace

bool ClipGenerator::extract_thumbnail(const std::string& ffmpeg_path, const std::string& video_path,
                                      const std::string& out_jpg, long long at_ms) {
    if (ffmpeg_path.empty() || video_path.empty() || !file_exists(video_path)) {
        log("[Thumb] input ausente");
        return false;
    }
    const auto made = [&](long long ms) {
        const double at = static_cast<double>(std::max(ms, 0LL)) / 1000.0;
        if (!run_ffmpeg(ffmpeg_path,
                        {"-ss", fmt_seconds(at), "-i", video_path, "-vf", "thumbnail=300,scale=640:-2", "-frames:v",
                         "1", "-q:v", "5", "-y", out_jpg},
                        "", 60000, nullptr))
            return false;
        // FFmpeg ends well with nothing written when the time is past the
        // video's end (a file shorter than the match, as the fallback's
        // can be).
        std::error_code ec;
        const auto size = std::filesystem::file_size(out_jpg, ec);
        return !ec && size > 0;
    };
    bool ok = made(at_ms);
    if (!ok && at_ms > 0) ok = made(0);
    if (ok) {
        log("[Thumb] gerada " + out_jpg);
        return true;
    }
    log("[Thumb] falhou " + out_jpg);
    remove_quiet(out_jpg);
    return false;
}

ClipGenerated ClipGenerator::cut_single(const ClipCutInput& in) {
    return running_cuts().run(
        cut_key(in), [&in] { return cut_single_once(in); },
        [] { log("[Clip] cut_single: o mesmo corte ja esta em andamento; aguardando o resultado dele"); });
}

namespace {

ClipGenerated cut_single_once(const ClipCutInput& in) {
    if (in.videoPath.empty() || !file_exists(in.videoPath)) {
        log("[Clip] cut_single: input video missing");
        return {};
    }
    if (in.ffmpegPath.empty()) {
        log("[Clip] cut_single: ffmpeg_path not provided");
        return {};
    }
    const ClipRange range = clamp_clip_range(in.startMs, in.endMs, in.durationMs);
    const int64_t start = range.start;
    const int64_t end = range.end;
    if (!range.ok) {
        log("[Clip] cut_single: range too short after clamp (" + std::to_string(start) + ".." + std::to_string(end) +
            ")");
        return {};
    }
    // The name comes from the page; a separator or ".." would write outside
    // the clips folder.
    if (!in.outputName.empty() && !is_bare_file_name(in.outputName)) {
        log("[Clip] cut_single: outputName must be a bare file name");
        return {};
    }
    // The page and the sidecars name tracks by slot; FFmpeg wants the stream.
    int32_t missing = 0;
    const auto streams = audio_stream_positions(recording_audio_tracks(in.videoPath), in.remixTracks, missing);
    if (!streams) {
        log("[Clip] cut_single: a gravacao nao tem a trilha de audio " + std::to_string(missing));
        return {};
    }
    ClipCutInput encode = in;
    encode.remixTracks = *streams;
    const std::string title = in.title.empty() ? std::string("Clip") : in.title;
    const int64_t anchor = (start + end) / 2;

    if (!make_out_dir(in.outDir)) {
        log("[Clip] cut_single: a pasta dos clipes nao esta la: " + in.outDir);
        return {};
    }
    const std::string wanted = in.outputName.empty() ? clip_base_name(in.gameId, anchor) : in.outputName;
    const std::optional<ClipSlot> slot =
        claim_clip_slot(in.outDir, wanted, in.videoOnly ? video_only_clip_suffixes() : clip_file_suffixes());
    if (!slot) {
        log("[Clip] cut_single: nenhum nome livre para " + join(in.outDir, wanted));
        return {};
    }
    const std::string base = slot->base;
    const std::string video = join(in.outDir, base + ".webm");
    const std::string thumb = join(in.outDir, base + ".jpg");
    const std::string sidecar = join(in.outDir, base + ".json");
    const std::string ff_log = join(in.outDir, base + ".ffmpeg.log");
    // FFmpeg writes into the claimed working file; the clip takes its name
    // only once it is whole.
    const std::string work = slot->videoPart;

    std::optional<KeyOverlayInput> keys;
    if (in.burnKeys) {
        int32_t w = 0, h = 0;
        if (!probe_dimensions(in.ffmpegPath, in.videoPath, join(in.outDir, base + ".probe.log"), w, h)) {
            log("[Clip] nao li as dimensoes do video; clipe sai sem as teclas");
        } else if (in.webUrl.empty()) {
            log("[Clip] sem web_url; clipe sai sem as teclas");
        } else {
            const KeyStripBox box = key_strip_box(w);
            const double d = (end - start) / 1000.0;
            const int32_t fps = key_strip_fps(box.width, box.height, d);
            if (free_disk_bytes(in.outDir) < 2 * key_strip_bytes(fps, d, box.width, box.height)) {
                log("[Clip] disco apertado; clipe sai sem as teclas");
            } else {
                std::string error;
                keys = render_keys(in.inputKeys, in.inputKeyDefs, start, end, fps, box,
                                   join(in.outDir, base + ".keys.bgra"), in.webUrl, error);
                // Burned in only when the render said ok and its frames are on disk.
                if (keys && !file_exists(keys->framePath)) {
                    error = "frame file missing";
                    keys.reset();
                }
                if (keys) {
                    keys->x = key_strip_offset(w, in.keysX, keys->width);
                    keys->y = key_strip_offset(h, in.keysY, keys->height);
                    log("[Clip] teclas queimadas: " + std::to_string(keys->width) + "x" + std::to_string(keys->height) +
                        " @" + std::to_string(fps) + "fps em " + std::to_string(w) + "x" + std::to_string(h));
                } else {
                    log("[Clip] teclas nao renderizaram (" + error + "); clipe sai sem elas");
                }
            }
        }
    }

    ClipGenerator::ProgressFn progress;
    if (in.onProgress) {
        const int64_t length = end - start;
        progress = [&in, length](int64_t t) { in.onProgress(clip_progress_percent(t, length)); };
    }

    bool keys_burned = keys.has_value();
    bool ok = ClipGenerator::run_ffmpeg(in.ffmpegPath, clip_encode_args(encode, start, end, keys, work), ff_log, 600000,
                                        progress);
    if (!ok) log_tail("[Clip]", ff_log);
    remove_quiet(ff_log);
    if (keys) remove_quiet(keys->framePath);
    if (!ok && keys) {
        log("[Clip] encode com teclas falhou; refazendo sem elas");
        ok = ClipGenerator::run_ffmpeg(in.ffmpegPath, clip_retry_args(encode, start, end, work), ff_log, 600000,
                                       progress);
        if (!ok) log_tail("[Clip]", ff_log);
        remove_quiet(ff_log);
        keys_burned = false;
    }
    if (!ok) {
        log("[Clip] extractClip failed: " + video);
        remove_quiet(work);
        return {};
    }

    ClipGenerated out;
    out.videoPath = video;
    out.title = title;
    out.anchorMs = anchor;
    out.startMs = start;
    out.endMs = end;
    if (in.videoOnly) {
        int error = 0;
        if (!publish_clip_file(work, video, &error)) {
            log("[Clip] " + publish_failure_reason(error) + ", clipe descartado: " + video);
            remove_quiet(work);
            return {};
        }
        log("[Clip] generated (video only) " + video);
        return out;
    }

    // The sidecar goes down before the video takes its name: the library
    // lists a clip by its video, and then finds it whole.
    bool thumb_ok = ClipGenerator::run_ffmpeg(
        in.ffmpegPath, still_frame_args(in.videoPath, anchor / 1000.0, slot->thumbPart), "", 60000, nullptr);
    if (int error = 0; thumb_ok && !publish_clip_file(slot->thumbPart, thumb, &error)) {
        log("[Clip] miniatura descartada, " + publish_failure_reason(error) + ": " + thumb);
        thumb_ok = false;
    }
    remove_quiet(slot->thumbPart);

    const nlohmann::json doc = clip_sidecar(in, title, start, end, wall_ms(), base, keys_burned);
    if (!write_file_atomic(sidecar, sidecar_text(doc))) {
        log("[Clip] sidecar write failed " + sidecar);
        remove_quiet(work);
        if (thumb_ok) remove_quiet(thumb);
        return {};
    }
    if (int error = 0; !publish_clip_file(work, video, &error)) {
        log("[Clip] " + publish_failure_reason(error) + ", clipe descartado: " + video);
        remove_quiet(work);
        remove_quiet(sidecar);
        if (thumb_ok) remove_quiet(thumb);
        return {};
    }
    out.thumbPath = thumb_ok ? thumb : std::string();
    out.sidecarPath = sidecar;
    log("[Clip] generated " + video);
    return out;
}

}  // namespace

ClipGenerated ClipGenerator::cut_montage(const MontageCutInput& in) {
    if (in.videoPath.empty() || !file_exists(in.videoPath)) {
        log("[Montage] input video missing");
        return {};
    }
    if (in.ffmpegPath.empty()) {
        log("[Montage] ffmpeg_path not provided");
        return {};
    }
    const std::vector<MontageSegment> segs = merge_montage_segments(in.segments, in.durationMs);
    if (segs.empty()) {
        log("[Montage] no usable segments");
        return {};
    }
    const nlohmann::json recorded_tracks = recording_audio_tracks(in.videoPath);
    int32_t missing = 0;
    const auto mix_streams = audio_stream_positions(recorded_tracks, in.remixTracks, missing);
    if (!mix_streams) {
        log("[Montage] a gravacao nao tem a trilha de audio " + std::to_string(missing));
        return {};
    }
    MontageCutInput encode = in;
    encode.remixTracks = *mix_streams;
    const size_t n = segs.size();
    int64_t total = 0;
    for (const auto& s : segs) total += s.endMs - s.startMs;

    if (!make_out_dir(in.outDir)) {
        log("[Montage] a pasta dos clipes nao esta la: " + in.outDir);
        return {};
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "montage_%lld_%lld", static_cast<long long>(in.gameId),
                  static_cast<long long>(wall_ms()));
    const std::optional<ClipSlot> slot = claim_clip_slot(in.outDir, buf);
    if (!slot) {
        log(std::string("[Montage] nenhum nome livre para ") + buf);
        return {};
    }
    const std::string base = slot->base;
    const std::string work = slot->videoPart;
    const std::string video = join(in.outDir, base + ".webm");
    const std::string thumb = join(in.outDir, base + ".jpg");
    const std::string sidecar = join(in.outDir, base + ".json");
    const std::string scratch = join(in.outDir, base + "_tmp");
    ensure_dir(scratch);
    auto tmp = [&](const std::string& name) { return join(scratch, name); };
    auto fail = [&](const std::string& message, const std::string& log_path) {
        log("[Montage] " + message);
        if (!log_path.empty()) log_tail("[Montage]", log_path);
        std::error_code ec;
        std::filesystem::remove_all(wpath(scratch), ec);
        remove_quiet(work);
        return ClipGenerated{};
    };

    bool keys_ready = false;
    int32_t W = 0, H = 0;
    KeyStripBox box;
    int64_t kx = 0, ky = 0;
    if (in.burnKeys) {
        if (in.webUrl.empty()) {
            log("[Montage] sem web_url; montage sai sem as teclas");
        } else if (!probe_dimensions(in.ffmpegPath, in.videoPath, tmp("probe.log"), W, H)) {
            log("[Montage] nao li as dimensoes do video; montage sai sem as teclas");
        } else {
            box = key_strip_box(W);
            kx = key_strip_offset(W, in.keysX, box.width);
            ky = key_strip_offset(H, in.keysY, box.height);
            keys_ready = true;
        }
    }

    bool any_keyed = false;
    std::vector<std::string> parts;
    for (size_t i = 0; i < n; ++i) {
        const auto& seg = segs[i];
        const std::string idx = std::to_string(i);
        const double d = (seg.endMs - seg.startMs) / 1000.0;
        std::optional<KeyOverlayInput> keys;
        if (keys_ready) {
            const int32_t fps = key_strip_fps(box.width, box.height, d);
            if (free_disk_bytes(in.outDir) < 2 * key_strip_bytes(fps, d, box.width, box.height)) {
                log("[Montage] disco apertado; trecho " + idx + " sai sem as teclas");
            } else {
                std::string error;
                keys = render_keys(in.inputKeys, in.inputKeyDefs, seg.startMs, seg.endMs, fps, box,
                                   tmp("seg" + idx + ".keys.bgra"), in.webUrl, error);
                if (keys) {
                    keys->x = kx;
                    keys->y = ky;
                    any_keyed = true;
                } else {
                    log("[Montage] teclas do trecho " + idx + " nao renderizaram (" + error + "); trecho sai sem elas");
                }
            }
        }
        const std::string seg_out = tmp("seg" + idx + ".webm");
        const std::string seg_log = tmp("seg" + idx + ".log");
        log("[Montage] segmento " + idx + "/" + std::to_string(n) + " -> " + seg_out);
        if (!run_ffmpeg(in.ffmpegPath, montage_segment_args(encode, seg, keys, seg_out), seg_log, 480000, nullptr)) {
            return fail("segmento " + idx + " falhou", seg_log);
        }
        parts.push_back(seg_out);
    }

    log("[Montage] juntando " + std::to_string(parts.size()) + " trechos -> " + video);
    if (!concat_copy(in.ffmpegPath, parts, work, "webm", tmp("concat.txt"), tmp("concat.log"))) {
        return fail("concat do video falhou", tmp("concat.log"));
    }

    std::vector<std::string> stem_paths;
    for (const auto& stem : in.stems) {
        const std::string slug = stem_slug(stem.name);
        const auto stem_stream = audio_stream_positions(recorded_tracks, {stem.track}, missing);
        if (!stem_stream) {
            log("[Montage] trilha " + slug + ": a gravacao nao tem a trilha de audio " + std::to_string(missing) +
                " \xE2\x80\x94 pulando trilha");
            continue;
        }
        std::vector<std::string> pieces;
        bool all_ok = true;
        for (size_t i = 0; i < n; ++i) {
            const std::string idx = std::to_string(i);
            const std::string piece = tmp("stem_" + slug + "_" + idx + ".mp3");
            if (!run_ffmpeg(in.ffmpegPath, montage_stem_piece_args(in, segs[i], stem_stream->front(), piece),
                            tmp("stem_" + slug + "_" + idx + ".log"), 240000, nullptr)) {
                log("[Montage] trilha " + slug + " seg " + idx + " falhou \xE2\x80\x94 pulando trilha");
                all_ok = false;
                break;
            }
            pieces.push_back(piece);
        }
        if (!all_ok) continue;
        const std::string stem_path = join(in.outDir, base + "_" + slug + ".mp3");
        const std::string stem_work = tmp("stem_" + slug + ".mp3");
        int error = 0;
        if (!concat_copy(in.ffmpegPath, pieces, stem_work, "mp3", tmp("stem_" + slug + ".txt"),
                         tmp("stem_" + slug + ".concat.log"))) {
            remove_quiet(stem_work);
        } else if (!publish_clip_file(stem_work, stem_path, &error)) {
            log("[Montage] trilha " + slug + " descartada, " + publish_failure_reason(error) + ": " + stem_path);
            remove_quiet(stem_work);
        } else {
            stem_paths.push_back(stem_path);
            log("[Montage] trilha exportada -> " + stem_path);
        }
    }

    const double thumb_at = (segs[0].startMs + segs[0].endMs) * 0.5 / 1000.0;
    bool thumb_ok =
        run_ffmpeg(in.ffmpegPath, still_frame_args(in.videoPath, thumb_at, slot->thumbPart), "", 60000, nullptr);
    if (int error = 0; thumb_ok && !publish_clip_file(slot->thumbPart, thumb, &error)) {
        log("[Montage] miniatura descartada, " + publish_failure_reason(error) + ": " + thumb);
        thumb_ok = false;
    }
    remove_quiet(slot->thumbPart);

    const nlohmann::json doc = montage_sidecar(in, segs, total, wall_ms(), base, any_keyed, stem_paths);
    if (!write_file_atomic(sidecar, sidecar_text(doc))) {
        for (const auto& p : stem_paths) remove_quiet(p);
        if (thumb_ok) remove_quiet(thumb);
        return fail("sidecar write failed " + sidecar, "");
    }
    if (int error = 0; !publish_clip_file(work, video, &error)) {
        for (const auto& p : stem_paths) remove_quiet(p);
        if (thumb_ok) remove_quiet(thumb);
        remove_quiet(sidecar);
        return fail(publish_failure_reason(error) + ": " + video, "");
    }

    ClipGenerated out;
    out.videoPath = video;
    out.thumbPath = thumb_ok ? thumb : std::string();
    out.sidecarPath = sidecar;
    out.title = doc.value("title", std::string("Montage"));
    out.anchorMs = 0;
    out.startMs = 0;
    out.endMs = total;
    out.stemFiles = stem_paths;
    std::error_code ec;
    std::filesystem::remove_all(wpath(scratch), ec);
    log("[Montage] generated " + video + " (" + std::to_string(stem_paths.size()) + " trilhas)");
    return out;
}

}  // namespace yonu
