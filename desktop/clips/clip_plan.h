#pragma once
// The decisions of the clip and montage cutters as values in, values out:
// ranges, names, frame rates, strip positions, FFmpeg argument lists and the
// clip sidecar. clip_generator.cpp does the I/O around them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/clips/clip_generator.h"

namespace yonu {

// The pressed-keys strip as the encode sees it: a raw BGRA second input laid
// over the picture at (x, y).
struct KeyOverlayInput {
    std::string framePath;
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 0;
    int64_t x = 0;
    int64_t y = 0;
};

// Clip range after clamping, or the reason it was refused.
struct ClipRange {
    int64_t start = 0;
    int64_t end = 0;
    bool ok = false;
};
ClipRange clamp_clip_range(int64_t startMs, int64_t endMs, int64_t durationMs);

// "clip_<game>_<anchor>".
std::string clip_base_name(int64_t gameId, int64_t anchorMs);

// A base name the caller may choose: one path component, no separators,
// no "." or "..", no control characters.
bool is_bare_file_name(const std::string& name);

// Where the chosen audio slots sit among the recording's audio streams.
// `audioTracks` is the recording sidecar's "audioTracks": one entry per
// stream the file holds, in stream order, each naming its slot ("index"); a
// slot the recording did not make has no stream. Without such a list (an
// older recording, one mixed track) a slot is taken as the stream itself.
// No value when a slot is not in the list; `missing` is then that slot.
std::optional<std::vector<int32_t>> audio_stream_positions(const nlohmann::json& audioTracks,
                                                           const std::vector<int32_t>& slots, int32_t& missing);

// Frame rate of the strip render: about 320 MiB of frames, limited to 12..30.
int32_t key_strip_fps(int32_t boxWidth, int32_t boxHeight, double seconds);

// Disk the strip's frame file needs (twice its size must be free).
uint64_t key_strip_bytes(int32_t fps, double seconds, int32_t boxWidth, int32_t boxHeight);

// Left/top of the strip: the percentage of the frame less 8 pixels, kept
// inside the frame.
int64_t key_strip_offset(int32_t frameSize, double percent, int32_t stripSize);

// The encode of a single clip. keys empty = no strip.
std::vector<std::string> clip_encode_args(const ClipCutInput& in, int64_t start, int64_t end,
                                          const std::optional<KeyOverlayInput>& keys, const std::string& videoOut);

// The single retry after a keyed encode failed: the same cut without keys.
std::vector<std::string> clip_retry_args(const ClipCutInput& in, int64_t start, int64_t end,
                                         const std::string& videoOut);

std::vector<std::string> still_frame_args(const std::string& videoPath, double atSeconds, const std::string& jpgOut);

// Encode percent from the output time reached.
int32_t clip_progress_percent(int64_t outMs, int64_t lengthMs);

// The clip sidecar of a single clip.
nlohmann::json clip_sidecar(const ClipCutInput& in, const std::string& title, int64_t start, int64_t end,
                            int64_t recordedAtMs, const std::string& baseName, bool keysBurned);

// Montage: sorted, clipped to the recording and merged when the gap is 6 s
// or less.
std::vector<MontageSegment> merge_montage_segments(std::vector<MontageSegment> segments, int64_t durationMs);

struct SegmentFades {
    std::string video;
    std::string audio;
};
SegmentFades montage_fades(const MontageSegment& seg);

std::string montage_audio_chain(const std::vector<int32_t>& remixTracks, const std::string& audioFades);

std::vector<std::string> montage_segment_args(const MontageCutInput& in, const MontageSegment& seg,
                                              const std::optional<KeyOverlayInput>& keys, const std::string& segOut);

std::vector<std::string> montage_stem_piece_args(const MontageCutInput& in, const MontageSegment& seg, int32_t track,
                                                 const std::string& pieceOut);

// File-name slug of a stem's name: a-z, 0-9, "-", "_"; anything else one "_".
std::string stem_slug(const std::string& name);

nlohmann::json montage_sidecar(const MontageCutInput& in, const std::vector<MontageSegment>& merged, int64_t total,
                               int64_t recordedAtMs, const std::string& baseName, bool keysBurned,
                               const std::vector<std::string>& stemPaths);

}  // namespace yonu
