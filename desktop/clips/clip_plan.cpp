#include "desktop/clips/clip_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "desktop/clips/ffmpeg_helpers.h"

namespace yonu {
namespace {

const nlohmann::json& events_or_empty(const nlohmann::json& events, nlohmann::json& empty) {
    if (events.is_null()) {
        empty = nlohmann::json::array();
        return empty;
    }
    return events;
}

void append_output(std::vector<std::string>& a, const std::string& out) {
    a.insert(a.end(), {"-f", "webm", "-avoid_negative_ts", "make_zero", "-y", out});
}

void append_raw_keys_input(std::vector<std::string>& a, const KeyOverlayInput& k) {
    a.insert(a.end(), {"-f", "rawvideo", "-pixel_format", "bgra", "-video_size",
                       std::to_string(k.width) + "x" + std::to_string(k.height), "-framerate", std::to_string(k.fps),
                       "-i", k.framePath});
}

std::string audio_labels(const std::vector<int32_t>& tracks) {
    std::string s;
    for (int32_t t : tracks) s += "[0:a:" + std::to_string(t) + "]";
    return s;
}

std::string overlay_filter(const KeyOverlayInput& k, const char* out_label) {
    return "[0:v:0][1:v:0]overlay=x=" + std::to_string(k.x) + ":y=" + std::to_string(k.y) +
           ":eof_action=pass:format=yuv420" + out_label;
}

}  // namespace

std::optional<std::vector<int32_t>> audio_stream_positions(const nlohmann::json& audioTracks,
                                                           const std::vector<int32_t>& slots, int32_t& missing) {
    std::vector<int64_t> made;
    if (audioTracks.is_array()) {
        for (const auto& entry : audioTracks) {
            const nlohmann::json* index = &entry;
            if (entry.is_object()) {
                auto it = entry.find("index");
                if (it == entry.end()) {
                    made.push_back(-1);  // holds its stream's place
                    continue;
                }
                index = &*it;
            }
            made.push_back(index->is_number_integer() ? index->get<int64_t>() : -1);
        }
    }
    if (made.empty()) return slots;
    std::vector<int32_t> positions;
    positions.reserve(slots.size());
    for (int32_t const slot : slots) {
        auto const at = std::find(made.begin(), made.end(), static_cast<int64_t>(slot));
        if (at == made.end()) {
            missing = slot;
            return std::nullopt;
        }
        positions.push_back(static_cast<int32_t>(at - made.begin()));
    }
    return positions;
}

ClipRange clamp_clip_range(int64_t startMs, int64_t endMs, int64_t durationMs) {
    ClipRange r;
    r.start = std::max<int64_t>(startMs, 0);
    r.end = durationMs >= 1 ? std::min(endMs, durationMs) : endMs;
    r.ok = r.end > r.start + 2000;
    return r;
}

std::string clip_base_name(int64_t gameId, int64_t anchorMs) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "clip_%lld_%lld", static_cast<long long>(gameId), static_cast<long long>(anchorMs));
    return buf;
}

bool is_bare_file_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    }
    return true;
}

int32_t key_strip_fps(int32_t boxWidth, int32_t boxHeight, double seconds) {
    const double frameBytes = static_cast<double>(boxWidth) * boxHeight * 4.0;
    if (frameBytes <= 0) return 30;
    const double raw = 335544320.0 / (frameBytes * std::max(seconds, 1.0));
    int64_t fps = static_cast<int64_t>(raw);
    return static_cast<int32_t>(std::clamp<int64_t>(fps, 12, 30));
}

uint64_t key_strip_bytes(int32_t fps, double seconds, int32_t boxWidth, int32_t boxHeight) {
    const double frameBytes = static_cast<double>(boxWidth) * boxHeight * 4.0;
    const double total = fps * seconds * frameBytes;
    return total <= 0 ? 0 : static_cast<uint64_t>(total);
}

int64_t key_strip_offset(int32_t frameSize, double percent, int32_t stripSize) {
    const int64_t want = std::lround(frameSize * percent / 100.0) - 8;
    return std::max<int64_t>(0, std::min<int64_t>(want, frameSize - stripSize));
}

