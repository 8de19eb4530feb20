#include "previous/clips/clip_generator.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "desktop/clips/clip_output.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "platform/child_process.h"
#include "platform/files.h"

namespace yonu::previous {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void log_line(std::string const& text) { dbg_log(text.c_str()); }

std::string quoted_if_needed(std::string const& arg) {
    return arg.find_first_of(" :") == std::string::npos ? arg : "\"" + arg + "\"";
}

std::string file_name_of(std::string const& path) {
    auto const cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::int64_t number_as_i64(json const& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto const u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    double const d = v.get<double>();
    if (!(d == d)) return 0;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
}

std::int32_t number_as_i32(json const& v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(number_as_i64(v), INT32_MIN, INT32_MAX));
}

}  // namespace

// ---------------------------------------------------------------- FFmpeg

std::string ffmpeg_log_line(std::string const& ffmpeg_path, std::vector<std::string> const& args) {
    std::string line = "\"" + ffmpeg_path + "\"";
    for (auto const& a : args) {
        line += ' ';
        line += quoted_if_needed(a);
    }
    return line;
}

bool run_ffmpeg_on_clock(std::string const& ffmpeg_path, std::vector<std::string> const& args, std::uint32_t timeout_ms,
                         platform::Clock& clock) {
    using namespace std::chrono_literals;
    std::string const cmd = ffmpeg_log_line(ffmpeg_path, args);
    platform::SpawnOptions opt;
    opt.argv.reserve(args.size() + 1);
    opt.argv.push_back(ffmpeg_path);
    opt.argv.insert(opt.argv.end(), args.begin(), args.end());
    // No output of FFmpeg is kept.
    opt.stdin_mode = opt.stdout_mode = opt.stderr_mode = platform::StreamMode::Null;
    platform::ChildProcess child;
    if (!child.start(opt)) {
        log_line("[Clip] ffmpeg spawn failed: " + cmd);
        return false;
    }
    auto const started = clock.now();
    std::optional<int> code;
    for (;;) {
        code = child.wait_for(100ms);
        if (code) break;
        if (clock.now() - started > std::chrono::milliseconds(timeout_ms)) {
            log_line("[Clip] ffmpeg timeout (" + std::to_string(timeout_ms / 1000) + "s), matando: " + cmd);
            child.kill();
            child.wait_for(5000ms);
            return false;
        }
    }
    if (*code == 0) return true;
    log_line("[Clip] ffmpeg exit=" + std::to_string(*code) + " cmd=" + cmd);
    return false;
}

bool run_ffmpeg(std::string const& ffmpeg_path, std::vector<std::string> const& args, std::uint32_t timeout_ms) {
    return run_ffmpeg_on_clock(ffmpeg_path, args, timeout_ms, *platform::real_clock());
}

// ------------------------------------------------------------- clip maker

std::string recut_by_stream_copy(std::string const& ffmpeg_path, std::string const& parent_path,
                                 std::string const& clip_path, std::int64_t start_ms, std::int64_t end_ms) {
    fs::path out_path = fs::u8path(clip_path);
    out_path.replace_extension(".recut.mp4");
    std::string out = out_path.string();
    // An argument vector: the paths reach FFmpeg as they are, whatever
    // quotes or blanks they hold.
    std::vector<std::string> const args = {"-ss",
                                           clip_detail::seconds_text(static_cast<double>(start_ms)),
                                           "-i",
                                           parent_path,
                                           "-t",
                                           clip_detail::seconds_text(static_cast<double>(end_ms - start_ms)),
                                           "-c",
                                           "copy",
                                           "-movflags",
                                           "+faststart",
                                           "-avoid_negative_ts",
                                           "make_zero",
                                           "-y",
                                           out};
    if (run_ffmpeg(ffmpeg_path, args, kFfmpegCopyTimeoutMs) && file_exists(out)) return out;
    std::error_code ec;
    fs::remove(out_path, ec);
    return {};
}

namespace clip_detail {

std::string seconds_text(double ms) {
    char buf[64];
    auto const r = std::to_chars(buf, buf + sizeof buf, ms / 1000.0, std::chars_format::fixed, 3);
    return std::string(buf, r.ptr);
}

}  // namespace clip_detail

