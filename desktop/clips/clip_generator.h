#pragma once
// Clips and montages cut out of match recordings with FFmpeg.
//
// Every operation here blocks the calling thread until FFmpeg is done (or
// killed at its time limit). A cut that burns in the pressed-keys strip waits
// for the strip's render, which runs on the UI thread, so cuts belong on
// worker threads only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace yonu {

// A request to cut one clip out of a recording.
struct ClipCutInput {
    std::string videoPath;  // source recording; must exist
    std::string outDir;     // receives the clip, thumbnail and sidecar
    std::string ffmpegPath;
    int64_t startMs = 0;  // negative counts as 0
    int64_t endMs = 0;
    int64_t durationMs = 0;  // length of the source; < 1 means no limit
    std::string title;       // empty gives "Clip"
    int64_t gameId = 0;
    std::string platformId;
    std::string matchId;
    std::string gameName;
    std::string tagLine;
    std::string puuid;
    std::string championName;
    nlohmann::json events;                    // copied to the sidecar; null gives []
    std::vector<int32_t> remixTracks;         // audio streams of the source; empty = default audio
    bool remixSeparate = false;               // keep the tracks as separate streams
    std::string outputName;                   // bare file name without extension; empty = clip_<game>_<anchor>
    bool videoOnly = false;                   // no thumbnail, no sidecar
    std::function<void(int32_t)> onProgress;  // percent 0..100, on the cutting thread
    bool burnKeys = false;
    std::string webUrl;  // origin of the key-overlay page
    nlohmann::json inputKeys;
    nlohmann::json inputKeyDefs;
    double keysX = 2.0;  // strip position in percent of the frame
    double keysY = 66.0;
};

// What a cut produced. An empty videoPath means the cut failed.
struct ClipGenerated {
    std::string videoPath;
    std::string thumbPath;
    std::string sidecarPath;
    std::string title;
    int64_t anchorMs = 0;
    int64_t startMs = 0;
    int64_t endMs = 0;
    std::vector<std::string> stemFiles;
};

struct MontageSegment {
    int64_t startMs = 0;
    int64_t endMs = 0;
};

struct MontageStem {
    int32_t track = 0;  // index among the source's audio streams
    std::string name;   // names the stem file (through a slug)
};

struct MontageCutInput {
    std::string videoPath;
    std::string outDir;
    std::string ffmpegPath;
    std::vector<MontageSegment> segments;
    std::string title;  // empty gives "Montage"
    int64_t gameId = 0;
    std::string platformId;
    std::string matchId;
    std::string gameName;
    std::string tagLine;
    std::string puuid;
    std::string championName;
    nlohmann::json events;
    std::vector<MontageStem> stems;
    std::vector<int32_t> remixTracks;
    int64_t durationMs = 0;
    bool burnKeys = false;
    std::string webUrl;
    nlohmann::json inputKeys;
    nlohmann::json inputKeyDefs;
    double keysX = 2.0;
    double keysY = 66.0;
};

class ClipGenerator {
public:
    // Output time reached so far, in milliseconds.
    using ProgressFn = std::function<void(int64_t)>;

    // Runs FFmpeg (argument vector, no shell) hidden, with its diagnostics in
    // log_path when given and its progress read from "-progress pipe:1" when
    // on_progress is set. timeout_ms 0 = no limit. True only when FFmpeg
    // started, ended within the limit and exited with 0. The log file is
    // closed when this returns.
    static bool run_ffmpeg(const std::string& ffmpeg_path, const std::vector<std::string>& args,
                           const std::string& log_path, uint32_t timeout_ms, const ProgressFn& on_progress);

    // One representative frame near at_ms, 640 pixels wide, as JPEG.
    static bool extract_thumbnail(const std::string& ffmpeg_path, const std::string& video_path,
                                  const std::string& out_jpg, long long at_ms);

    static ClipGenerated cut_single(const ClipCutInput& in);
    static ClipGenerated cut_montage(const MontageCutInput& in);
};

}  // namespace yonu
