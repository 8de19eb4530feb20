#pragma once
// The end of a recorded game: the recording is stopped and turned into a
// library entry (the match sidecar with the game's identity, live events,
// captured keys and audio-track list; a thumbnail; one merged video when the
// game was recorded in several files), then the main page hears of it and a
// held update may go.
//
// Threads: `finish_recording_async` gathers on the UI thread what must be
// read before the in-game services stop and hands copies, with shared
// references to the recorder control and the recordings library, to a
// counted worker; the worker posts its result back to the UI thread.
// `g_finalize_inflight` counts the finishes between the call and that post.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace yonu {

// Finishes the recording in the background. `after_error`: the recorder
// control already ended it. UI thread.
void finish_recording_async(nlohmann::json const& game_data, std::string const& reason, bool after_error);

// The recorder control's error, on the UI thread: the overlay is told to stop
// and the recording finished only when the error ended a running recording
// (an error between matches must not finish the previous match again, nor
// one whose finish already began) as the current game's; the main page hears
// of every error.
void on_recorder_error(std::string const& code, std::string const& message, bool ended_recording);

// Whether a finish was already started for the recording at `video_path`
// (the last one a finish took on). UI thread.
bool recording_finish_taken(std::string const& video_path);

// The sidecar's "audioTracks": empty without multitrack audio, else one
// entry per captured source at its fixed slot (0 mix, 1 game, 2 microphone,
// 3 allies' voice, 4 coach).
nlohmann::json audio_tracks_json(bool multitrack, bool mic, bool discord, bool voice, bool coach);

// What a probe of the finished video found: -1 where it found nothing.
struct VideoFacts {
    std::int64_t duration_ms = -1;
    int audio_streams = -1;
};
// Reads FFmpeg's description of an input ("ffmpeg -i"): the "Duration:" of
// the input and the number of its audio streams.
VideoFacts parse_video_facts(std::string const& ffmpeg_output);

// The sidecar's "audioTracks" for a file that holds `audio_streams` audio
// streams (-1: unknown): with the engine's word on the tracks it made (`made`,
// mixer slots in the file's order), exactly those, in that order, so that a
// source missing in the middle shifts no name; without it the tracks
// `configured` names, as far as the file holds them. None for a file without
// audio, nor when `configured` is empty (multitrack audio off).
nlohmann::json audio_tracks_in_file(nlohmann::json const& configured, int audio_streams,
                                    std::optional<std::vector<int>> const& made = std::nullopt);

// When into the video the thumbnail is taken: 15 % of the duration, never
// before 8 s nor after 90 s.
std::int64_t thumbnail_time_ms(std::int64_t duration_ms);

// The thumbnail beside the video: its path without the extension + ".jpg".
std::string thumbnail_path_for(std::string const& video_path);

// What the finish runs outside the program's own state; tests replace them.
struct RecordingFinishTools {
    std::function<std::string()> ffmpeg_path;
    std::function<bool(std::string const& ffmpeg, std::string const& video, std::string const& jpg, long long at_ms)>
        extract_thumbnail;
    std::function<VideoFacts(std::string const& ffmpeg, std::string const& video)> probe_video;
};
// Null members: the real ones.
void set_recording_finish_tools(RecordingFinishTools tools);

}  // namespace yonu