std::vector<std::string> clip_encode_args(const ClipCutInput& in, int64_t start, int64_t end,
                                          const std::optional<KeyOverlayInput>& keys, const std::string& videoOut) {
    std::vector<std::string> a{"-ss", fmt_seconds(start / 1000.0), "-i", in.videoPath};
    if (keys) append_raw_keys_input(a, *keys);
    a.insert(a.end(), {"-t", fmt_seconds((end - start) / 1000.0)});

    std::string graph = keys ? overlay_filter(*keys, "[vout]") : std::string();
    const std::string v = keys ? "[vout]" : "0:v:0";
    const auto& tracks = in.remixTracks;
    if (in.remixSeparate && !tracks.empty()) {
        a.insert(a.end(), {"-map", v});
        for (int32_t t : tracks) a.insert(a.end(), {"-map", "0:a:" + std::to_string(t)});
    } else if (!tracks.empty()) {
        if (!graph.empty()) graph += ";";
        graph += audio_labels(tracks) + "amix=inputs=" + std::to_string(tracks.size()) + ":normalize=0[aout]";
        a.insert(a.end(), {"-map", v, "-map", "[aout]"});
    } else if (keys) {
        a.insert(a.end(), {"-map", "[vout]", "-map", "0:a:0?"});
    }
    if (!graph.empty()) a.insert(a.end(), {"-filter_complex", graph});
    if (keys) a.insert(a.end(), {"-pix_fmt", "yuv420p"});
    append_vp9_opus_args(a, false);
    append_output(a, videoOut);
    return a;
}

std::vector<std::string> clip_retry_args(const ClipCutInput& in, int64_t start, int64_t end,
                                         const std::string& videoOut) {
    std::vector<std::string> a{"-ss", fmt_seconds(start / 1000.0),        "-i", in.videoPath,
                               "-t",  fmt_seconds((end - start) / 1000.0)};
    const auto& tracks = in.remixTracks;
    if (in.remixSeparate && !tracks.empty()) {
        a.insert(a.end(), {"-map", "0:v:0"});
        for (int32_t t : tracks) a.insert(a.end(), {"-map", "0:a:" + std::to_string(t)});
    } else if (!tracks.empty()) {
        a.insert(a.end(), {"-filter_complex",
                           audio_labels(tracks) + "amix=inputs=" + std::to_string(tracks.size()) + ":normalize=0[aout]",
                           "-map", "0:v:0", "-map", "[aout]"});
    }
    append_vp9_opus_args(a, false);
    append_output(a, videoOut);
    return a;
}

std::vector<std::string> still_frame_args(const std::string& videoPath, double atSeconds, const std::string& jpgOut) {
    return {"-ss", fmt_seconds(atSeconds), "-i", videoPath, "-vframes", "1", "-q:v", "3", "-y", jpgOut};
}

int32_t clip_progress_percent(int64_t outMs, int64_t lengthMs) {
    if (lengthMs <= 0) return 0;
    return static_cast<int32_t>(std::clamp<int64_t>(outMs * 100 / lengthMs, 0, 100));
}

nlohmann::json clip_sidecar(const ClipCutInput& in, const std::string& title, int64_t start, int64_t end,
                            int64_t recordedAtMs, const std::string& baseName, bool keysBurned) {
    nlohmann::json empty;
    nlohmann::json j = nlohmann::json::object();
    j["version"] = 1;
    j["kind"] = "clip";
    j["title"] = title;
    j["parentGameId"] = in.gameId;
    j["gameId"] = in.gameId;
    j["matchId"] = in.matchId;
    j["platformId"] = in.platformId;
    j["gameName"] = in.gameName;
    j["tagLine"] = in.tagLine;
    j["puuid"] = in.puuid;
    j["championName"] = in.championName;
    j["anchorOffsetMs"] = (start + end) / 2;
    j["startMs"] = start;
    j["endMs"] = end;
    j["durationMs"] = end - start;
    j["recordedAtMs"] = recordedAtMs;
    j["videoFile"] = baseName + ".webm";
    j["thumbFile"] = baseName + ".jpg";
    j["events"] = events_or_empty(in.events, empty);
    j["remixTracks"] = in.remixTracks;
    j["remixSeparate"] = in.remixSeparate;
    j["burnKeys"] = keysBurned;
    if (keysBurned) {
        j["keysX"] = in.keysX;
        j["keysY"] = in.keysY;
    }
    return j;
}

std::vector<MontageSegment> merge_montage_segments(std::vector<MontageSegment> segments, int64_t durationMs) {
    std::sort(segments.begin(), segments.end(),
              [](const MontageSegment& a, const MontageSegment& b) { return a.startMs < b.startMs; });
    std::vector<MontageSegment> merged;
    for (const auto& seg : segments) {
        const int64_t s = std::max<int64_t>(seg.startMs, 0);
        const int64_t e = durationMs >= 1 ? std::min(seg.endMs, durationMs) : seg.endMs;
        if (s >= e) continue;
        if (!merged.empty() && s - merged.back().endMs <= 6000) {
            merged.back().endMs = std::max(merged.back().endMs, e);
        } else {
            merged.push_back({s, e});
        }
    }
    return merged;
}

SegmentFades montage_fades(const MontageSegment& seg) {
    const double d = (seg.endMs - seg.startMs) / 1000.0;
    const double f = std::min(d / 3.0, 0.3);
    const std::string fs = fmt_seconds(f);
    const std::string gs = fmt_seconds(d - f);
    return {"fade=t=in:st=0:d=" + fs + ",fade=t=out:st=" + gs + ":d=" + fs,
            "afade=t=in:st=0:d=" + fs + ",afade=t=out:st=" + gs + ":d=" + fs};
}

