#include "desktop/shell/recording_finish.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "desktop/clips/clip_generator.h"
#include "desktop/input/input_capture.h"
#include "desktop/league/lcu_service.h"
#include "desktop/league/live_game.h"
#include "desktop/recording/recorder.h"
#include "desktop/recording/recording_store.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/in_game_pipeline.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/shell/ui_events.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/shell/update_gate.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "desktop/util/strings.h"
#include "platform/child_process.h"

namespace yonu {

namespace {

void log(std::string const& line) { dbg_log(line.c_str()); }

// Never destroyed: a finish worker may still read them while the process exits.
std::mutex& g_tools_mutex = *new std::mutex;
RecordingFinishTools& g_tools = *new RecordingFinishTools;

// FFmpeg's description of the file, read from its error output; a file it
// cannot open leaves both facts unknown.
VideoFacts probe_video_file(std::string const& ffmpeg, std::string const& video) {
    platform::ChildProcess child;
    platform::SpawnOptions opts;
    opts.argv = {ffmpeg, "-hide_banner", "-nostdin", "-i", video};
    opts.stdin_mode = platform::StreamMode::Null;
    opts.stdout_mode = platform::StreamMode::Null;
    opts.stderr_mode = platform::StreamMode::Pipe;
    if (!child.start(opts)) return {};
    std::string text;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.size() < (1u << 20) && std::chrono::steady_clock::now() < deadline) {
        if (child.read_stderr(text, std::chrono::milliseconds(500)) == platform::PipeRead::Eof) break;
    }
    if (!child.wait_for(std::chrono::seconds(5))) {
        child.kill();
        child.wait();
    }
    return parse_video_facts(text);
}

RecordingFinishTools tools() {
    std::lock_guard<std::mutex> lock(g_tools_mutex);
    RecordingFinishTools t = g_tools;
    if (!t.ffmpeg_path) t.ffmpeg_path = [] { return ffmpeg_path(); };
    if (!t.extract_thumbnail) t.extract_thumbnail = &ClipGenerator::extract_thumbnail;
    if (!t.probe_video) t.probe_video = &probe_video_file;
    return t;
}

// The output path of the recording the last finish took on; UI thread only.
std::string g_taken_path;

// A recording an engine error stopped whose report had not reached the UI
// thread when its game ended, with that game's data; UI thread only. The
// report, arriving after the game was handled, finishes it as that game's.
struct EndedBeforeReport {
    std::string video;
    nlohmann::json game_data;
};
EndedBeforeReport g_ended_before_report;

std::int64_t now_unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Everything the worker needs, copied on the UI thread.
struct FinishJob {
    bool after_error = false;
    std::shared_ptr<Recorder> recorder;
    // Made by the FFmpeg fallback, which records no sound.
    bool fallback = false;
    std::string reason;
    std::int64_t start_ms = 0;
    std::shared_ptr<RecordingStore> store;
    std::int64_t game_id = 0;
    std::string platform_id;
    std::string game_name;
    std::string tag_line;
    std::string champion_name;
    nlohmann::json events = nlohmann::json::array();
    nlohmann::json audio_tracks = nlohmann::json::array();
    // The tracks the engine said the file holds (none said: unknown).
    std::optional<std::vector<int>> tracks_made;
    nlohmann::json input_keys = nlohmann::json::array();
    nlohmann::json input_key_defs = nlohmann::json::object();
};

void on_finish_done(std::string const& final_path, std::string const& events_text) {
    g_app.last_video_path = final_path;
    g_app.last_game_json = events_text;
    send_recording_finished(current_page_sink(), final_path);
    --g_finalize_inflight;
    on_update_gate_idle();
}

void run_finish(FinishJob const& job) {
    Recorder& recorder = *job.recorder;
    if (!job.after_error) recorder.stop();
    std::string const video = recorder.output_path();
    log("[Yonu] Gravacao encerrada (" + job.reason + "): " + video);
    std::int64_t const recorded_at = now_unix_ms();
    std::int64_t duration = recorder.duration_ms.load();
    if (duration <= 0 && job.start_ms > 0) duration = recorded_at - job.start_ms;

    RecordingFinishTools const t = tools();
    std::string const ffmpeg = t.ffmpeg_path();
    nlohmann::json audio_tracks = job.fallback ? nlohmann::json::array() : job.audio_tracks;
    if (!video.empty() && !ffmpeg.empty()) {
        // The sidecar tells what the file holds: an engine that died or a
        // disk that filled up ends the video before the clock does.
        VideoFacts const facts = t.probe_video(ffmpeg, video);
        if (facts.duration_ms > 0) duration = facts.duration_ms;
        audio_tracks = audio_tracks_in_file(audio_tracks, facts.audio_streams, job.tracks_made);
    }
    if (!video.empty() && job.store) {
        std::string const sidecar = job.store->write_sidecar(
            video, job.game_id, job.platform_id, job.game_name, job.tag_line, "", job.champion_name, recorded_at,
            duration, job.events, audio_tracks, job.input_keys, job.input_key_defs);
        // The video exists either way, so the page still hears of it.
        if (sidecar.empty()) log("[Yonu] Falha ao gravar o sidecar da partida: " + video);
        if (!ffmpeg.empty()) t.extract_thumbnail(ffmpeg, video, thumbnail_path_for(video), thumbnail_time_ms(duration));
    }
    std::string final_path = video;
    if (!video.empty() && job.store && job.game_id > 0 && !ffmpeg.empty()) {
        std::string merged = job.store->merge_split_match(job.game_id, ffmpeg);
        if (!merged.empty()) final_path = std::move(merged);
    }
    std::string events_text = event_json(job.events);
    post_to_ui_thread([final_path, events_text = std::move(events_text)] { on_finish_done(final_path, events_text); });
}

}  // namespace

