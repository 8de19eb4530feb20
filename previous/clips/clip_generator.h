#pragma once
// The earlier build's clip maker: one fixed VP9/Opus WebM encode of a range
// of a match recording with a JPEG thumbnail and a JSON sidecar, the
// highlight clips picked from a recording's game events, and the FFmpeg
// runner both use.
//
// Everything runs on the calling thread and shares no state; several cuts
// may run at once as long as they write different files. Failures end in an
// empty result and one debug-log line; nothing is thrown.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"

namespace yonu::previous {

struct ClipCutInput {
    std::string videoPath;
    std::string outputDir;
    std::string ffmpegPath;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::string title;
    std::int64_t gameId = 0;
    std::string platformId;
    std::string matchId;
    std::string gameName;
    std::string tagLine;
    std::string puuid;
    std::string championName;
    nlohmann::json events;
};

// The same fields in the same order.
struct MakeClipArgs : ClipCutInput {};

// An empty videoPath means failure.
struct ClipGenerated {
    std::string videoPath;
    std::string thumbPath;
    std::string sidecarPath;
    std::string title;
    std::int64_t anchorMs = 0;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
};

struct ClipGeneratorInput {
    std::string videoPath;
    std::string outputDir;
    std::string ffmpegPath;
    nlohmann::json events;  // an array of event objects
    std::int64_t gameId = 0;
    std::string platformId;
    std::string matchId;
    std::string gameName;
    std::string tagLine;
    std::string puuid;
    std::string championName;
    std::int64_t durationMs = 0;  // 0 or less: no limit
};

// One highlight candidate.
struct HEvent {
    std::string name;
    std::int32_t importance = 0;
    std::int32_t multikillStreak = 0;
    bool killer = false;
    bool victim = false;
    bool assist = false;
    std::int64_t videoOffsetMs = 0;
    nlohmann::json raw;
};

struct Cluster {
    HEvent best;
    std::vector<HEvent> events;
};

// FFmpeg's time limits: an encode, a thumbnail, a stream copy. Past its
// limit FFmpeg is killed and the run fails.
inline constexpr std::uint32_t kFfmpegEncodeTimeoutMs = 600000;
inline constexpr std::uint32_t kFfmpegThumbnailTimeoutMs = 60000;
inline constexpr std::uint32_t kFfmpegCopyTimeoutMs = 300000;

// Runs FFmpeg with the arguments (an argument vector: nothing of them is
// parsed by a shell); true when it exited with code 0 within the limit.
bool run_ffmpeg(std::string const& ffmpeg_path, std::vector<std::string> const& args,
                std::uint32_t timeout_ms = kFfmpegEncodeTimeoutMs);
bool run_ffmpeg_on_clock(std::string const& ffmpeg_path, std::vector<std::string> const& args, std::uint32_t timeout_ms,
                         platform::Clock& clock);

// Cuts [start_ms, end_ms) of the parent again by a stream copy, into
// "<clip name>.recut.mp4" beside the clip; the new path, or empty (and no file
// left) when FFmpeg failed.
std::string recut_by_stream_copy(std::string const& ffmpeg_path, std::string const& parent_path,
                                 std::string const& clip_path, std::int64_t start_ms, std::int64_t end_ms);

// The command line as the log shows it: the program in double quotes, each
// argument holding a blank or a colon in double quotes.
std::string ffmpeg_log_line(std::string const& ffmpeg_path, std::vector<std::string> const& args);

ClipGenerated make_clip(MakeClipArgs const& args);

class ClipGenerator {
public:
    static ClipGenerated cut_single(ClipCutInput const& in);
    static std::vector<ClipGenerated> run(ClipGeneratorInput const& in);

    // What the shared recordings library asks of the clip maker for its
    // split-match merge, which this program never starts: one FFmpeg run (no
    // log file, no progress) and one frame of a video as JPEG.
    using ProgressFn = std::function<void(std::int64_t)>;
    static bool run_ffmpeg(std::string const& ffmpeg_path, std::vector<std::string> const& args,
                           std::string const& log_path, std::uint32_t timeout_ms, ProgressFn const& on_progress);
    static bool extract_thumbnail(std::string const& ffmpeg_path, std::string const& video_path,
                                  std::string const& out_jpg, long long at_ms);
};

namespace clip_detail {
HEvent read_event(nlohmann::json const& event);
// Candidates (importance above 2 or a multikill) in their given order.
std::vector<HEvent> candidates(nlohmann::json const& events);
std::vector<Cluster> clusters(std::vector<HEvent> const& candidates);
std::string title_of(HEvent const& best);
// The clip range of a cluster's anchor; `limit_ms` 0 or less: no limit.
void clip_range(std::int64_t anchor_ms, std::int64_t limit_ms, std::int64_t& start_ms, std::int64_t& end_ms);
// "%.3f" of ms / 1000, with a dot whatever the locale.
std::string seconds_text(double ms);
}  // namespace clip_detail

}  // namespace yonu::previous