std::string montage_audio_chain(const std::vector<int32_t>& remixTracks, const std::string& audioFades) {
    if (remixTracks.empty()) return "[0:a:0]" + audioFades + "[aout]";
    return audio_labels(remixTracks) + "amix=inputs=" + std::to_string(remixTracks.size()) + ":normalize=0," +
           audioFades + "[aout]";
}

std::vector<std::string> montage_segment_args(const MontageCutInput& in, const MontageSegment& seg,
                                              const std::optional<KeyOverlayInput>& keys, const std::string& segOut) {
    const SegmentFades fades = montage_fades(seg);
    std::vector<std::string> a{"-ss", fmt_seconds(seg.startMs / 1000.0), "-i", in.videoPath};
    if (keys) append_raw_keys_input(a, *keys);
    a.insert(a.end(), {"-t", fmt_seconds((seg.endMs - seg.startMs) / 1000.0)});
    const std::string chain = montage_audio_chain(in.remixTracks, fades.audio);
    if (keys) {
        a.insert(a.end(), {"-filter_complex", overlay_filter(*keys, "[ov]") + ";[ov]" + fades.video + "[vout];" + chain,
                           "-map", "[vout]", "-map", "[aout]"});
        append_vp9_opus_args(a, true);
        a.insert(a.end(), {"-pix_fmt", "yuv420p"});
    } else if (in.remixTracks.empty()) {
        a.insert(a.end(), {"-vf", fades.video, "-af", fades.audio});
        append_vp9_opus_args(a, true);
    } else {
        a.insert(a.end(),
                 {"-filter_complex", "[0:v:0]" + fades.video + "[vout];" + chain, "-map", "[vout]", "-map", "[aout]"});
        append_vp9_opus_args(a, true);
    }
    append_output(a, segOut);
    return a;
}

std::vector<std::string> montage_stem_piece_args(const MontageCutInput& in, const MontageSegment& seg, int32_t track,
                                                 const std::string& pieceOut) {
    return {"-ss",  fmt_seconds(seg.startMs / 1000.0),
            "-t",   fmt_seconds((seg.endMs - seg.startMs) / 1000.0),
            "-i",   in.videoPath,
            "-map", "0:a:" + std::to_string(track),
            "-af",  montage_fades(seg).audio,
            "-c:a", "libmp3lame",
            "-q:a", "3",
            "-y",   pieceOut};
}

std::string stem_slug(const std::string& name) {
    std::string slug;
    for (unsigned char c : name) {
        if (c >= 'A' && c <= 'Z') {
            slug += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            slug += static_cast<char>(c);
        } else if (!slug.empty() && slug.back() != '_') {
            slug += '_';
        }
    }
    return slug.empty() ? "trilha" : slug;
}

nlohmann::json montage_sidecar(const MontageCutInput& in, const std::vector<MontageSegment>& merged, int64_t total,
                               int64_t recordedAtMs, const std::string& baseName, bool keysBurned,
                               const std::vector<std::string>& stemPaths) {
    nlohmann::json empty;
    nlohmann::json j = nlohmann::json::object();
    j["version"] = 1;
    j["kind"] = "clip";
    j["montage"] = true;
    if (!in.remixTracks.empty()) j["remixTracks"] = in.remixTracks;
    j["title"] = in.title.empty() ? std::string("Montage") : in.title;
    j["parentGameId"] = in.gameId;
    j["gameId"] = in.gameId;
    j["matchId"] = in.matchId;
    j["platformId"] = in.platformId;
    j["gameName"] = in.gameName;
    j["tagLine"] = in.tagLine;
    j["puuid"] = in.puuid;
    j["championName"] = in.championName;
    j["anchorOffsetMs"] = 0;
    j["startMs"] = 0;
    j["endMs"] = total;
    j["durationMs"] = total;
    j["recordedAtMs"] = recordedAtMs;
    j["videoFile"] = baseName + ".webm";
    j["thumbFile"] = baseName + ".jpg";
    j["events"] = events_or_empty(in.events, empty);
    nlohmann::json segs = nlohmann::json::array();
    for (const auto& s : merged) segs.push_back({{"startMs", s.startMs}, {"endMs", s.endMs}});
    j["segments"] = std::move(segs);
    j["burnKeys"] = keysBurned;
    if (keysBurned) {
        j["keysX"] = in.keysX;
        j["keysY"] = in.keysY;
    }
    nlohmann::json names = nlohmann::json::array();
    for (const auto& p : stemPaths) names.push_back(upath(wpath(p).filename()));
    j["stemFiles"] = std::move(names);
    return j;
}

}  // namespace yonu