void set_recording_finish_tools(RecordingFinishTools t) {
    std::lock_guard<std::mutex> lock(g_tools_mutex);
    g_tools = std::move(t);
}

namespace {

struct TrackSlot {
    int index;
    char const* label;
    char const* source;
};
constexpr TrackSlot kTrackSlots[] = {{0, "Mix", "mix"},
                                     {1, "Jogo", "game"},
                                     {2, "Microfone", "mic"},
                                     {3, "Voz de aliados", "discord"},
                                     {4, "Coach Yonu", "coach"}};

nlohmann::json track_entry(TrackSlot const& slot) {
    return {{"index", slot.index}, {"label", slot.label}, {"source", slot.source}};
}

}  // namespace

nlohmann::json audio_tracks_json(bool multitrack, bool mic, bool discord, bool voice, bool coach) {
    nlohmann::json tracks = nlohmann::json::array();
    if (!multitrack) return tracks;
    bool const wanted[] = {true, true, mic, discord || voice, coach};
    for (auto const& slot : kTrackSlots) {
        if (wanted[slot.index]) tracks.push_back(track_entry(slot));
    }
    return tracks;
}

VideoFacts parse_video_facts(std::string const& text) {
    VideoFacts facts;
    // Only the first input's description: "Input #0", up to the next input.
    std::size_t const input = text.find("Input #0");
    if (input == std::string::npos) return facts;
    std::size_t const end = text.find("Input #1", input);
    std::string const part = text.substr(input, end == std::string::npos ? std::string::npos : end - input);
    auto digits = [&](std::size_t at, std::size_t count, std::int64_t& value) {
        if (at + count > part.size()) return false;
        value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (part[i] < '0' || part[i] > '9') return false;
            value = value * 10 + (part[i] - '0');
        }
        return true;
    };
    // "Duration: HH:MM:SS.cc", or "Duration: N/A" for a file without an index.
    std::size_t const d = part.find("Duration: ");
    if (d != std::string::npos) {
        std::size_t const at = d + 10;
        std::int64_t h = 0, m = 0, sec = 0, cs = 0;
        if (digits(at, 2, h) && part.compare(at + 2, 1, ":") == 0 && digits(at + 3, 2, m) &&
            part.compare(at + 5, 1, ":") == 0 && digits(at + 6, 2, sec) && part.compare(at + 8, 1, ".") == 0 &&
            digits(at + 9, 2, cs))
            facts.duration_ms = ((h * 60 + m) * 60 + sec) * 1000 + cs * 10;
    }
    if (part.find("Stream #0:") != std::string::npos) {
        int audio = 0;
        for (std::size_t at = part.find("Stream #0:"); at != std::string::npos; at = part.find("Stream #0:", at + 1)) {
            std::size_t const eol = part.find('\n', at);
            std::string const line = part.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
            if (line.find(": Audio: ") != std::string::npos) ++audio;
        }
        facts.audio_streams = audio;
    }
    return facts;
}

nlohmann::json audio_tracks_in_file(nlohmann::json const& configured, int audio_streams,
                                    std::optional<std::vector<int>> const& made) {
    if (!configured.is_array()) return configured;
    nlohmann::json tracks = configured;
    if (made && !configured.empty()) {
        tracks = nlohmann::json::array();
        for (int const index : *made) {
            for (auto const& slot : kTrackSlots) {
                if (slot.index == index) tracks.push_back(track_entry(slot));
            }
        }
    }
    if (audio_streams >= 0 && static_cast<int>(tracks.size()) > audio_streams)
        tracks.erase(tracks.begin() + audio_streams, tracks.end());
    return tracks;
}

