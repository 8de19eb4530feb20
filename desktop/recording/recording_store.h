#pragma once
// The library of local recordings: match videos in the recordings folder,
// clips and montages in its "clips" sub-folder, each described by a JSON
// sidecar beside the video.
//
// No index and no cache: every call walks the folders and reads the sidecars
// again, so what a call sees is whatever is on disk at that moment. The only
// state is the folder, guarded by a small lock so that set_dir on the UI
// thread and the readers on the recording finisher and the upload worker
// never see a half-written text. Every file system error is absorbed: a file
// that vanishes under a call counts as absent.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"

namespace yonu {

// One recording or clip as found on disk; an empty path means "not found".
struct LocalRecording {
    std::string path;         // the video file
    std::string sidecarPath;  // set only when the sidecar was read and parsed
    std::string thumbPath;    // empty when there is no thumbnail
    std::string kind;         // "match" or "clip" (the sidecar's "kind" wins)
    std::string title;
    std::int64_t parentGameId = 0;
    std::int64_t anchorOffsetMs = 0;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::int64_t gameId = 0;
    std::string platformId;
    std::string matchId;
    std::string gameName;
    std::string tagLine;
    std::string puuid;
    std::string championName;
    std::string riotId;
    std::int64_t recordedAtMs = 0;  // Unix ms: the sidecar's, else the video's last write
    std::int64_t durationMs = 0;
    std::int64_t sizeBytes = 0;  // video + sidecar + thumbnail + stems + working folder
    std::vector<std::string> stemFiles;
    std::string tmpDir;
};

class RecordingStore {
public:
    // The FFmpeg jobs of the split-match merge; the defaults run FFmpeg
    // through the clip generator. Tests swap them to see what is asked.
    // What a probe found in a video; `ok` false when it could not be read.
    struct MediaFacts {
        bool ok = false;
        std::int64_t durationMs = 0;
        int videoStreams = 0;
        int audioStreams = 0;
    };
    struct MergeTools {
        std::function<bool(std::string const& ffmpeg, std::vector<std::string> const& args, std::string const& log_path,
                           std::uint32_t timeout_ms)>
            run_ffmpeg;
        std::function<bool(std::string const& ffmpeg, std::string const& video, std::string const& out_jpg,
                           long long at_ms)>
            extract_thumbnail;
        // The default runs ffprobe found beside FFmpeg.
        std::function<MediaFacts(std::string const& ffmpeg, std::string const& video)> probe;
    };

    // What the library knows of beyond videos, sidecars and thumbnails. The
    // defaults are the current program's; a build that predates audio stems,
    // working folders and key capture turns them off.
    struct Options {
        // Stem files, per-recording working folders and the scratch folder
        // are counted, listed and deleted with the recordings.
        bool stems_and_scratch = true;
        // The sidecar carries "audioTracks", "inputKeys" and "inputKeyDefs".
        bool sidecar_tracks_and_keys = true;
        // A failed sidecar write says which step failed (the temporary file or
        // its rename) instead of one line for both.
        bool sidecar_failure_steps = false;
    };

    explicit RecordingStore(std::string dir, std::shared_ptr<platform::Clock> clock = platform::real_clock());
    RecordingStore(std::string dir, std::shared_ptr<platform::Clock> clock, Options options);

    // The recordings folder (empty when none is set).
    std::string dir() const;
    // Replaces the folder; nothing is moved, created or rescanned.
    void set_dir(std::string dir);
    // The folder that took the matches while the recordings folder was not
    // there (the default folder standing in for a disk not mounted). Its
    // matches and clips stay in the library, listed, counted and deleted
    // with the rest, after the recordings folder is back; a folder that is
    // the recordings folder itself adds nothing.
    void set_stand_in_dir(std::string dir);
    std::string stand_in_dir() const;
    // The folders whose matches and clips make up the library: the
    // recordings folder, then the stand-in folder when it is another one.
    std::vector<std::string> library_dirs() const;

    // Every match recording and every clip, newest first.
    std::vector<LocalRecording> list() const;
    // Every clip of the clips folder, newest first.
    std::vector<LocalRecording> list_clips() const;
    // Whether this program wrote the entry: its sidecar is one of ours (it
    // names the video it sits beside), or the video bears a name this program
    // gives in that folder. The folder may also hold the user's own videos;
    // nothing else is ever deleted.
    bool written_by_us(LocalRecording const& entry) const;
    // The sizes of every entry plus every file under the scratch folder.
    std::int64_t storage_usage_bytes() const;
    // recordings folder + "/clips", and that + "/_tmp"; empty without a
    // folder. The scratch folder is empty too when something other than a
    // folder (a link to one, say) has its name.
    std::string clips_dir() const;
    std::string tmp_dir() const;

    // Writes the match sidecar of the video; its path, or empty on failure.
    std::string write_sidecar(std::string const& video_path, std::int64_t game_id, std::string const& platform_id,
                              std::string const& game_name, std::string const& tag_line, std::string const& puuid,
                              std::string const& champion_name, std::int64_t recorded_at_ms, std::int64_t duration_ms,
                              nlohmann::json const& events, nlohmann::json const& audio_tracks = nullptr,
                              nlohmann::json const& input_keys = nullptr,
                              nlohmann::json const& input_key_defs = nullptr);

    // The longest match recording of the match (by match id, else by the game
    // number after the first "_"); among equally long ones the newest.
    LocalRecording find_by_match_id(std::string const& match_id) const;
    // The longest recording of the game in the recordings folder.
    LocalRecording find_match_by_game_id(std::int64_t game_id) const;