namespace {

ClipGenerated make_clip_once(MakeClipArgs const& a);

// What makes two requests the same clip: the source, the range, the title
// and the output folder.
std::string clip_key(MakeClipArgs const& a) {
    return json{a.videoPath, a.outputDir, a.startMs, a.endMs, a.title, a.gameId}.dump(-1, ' ', false,
                                                                                      json::error_handler_t::replace);
}

SameCutGate<ClipGenerated>& running_clips() {
    static auto* gate = new SameCutGate<ClipGenerated>;  // never destroyed: workers may outlive statics
    return *gate;
}

}  // namespace

ClipGenerated make_clip(MakeClipArgs const& a) {
    return running_clips().run(
        clip_key(a), [&a] { return make_clip_once(a); },
        [] { log_line("[Clip] make_clip: o mesmo corte ja esta em andamento; aguardando o resultado dele"); });
}

namespace {

ClipGenerated make_clip_once(MakeClipArgs const& a) {
    using clip_detail::seconds_text;
    std::error_code ec;
    if (a.videoPath.empty() || !fs::exists(fs::u8path(a.videoPath), ec)) {
        log_line("[Clip] make_clip: input video missing");
        return {};
    }
    if (a.endMs <= a.startMs + 2000) {
        log_line("[Clip] make_clip: range too short");
        return {};
    }
    fs::create_directories(fs::u8path(a.outputDir), ec);

    std::int64_t const mid = (a.startMs + a.endMs) / 2;
    char wanted[96];
    std::snprintf(wanted, sizeof wanted, "clip_%lld_%lld", static_cast<long long>(a.gameId),
                  static_cast<long long>(mid));
    // A clip of the same moment already there keeps its name and files; this
    // one takes the next free name, and FFmpeg writes only into a file this
    // cut created.
    std::optional<ClipSlot> const slot = claim_clip_slot(fs::u8path(a.outputDir).string(), wanted);
    if (!slot) {
        log_line("[Clip] make_clip: nenhum nome livre para " + std::string(wanted));
        return {};
    }
    std::string const stem = (fs::u8path(a.outputDir) / slot->base).string();
    std::string const video = stem + ".webm";
    std::string thumb = stem + ".jpg";
    std::string const sidecar = stem + ".json";

    std::vector<std::string> const encode = {
        "-ss",
        seconds_text(static_cast<double>(a.startMs)),
        "-i",
        a.videoPath,
        "-t",
        seconds_text(static_cast<double>(a.endMs - a.startMs)),
        "-c:v",
        "libvpx-vp9",
        "-b:v",
        "2000k",
        "-minrate",
        "1500k",
        "-maxrate",
        "2500k",
        "-cpu-used",
        "5",
        "-row-mt",
        "1",
        "-tile-columns",
        "2",
        "-frame-parallel",
        "1",
        "-auto-alt-ref",
        "1",
        "-lag-in-frames",
        "16",
        "-c:a",
        "libopus",
        "-b:a",
        "128k",
        "-ac",
        "2",
        "-f",
        "webm",
        "-avoid_negative_ts",
        "make_zero",
        "-y",
        slot->videoPart,
    };
    if (!run_ffmpeg(a.ffmpegPath, encode, kFfmpegEncodeTimeoutMs)) {
        log_line("[Clip] extractClip failed: " + video);
        fs::remove(fs::u8path(slot->videoPart), ec);
        return {};
    }

    std::vector<std::string> const still = {
        "-ss",      seconds_text(static_cast<double>(a.startMs + a.endMs) * 0.5),
        "-i",       a.videoPath,
        "-vframes", "1",
        "-q:v",     "3",
        "-y",       slot->thumbPart,
    };
    std::string const thumb_file = file_name_of(thumb);
    if (!run_ffmpeg(a.ffmpegPath, still, kFfmpegThumbnailTimeoutMs)) {
        thumb.clear();
    } else if (int error = 0; !publish_clip_file(slot->thumbPart, thumb, &error)) {
        log_line("[Clip] miniatura descartada, " + publish_failure_reason(error) + ": " + thumb);
        thumb.clear();
    }
    fs::remove(fs::u8path(slot->thumbPart), ec);
    // Whatever this cut made goes when it fails; nothing else does.
    auto const drop_made = [&] {
        std::error_code ignored;
        fs::remove(fs::u8path(slot->videoPart), ignored);
        if (!thumb.empty()) fs::remove(fs::u8path(thumb), ignored);
    };

    json side = json::object();
    side["version"] = 1;
    side["kind"] = "clip";
    side["title"] = a.title;
    side["parentGameId"] = a.gameId;
    side["gameId"] = a.gameId;
    side["matchId"] = a.matchId;
    side["platformId"] = a.platformId;
    side["gameName"] = a.gameName;
    side["tagLine"] = a.tagLine;
    side["puuid"] = a.puuid;
    side["championName"] = a.championName;
    side["anchorOffsetMs"] = mid;
    side["startMs"] = a.startMs;
    side["endMs"] = a.endMs;
    side["durationMs"] = a.endMs - a.startMs;
    side["recordedAtMs"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    side["videoFile"] = file_name_of(video);
    side["thumbFile"] = thumb_file;
    side["events"] = a.events.is_null() ? json::array() : a.events;

    // The name was free when claimed: the sidecar never replaces one.
    switch (platform::write_new(sidecar, side.dump(2, ' ', false, json::error_handler_t::replace), 0666)) {
        case platform::AtomicWriteResult::Ok:
            break;
        case platform::AtomicWriteResult::OpenFailed:
        case platform::AtomicWriteResult::WriteFailed:
            log_line("[Clip] sidecar ofstream failed " + sidecar);
            drop_made();
            return {};
        case platform::AtomicWriteResult::RenameFailed:
            log_line("[Clip] sidecar rename failed: " + std::string(std::strerror(errno)) + " (" + sidecar + ")");
            drop_made();
            return {};
    }
    // The video takes its name last, so the clip shows only when whole.
    if (int error = 0; !publish_clip_file(slot->videoPart, video, &error)) {
        log_line("[Clip] " + publish_failure_reason(error) + ", clipe descartado: " + video);
        std::error_code ignored;
        fs::remove(fs::u8path(sidecar), ignored);
        drop_made();
        return {};
    }

    ClipGenerated r;
    r.videoPath = video;
    r.thumbPath = thumb;
    r.sidecarPath = sidecar;
    r.title = a.title;
    r.anchorMs = mid;
    r.startMs = a.startMs;
    r.endMs = a.endMs;
    log_line("[Clip] generated " + video);
    return r;
}

}  // namespace

bool ClipGenerator::run_ffmpeg(std::string const& ffmpeg_path, std::vector<std::string> const& args, std::string const&,
                               std::uint32_t timeout_ms, ProgressFn const&) {
    return previous::run_ffmpeg(ffmpeg_path, args, timeout_ms);
}

bool ClipGenerator::extract_thumbnail(std::string const& ffmpeg_path, std::string const& video_path,
                                      std::string const& out_jpg, long long at_ms) {
    return previous::run_ffmpeg(ffmpeg_path,
                                {"-ss", clip_detail::seconds_text(static_cast<double>(at_ms)), "-i", video_path,
                                 "-frames:v", "1", "-vf", "scale=640:-2", "-y", out_jpg},
                                kFfmpegThumbnailTimeoutMs);
}

ClipGenerated ClipGenerator::cut_single(ClipCutInput const& in) {
    MakeClipArgs a;
    static_cast<ClipCutInput&>(a) = in;
    if (a.title.empty()) a.title = "Clip";
    return make_clip(a);
}

// ------------------------------------------------------ highlight clips

namespace clip_detail {

HEvent read_event(json const& e) {
    HEvent h;
    h.raw = e;
    if (auto it = e.find("eventName"); it != e.end() && it->is_string()) h.name = it->get<std::string>();
    if (auto it = e.find("importance"); it != e.end() && it->is_number()) h.importance = number_as_i32(*it);
    if (auto it = e.find("multikillStreak"); it != e.end() && it->is_number()) h.multikillStreak = number_as_i32(*it);
    if (auto it = e.find("activePlayerKiller"); it != e.end() && it->is_boolean()) h.killer = it->get<bool>();
    if (auto it = e.find("activePlayerVictim"); it != e.end() && it->is_boolean()) h.victim = it->get<bool>();
    if (auto it = e.find("activePlayerAssist"); it != e.end() && it->is_boolean()) h.assist = it->get<bool>();
    if (auto it = e.find("videoOffsetMs"); it != e.end() && it->is_number()) h.videoOffsetMs = number_as_i64(*it);
    return h;
}

std::vector<HEvent> candidates(json const& events) {
    std::vector<HEvent> out;
    if (!events.is_array()) return out;
    for (auto const& e : events) {
        if (!e.is_object()) continue;
        HEvent h = read_event(e);
        if (h.importance > 2 || h.multikillStreak > 1) out.push_back(std::move(h));
    }
    return out;
}

std::vector<Cluster> clusters(std::vector<HEvent> const& list) {
    std::vector<Cluster> out;
    for (auto const& e : list) {
        if (!out.empty()) {
            Cluster& c = out.back();
            double const gap = static_cast<double>(e.videoOffsetMs - c.events.back().videoOffsetMs) / 1000.0;
            if (gap <= 6.0) {
                c.events.push_back(e);
                if (e.importance > c.best.importance) c.best = e;
                continue;
            }
        }
        out.push_back(Cluster{e, {e}});
    }
    return out;
}

std::string title_of(HEvent const& b) {
    switch (b.multikillStreak) {
        case 2:
            return "Double Kill";
        case 3:
            return "Triple Kill";
        case 4:
            return "Quadra Kill";
        case 5:
            return "Pentakill";
        default:
            if (b.multikillStreak > 5) return "Multikill";
    }
    if (b.name == "Ace") return "Ace!";
    if (b.name == "FirstBlood") return b.killer ? "First Blood!" : "First Blood";
    if (b.name == "BaronKill") return "Baron Nashor";
    if (b.name == "HeraldKill") return "Arauto do Vale";
    if (b.name == "DragonKill") {
        if (b.raw.is_object()) {
            auto d = b.raw.find("data");
            if (d != b.raw.end() && d->is_object()) {
                auto t = d->find("DragonType");
                if (t != d->end() && t->is_string()) return "Dragao " + t->get<std::string>();
            }
        }
        return "Dragao";
    }
    if (b.name == "TurretKilled") return "Torre destruida";
    if (b.name == "InhibKilled") return "Inibidor destruido";
    if (b.name == "FirstBrick") return "Primeira torre";
    if (b.name == "ChampionKill") return b.killer ? "Eliminacao" : b.victim ? "Morte" : "Kill";
    return b.name;
}

void clip_range(std::int64_t anchor, std::int64_t limit, std::int64_t& start, std::int64_t& end) {
    start = std::max<std::int64_t>(0, anchor - 8000);
    end = anchor + 4000;
    if (limit > 0) end = std::min(limit, end);
}

}  // namespace clip_detail

std::vector<ClipGenerated> ClipGenerator::run(ClipGeneratorInput const& in) {
    std::vector<ClipGenerated> made;
    std::error_code ec;
    if (in.videoPath.empty() || !fs::exists(fs::u8path(in.videoPath), ec)) {
        log_line("[Clip] input video missing");
        return made;
    }
    if (in.ffmpegPath.empty()) {
        log_line("[Clip] ffmpeg_path not provided");
        return made;
    }
    if (!in.events.is_array()) return made;
    fs::create_directories(fs::u8path(in.outputDir), ec);

    auto const list = clip_detail::candidates(in.events);
    if (list.empty()) {
        log_line("[Clip] no highlightable events in recording");
        return made;
    }
    for (auto const& c : clip_detail::clusters(list)) {
        std::int64_t start = 0, end = 0;
        clip_detail::clip_range(c.best.videoOffsetMs, in.durationMs, start, end);
        if (end - start < 2000) continue;
        MakeClipArgs a;
        a.videoPath = in.videoPath;
        a.outputDir = in.outputDir;
        a.ffmpegPath = in.ffmpegPath;
        a.startMs = start;
        a.endMs = end;
        a.title = clip_detail::title_of(c.best);
        a.gameId = in.gameId;
        a.platformId = in.platformId;
        a.matchId = in.matchId;
        a.gameName = in.gameName;
        a.tagLine = in.tagLine;
        a.puuid = in.puuid;
        a.championName = in.championName;
        a.events = json::array();
        for (auto const& e : c.events) a.events.push_back(e.raw);
        ClipGenerated r = make_clip(a);
        if (!r.videoPath.empty()) made.push_back(std::move(r));
    }
    return made;
}

}  // namespace yonu::previous