std::int64_t thumbnail_time_ms(std::int64_t duration_ms) {
    if (duration_ms <= 0) return 8000;
    // Compared before multiplying, so that no duration overflows.
    if (duration_ms > 600006) return 90000;  // 15 x d > 9000099
    std::int64_t const scaled = 15 * duration_ms;
    if (scaled <= 799999) return 8000;
    return scaled / 100;
}

std::string thumbnail_path_for(std::string const& video_path) {
    auto const dot = video_path.find_last_of('.');
    return (dot == std::string::npos ? video_path : video_path.substr(0, dot)) + ".jpg";
}

void on_recorder_error(std::string const& code, std::string const& message, bool ended_recording) {
    log("[Yonu] Recorder error " + code + ": " + message);
    if (ended_recording) {
        send_overlay_command(current_page_sink(), "stop");
        // The recording of the game on when the error stopped it: the game on
        // now, unless that game's end was handled while this report was on
        // its way.
        nlohmann::json game = g_app.in_game_pipeline.load() ? g_app.game_data : nlohmann::json();
        if (g_app.recorder && !g_ended_before_report.video.empty() &&
            g_app.recorder->output_path() == g_ended_before_report.video)
            game = std::exchange(g_ended_before_report, {}).game_data;
        finish_recording_async(game, "recorder " + code, true);
    }
    send_recording_error(current_page_sink(), code, message);
}

bool recording_finish_taken(std::string const& video_path) { return !video_path.empty() && video_path == g_taken_path; }

void finish_recording_async(nlohmann::json const& game_data, std::string const& reason, bool after_error) {
    std::shared_ptr<Recorder> recorder = g_app.recorder;
    if (!recorder) return;
    // After an error, the recording the error ended, unless a finish already
    // took it on: an error read while that finish stops the engine (a full
    // disk at the last write) must not finish it a second time.
    if (after_error) {
        std::string const path = recorder->output_path();
        if (path.empty() || recording_finish_taken(path)) return;
    } else if (!recorder->recording.load()) {
        // Stopped already but not finished: an engine error ended it and its
        // report is still on the way. Its finish will belong to this game.
        std::string const path = recorder->output_path();
        if (!path.empty() && !recording_finish_taken(path)) g_ended_before_report = {path, game_data};
        return;
    }
    g_taken_path = recorder->output_path();

    FinishJob job;
    job.after_error = after_error;
    job.reason = reason;
    if (g_app.live_game) {
        job.events = g_app.live_game->get_events_json();
        nlohmann::json const player = g_app.live_game->get_active_player();
        if (player.is_object()) {
            auto it = player.find("championName");
            if (it != player.end() && it->is_string()) job.champion_name = it->get<std::string>();
        }
    }
    if (!job.events.is_array()) job.events = nlohmann::json::array();
    if (game_data.is_object()) {
        auto id = game_data.find("gameId");
        if (id != game_data.end() && id->is_number_integer())
            job.game_id = id->is_number_unsigned() ? static_cast<std::int64_t>(id->get<std::uint64_t>())
                                                   : id->get<std::int64_t>();
        auto platform = game_data.find("platformId");
        if (platform != game_data.end() && platform->is_string()) job.platform_id = platform->get<std::string>();
    }
    if (job.platform_id.empty() && g_app.lcu) job.platform_id = g_app.lcu->platform_id();
    RiotIdParts const parts = split_riot_id(g_app.riot_id);
    job.game_name = parts.game_name;
    job.tag_line = parts.tag_line;
    job.start_ms = recorder->start_ms.load();
    job.store = g_app.store;
    if (auto capture = current_input_capture()) {
        job.input_keys = capture->events_json();
        job.input_key_defs = capture->keys_json();
        capture->stop();
    }
    job.audio_tracks =
        audio_tracks_json(recorder->multitrack_audio(), recorder->capture_mic(), recorder->capture_discord(),
                          recorder->capture_voice(), recorder->capture_coach());
    job.fallback = recorder->ffmpeg_active();
    job.tracks_made = recorder->audio_tracks_made();
    job.recorder = std::move(recorder);

    ++g_finalize_inflight;
    start_shell_task([job = std::move(job)] {
        try {
            run_finish(job);
        } catch (std::exception const& e) {
            // The count must come down, or the update gate would stay shut.
            log(std::string("[Yonu] Finalizacao da gravacao falhou: ") + e.what());
            post_to_ui_thread([] { on_finish_done("", "[]"); });
        }
    });
}

}  // namespace yonu