    // Deletes the newest match recording of the game with its companions;
    // true only when its video was really removed.
    bool delete_by_game_id(std::int64_t game_id);
    // Deletes one clip with its companions; true only when its video was removed.
    bool delete_clip(std::string const& path);

    // Deletes the oldest recordings and clips until the library fits the limit
    // (in bytes; below 0 switches the quota off), never one whose video path is
    // in `protected_paths` (exact text), then clears day-old scratch files when
    // still over. The caller passes what must survive, for instance the videos
    // still waiting in the upload queue or the recording in progress. Returns
    // the number of recordings really removed.
    int enforce_quota(std::int64_t limit_bytes, std::set<std::string> const& protected_paths);
    // Deletes what this program leaves behind when a step of its own did not
    // finish: a refused merge's "_merge_<game>.log" and ".txt" in the folder,
    // a killed cut's working files (clip_working_suffixes) and a killed
    // montage's working folder in the clips folder. Only what was untouched
    // for `min_age_ms` (no cut or merge of this run is still writing it; 0
    // at start, when none runs). Returns how many went.
    int remove_leftovers(std::int64_t min_age_ms = 3600000);
    // Bytes of those leftovers, counted with the library's size.
    std::int64_t leftover_bytes() const;
    int enforce_quota(std::int64_t limit_bytes, std::string const& protected_path);

    // Joins the parts of a game recorded in several files into the first
    // part's file; the joined video's path, or empty when nothing was merged.
    // FFmpeg's exit status is not trusted alone: a part goes only after the
    // joined file was probed and holds the parts' summed duration (within a
    // second) and the streams they had, and after the merged sidecar is on
    // disk. Otherwise every part stays as it was and the log says why.
    std::string merge_split_match(std::int64_t game_id, std::string const& ffmpeg_path);

    void set_merge_tools(MergeTools tools);

private:
    mutable std::mutex dir_mutex_;
    std::string dir_;
    std::string stand_in_dir_;
    std::shared_ptr<platform::Clock> clock_;
    Options options_;
    MergeTools tools_;
};

namespace recording_store_detail {

// The sidecar path of a video path: the last "." within the last five
// characters is replaced by ".json", else ".json" is appended.
std::string sidecar_path_for(std::string const& video_path);

// Appends one entry per ".mp4"/".webm" file directly in the folder.
// Stem files and working folders are looked at only with `stems_and_scratch`.
void scan_dir(std::string const& folder, std::string const& kind, std::vector<LocalRecording>& out,
              bool stems_and_scratch = true);

// The names this program gives its videos: in the recordings folder
// "yonu_" + "%Y%m%d_%H%M%S" (+ "_" + n when the second was taken) + ".mp4",
// and that + "_merged.mp4" while parts are joined; in the clips folder
// "clip_" or "montage_" + two decimal numbers + ".webm", and the earlier
// build's ".recut.mp4" beside a clip.
bool match_file_name_is_ours(std::string const& file_name);
bool clip_file_name_is_ours(std::string const& file_name);

// Whether the sidecar text is one this program wrote for the video named
// `video_file_name`: an object with a numeric "version" and that "videoFile".
bool sidecar_is_ours(std::string const& sidecar_text, std::string const& video_file_name);

// Deletes the entry's video, sidecar, thumbnail, stems and working folder,
// ignoring errors; true when the video itself was removed.
bool remove_recording_files(LocalRecording const& entry);

// Sum of the sizes of the regular files under a folder (links followed).
std::int64_t dir_size_bytes(std::string const& path);

// The files a cut writes beside its clip while it runs and deletes when it
// ends: "<base>" + one of these. Anything of these names in the clips
// folder is a killed cut's.
std::vector<std::string> const& clip_working_suffixes();

// Names this program gives to the files an unfinished step leaves: in the
// recordings folder "_merge_<digits>.log" / ".txt", in the clips folder
// "<name>" + a clip working suffix.
bool is_leftover_name(std::string const& name, bool in_clips);
// The working folder of a montage or clip of ours: "<clip or montage
// base>_tmp" in the clips folder ("_tmp" alone is the scratch folder).
bool is_working_folder_name(std::string const& name);

// The file this program keeps in a recordings folder it accepted. A folder
// that lacks it is not the one accepted: a disk's mount point left bare when
// the disk went away is an empty folder like any other, and whatever is
// written there is hidden once the disk mounts again.
inline constexpr char kLibraryMarkName[] = ".yonu-library";
// Whether `dir` is a folder holding the mark now.
bool library_folder_present(std::string const& dir);
// Writes the mark into an existing folder; true when it is there.
bool mark_library_folder(std::string const& dir);

// Last-write time in Unix ms; 0 when it cannot be read.
std::int64_t file_mtime_ms(std::string const& path);

// The event key that makes an event unique across the parts of a merge.
std::string merge_event_key(nlohmann::json const& event);

// The thumbnail time of a merged video: 15 % of its length within 8..90 s.
long long merge_thumbnail_ms(std::int64_t total_ms);

// One line of the FFmpeg concat list for a file name.
std::string concat_list_line(std::string const& file_name);

// ffprobe's JSON answer (format duration, stream types) as facts.
RecordingStore::MediaFacts parse_probe_json(std::string const& text);

// ffprobe beside the given FFmpeg (or beside the file a link to it names);
// empty when there is none.
std::string ffprobe_beside(std::string const& ffmpeg_path);

// Probes a video with ffprobe; facts with `ok` false when it could not.
RecordingStore::MediaFacts probe_media(std::string const& ffmpeg_path, std::string const& video_path);

}  // namespace recording_store_detail

}  // namespace yonu
