#include "desktop/recording/recorder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "desktop/recording/recording_store.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "platform/game_window.h"
#include "platform/json_text.h"
#include "platform/process.h"

namespace yonu {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// The clock of the fallback's files (ticks a second): every part and every
// black stretch between parts keeps its times on it, whatever its rate.
constexpr int kFallbackTimescale = 90000;

// Lines the engine writes are ours to trust only as far as their shape: a
// value that is not an object or has no string "type" is skipped like a
// line that is not JSON.
std::string type_of(json const& msg) {
    if (!msg.is_object()) return {};
    auto it = msg.find("type");
    return (it != msg.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::string message_of(json const& msg, std::string const& fallback) {
    if (msg.is_object()) {
        auto it = msg.find("message");
        if (it != msg.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

std::string dump(json const& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool flag_of(json const& obj, char const* key, bool fallback) {
    auto it = obj.find(key);
    return (it != obj.end() && it->is_boolean()) ? it->get<bool>() : fallback;
}

std::int64_t int_of(json const& obj, char const* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return 0;
    if (it->is_number_float()) {
        // A figure past what 64 bits hold (or not a number) is no count.
        double const d = it->get<double>();
        if (!(d > -9.2e18 && d < 9.2e18)) return 0;
        return static_cast<std::int64_t>(d);
    }
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return it->get<std::int64_t>();
}

// Marks the exchanges of a launch or start for as long as io_mutex_ is held.
class StartExchange {
public:
    explicit StartExchange(bool& flag) : flag_(flag) { flag_ = true; }
    ~StartExchange() { flag_ = false; }
    StartExchange(StartExchange const&) = delete;
    StartExchange& operator=(StartExchange const&) = delete;

private:
    bool& flag_;
};

std::string join_path(std::string const& folder, std::string const& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/' || folder.back() == '\\') return folder + name;
    return folder + "/" + name;
}

// The game window on the X display named by $DISPLAY, its own picture held
// readable. A minimised or unmapped window has nothing to record; a server
// that cannot give the window's own picture gets nothing recorded rather
// than the screen at the window's place.
std::optional<FallbackCapture> find_game_window(std::function<void(std::string const&)> const& log) {
    char const* display_name = std::getenv("DISPLAY");
    if (!display_name || !*display_name) return std::nullopt;
    auto game = platform::find_game_window(platform::kGameWindowSpec);
    if (!game || game->minimized || game->unmapped) return std::nullopt;
    if (game->rect.width() < 2 || game->rect.height() < 2) return std::nullopt;
    std::string why;
    auto hold = platform::hold_window_picture(game->window, why);
    if (!hold) {
        log("[Yonu] FFmpeg fallback: the game window's own picture cannot be read (" + why + "); nothing is recorded.");
        return std::nullopt;
    }
    return FallbackCapture{display_name, game->window, game->rect, std::move(hold), game->pid};
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure helpers

std::vector<std::string> build_ffmpeg_fallback_args(std::string const& ffmpeg_exe, int fps,
                                                    FallbackCapture const& capture, std::string const& output_path,
                                                    std::optional<platform::Rect> const& fit) {
    int const rate = fps > 0 ? fps : 30;
    int width = capture.area.width() & ~1;
    int height = capture.area.height() & ~1;
    char window[32];
    std::snprintf(window, sizeof window, "0x%" PRIx64, static_cast<std::uint64_t>(capture.window));
    std::vector<std::string> args = {ffmpeg_exe,
                                     "-f",
                                     "x11grab",
                                     "-draw_mouse",
                                     "0",
                                     "-window_id",
                                     window,
                                     "-framerate",
                                     std::to_string(rate),
                                     "-video_size",
                                     std::to_string(width) + "x" + std::to_string(height),
                                     "-i",
                                     capture.display};
    if (fit) {
        std::string const w = std::to_string(fit->width() & ~1), h = std::to_string(fit->height() & ~1);
        args.insert(args.end(), {"-vf", "scale=w='min(" + w + ",iw)':h='min(" + h +
                                            ",ih)':force_original_aspect_ratio=decrease:force_divisible_by=2,pad=" + w +
                                            ":" + h + ":0:0"});
    }
    // The file's rate and clock are fixed, not guessed from the first
    // pictures' times (a loaded machine's guess is off, 239/12 for 20):
    // parts joined without re-encoding must share one clock, or each plays
    // at its own speed in the joined file.
    args.insert(args.end(),
                {"-r", std::to_string(rate), "-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-g",
                 std::to_string(rate), "-pix_fmt", "yuv420p", "-video_track_timescale",
                 std::to_string(kFallbackTimescale), "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                 // A fragment a second, each on the disk when it is done
                 // (not when FFmpeg's write buffer happens to fill): a
                 // part ended at once, as when its window goes, keeps
                 // all but its last second.
                 "-flush_packets", "1", "-y", output_path});
    return args;
}

std::string describe_command_line(std::vector<std::string> const& argv) {
    std::string text;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) text += ' ';
        bool quote = i == 0 || i + 1 == argv.size() || argv[i].find(' ') != std::string::npos;
        text += quote ? "\"" + argv[i] + "\"" : argv[i];
    }
    return text;
}

std::string recording_file_name(std::string const& folder, std::tm const& local,
                                std::function<bool(std::string const&)> const& taken) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    std::string base = join_path(folder, std::string("yonu_") + stamp);
    std::string name = base + ".mp4";
    for (int n = 2; taken && taken(name) && n < 10000; ++n) name = base + "_" + std::to_string(n) + ".mp4";
    return name;
}

// ---------------------------------------------------------------------------
// Construction and settings

Recorder::Recorder() : Recorder(platform::real_clock()) {}

Recorder::Recorder(std::shared_ptr<platform::Clock> clock, RecorderEngineOptions options)
    : clock_(clock ? std::move(clock) : platform::real_clock()), options_(std::move(options)) {
    std::string appdata = appdata_dir();
    exe_dir_ = exe_dir();
    // Without a data folder the recordings stay beside the program, never in
    // a shared folder such as /tmp where another user could lay a trap.
    settings_.output_dir = join_path(appdata.empty() ? exe_dir_ : appdata, "recordings");
    ffmpeg_exe_ = ffmpeg_path();
    free_space_probe_ = [](std::string const& path) { return free_disk_bytes(path); };
    capture_finder_ = [this] { return find_game_window([this](std::string const& text) { log_line(text); }); };
}

void Recorder::log_line(std::string const& text) const {
    if (options_.log)
        options_.log(text);
    else
        dbg_log(text.c_str());
}

Recorder::~Recorder() {
    // Stopping writes to the engine's pipe and builds log lines; nothing of
    // that may leave a destructor, which would end the program.
    try {
        if (recording) stop();
        shutdown();
        std::lock_guard<std::mutex> lock(ffmpeg_mutex_);
        // A fallback recording that an error left behind is finished, not orphaned.
        if (ffmpeg_) stop_ffmpeg();
    } catch (...) {
        log_line("[Yonu] Recorder: erro ao encerrar.");
    }
}

void Recorder::apply_config(RecordingConfig const& c) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!c.outputDir.empty()) settings_.output_dir = c.outputDir;
    settings_.encoder = c.encoder;
    settings_.resolution = c.resolution;
    settings_.bitrate_kbps = c.bitrateKbps;
    settings_.fps = c.fps;
    settings_.watermark_enabled = c.watermarkEnabled;
    settings_.capture_mic = c.captureMic;
    settings_.mic_device_id = c.micDeviceId;
    settings_.capture_discord = c.captureDiscord;
    settings_.capture_voice = c.captureVoice;
    settings_.voice_process = c.voiceProcess;
    settings_.capture_coach = c.captureCoach;
    settings_.multitrack_audio = c.multitrackAudio;
}

void Recorder::set_watermark_path(std::string const& path) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    settings_.watermark_path = path;
}

void Recorder::set_error_callback(ErrorCallback cb) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    error_callback_ = std::move(cb);
}

void Recorder::set_stream_callback(StreamCallback cb) {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    stream_callback_ = std::move(cb);
}

std::string Recorder::output_path() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return output_path_;
}
void Recorder::remember_audio_tracks(json const& reply) {
    auto it = reply.find("audio_tracks");
    if (it == reply.end() || !it->is_array()) return;
    std::vector<int> slots;
    for (auto const& slot : *it) {
        // Only the slots a track can have; anything else makes the list untrustworthy.
        if (!slot.is_number_integer() || slot.get<std::int64_t>() < 0 || slot.get<std::int64_t>() > 4) return;
        slots.push_back(slot.get<int>());
    }
    std::lock_guard<std::mutex> lock(state_mutex_);
    audio_tracks_made_ = std::move(slots);
}

std::optional<std::vector<int>> Recorder::audio_tracks_made() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return audio_tracks_made_;
}

std::string Recorder::last_error() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return last_error_;
}
std::uint64_t Recorder::free_mb() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return free_mb_;
}
std::string Recorder::output_dir() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return settings_.output_dir;
}
void Recorder::set_stand_in_dir(std::string const& dir) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    stand_in_dir_ = dir;
}
std::string Recorder::folder_for_match() const {
    std::string dir;
    std::string stand_in;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        dir = settings_.output_dir;
        stand_in = stand_in_dir_;
    }
    if (stand_in.empty() || dir == stand_in || recording_store_detail::library_folder_present(dir)) return dir;
    log_line("[Yonu] A pasta de gravacoes nao esta la agora (" + dir + "): esta partida vai para " + stand_in);
    return stand_in;
}
std::string Recorder::ffmpeg_exe() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return ffmpeg_exe_;
}
void Recorder::set_ffmpeg_exe(std::string const& path) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    ffmpeg_exe_ = path;
}
bool Recorder::capture_mic() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return settings_.capture_mic;
}
bool Recorder::capture_discord() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return settings_.capture_discord;
}
bool Recorder::capture_voice() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return settings_.capture_voice;
}
bool Recorder::capture_coach() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return settings_.capture_coach;
}
bool Recorder::multitrack_audio() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return settings_.multitrack_audio;
}
void Recorder::set_exe_dir(std::string const& dir) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    exe_dir_ = dir;
}
void Recorder::set_free_space_probe(std::function<std::uint64_t(std::string const&)> probe) {
    free_space_probe_ = std::move(probe);
}
void Recorder::set_capture_finder(std::function<std::optional<FallbackCapture>()> finder) {
    capture_finder_ = std::move(finder);
    follow_window_ = false;
}

void Recorder::set_last_error(std::string const& code) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    last_error_ = code;
}

json Recorder::build_configure_cmd(std::string const& data_path) const {
    Settings s;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        s = settings_;
    }
    json cmd = {{"cmd", "configure"},
                {"output_dir", s.output_dir},
                {"encoder", s.encoder},
                {"resolution", s.resolution},
                {"bitrate_kbps", s.bitrate_kbps},
                {"fps", s.fps},
                {"watermark_enabled", s.watermark_enabled},
                {"watermark_path", s.watermark_path},
                {"capture_mic", s.capture_mic},
                {"mic_device_id", s.mic_device_id},
                {"capture_discord", s.capture_discord},
                {"capture_voice", s.capture_voice},
                {"capture_coach", s.capture_coach},
                {"multitrack_audio", s.multitrack_audio}};
    if (!s.voice_process.empty()) cmd["voice_process"] = s.voice_process;
    if (!data_path.empty()) cmd["obs_data_path"] = data_path;
    return cmd;
}

std::int64_t Recorder::now_unix_ms() {
    return std::chrono::duration_cast<milliseconds>(clock_->system_now().time_since_epoch()).count();
}

bool Recorder::wait_exit(platform::ChildProcess& child, std::int64_t timeout_ms) {
    auto deadline = clock_->now() + milliseconds(timeout_ms);
    while (child.running()) {
        auto now = clock_->now();
        if (now >= deadline) return false;
        auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
        clock_->sleep_for(std::min(left, milliseconds(50)));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Engine exchanges

bool Recorder::launch_recorder_process() {
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        dir = exe_dir_;
    }
    if (dir.empty()) {
        log_line("[Yonu] exe_dir_w() vazio — não dá pra localizar yonu-recorder.exe.");
        return false;
    }
    std::string engine = join_path(dir, "yonu-recorder");
    if (!file_exists(engine)) {
        log_line("[Yonu] yonu-recorder.exe not found at: " + engine);
        return false;
    }
    log_line("[Yonu] Launching subprocess: " + engine);

    platform::SpawnOptions opts;
    opts.argv = {engine};
    std::int32_t adapter = launch_adapter_.load();
    if (options_.pass_adapter && adapter >= 1) {
        opts.argv.push_back("--adapter");
        opts.argv.push_back(std::to_string(adapter));
    }
    opts.working_dir = dir;
    opts.stdin_mode = platform::StreamMode::Pipe;
    opts.stdout_mode = platform::StreamMode::Pipe;
    opts.stderr_mode = platform::StreamMode::Inherit;

    auto child = std::make_unique<platform::ChildProcess>();
    std::string error;
    if (!child->start(opts, &error)) {
        const int code = errno;
        switch (child->last_start_failure()) {
            case platform::StartFailure::StdinPipe:
                log_line("[Yonu] Failed to create stdin pipe for recorder subprocess.");
                break;
            case platform::StartFailure::StdoutPipe:
                log_line("[Yonu] Failed to create stdout pipe for recorder subprocess.");
                break;
            default:
                log_line("[Yonu] Failed to create recorder subprocess, error=" + std::to_string(code) +
                         (error.empty() ? "" : " (" + error + ")"));
        }
        return false;
    }
    engine_ = std::move(child);
    read_buffer_.clear();
    log_line("[Yonu] Waiting for subprocess ready message...");

    json msg;
    if (wait_for_response({"ready"}, 10000, msg)) {
        log_line("[Yonu] Subprocess ready: " + dump(msg));
        if (msg.is_object() && msg.contains("initialized") && msg["initialized"].is_boolean() &&
            !msg["initialized"].get<bool>())
            log_line("[Yonu] Subprocess reports OBS NOT initialized — start will fall back to FFmpeg.");
        ready_ = true;
        log_line("[Yonu] Recorder subprocess is ready.");
        return true;
    }

    if (engine_->running()) {
        log_line("[Yonu] yonu-recorder.exe sem \"ready\"; ainda rodando (travou)");
    } else if (auto code = engine_->exit_code()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(static_cast<unsigned>(*code)));
        log_line(std::string("[Yonu] yonu-recorder.exe sem \"ready\"; saiu com código ") + buf);
    }
    log_line("[Yonu] Subprocess did not send ready message within timeout.");
    kill_recorder_process();
    return false;
}

bool Recorder::send_command(json const& cmd) {
    if (!engine_ || engine_->stdin_fd() < 0) return false;
    if (!engine_->write_stdin(dump(cmd) + "\n")) {
        log_line("[Yonu] Failed to write command to subprocess pipe.");
        return false;
    }
    return true;
}

bool Recorder::read_line(std::string& line, std::int64_t timeout_ms) {
    line.clear();
    if (!engine_ || engine_->stdout_fd() < 0) return false;
    auto deadline = clock_->now() + milliseconds(timeout_ms);
    for (;;) {
        auto lf = read_buffer_.find('\n');
        if (lf != std::string::npos) {
            line = read_buffer_.substr(0, lf);
            read_buffer_.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        // What is waiting right now, at most one read's worth.
        auto got = engine_->read_stdout(read_buffer_, milliseconds(0), options_.replies_byte_at_a_time ? 1 : 4096);
        if (got == platform::PipeRead::Data) continue;
        if (got == platform::PipeRead::Error) {
            log_line("[Yonu] PeekNamedPipe failed, subprocess pipe broken.");
            return false;
        }
        if (got == platform::PipeRead::Eof) return false;
        if (start_exchange_ && starts_cancelled_.load()) return false;
        if (clock_->now() >= deadline) {
            if (!read_buffer_.empty())
                log_line(options_.replies_byte_at_a_time ? "[Yonu] read_response_line: timeout with partial data."
                                                         : "[Yonu] read_line: timeout with partial data buffered.");
            return false;
        }
        clock_->sleep_for(milliseconds(options_.replies_byte_at_a_time ? 100 : 50));
    }
}

bool Recorder::wait_for_response(std::vector<std::string> const& types, std::int64_t timeout_ms, json& reply) {
    auto deadline = clock_->now() + milliseconds(timeout_ms);
    for (;;) {
        auto now = clock_->now();
        if (now >= deadline) return false;
        std::string line;
        if (!read_line(line, std::chrono::duration_cast<milliseconds>(deadline - now).count())) return false;
        if (line.empty()) continue;
        json msg;
        try {
            msg = yonu::platform::parse_json(line);
        } catch (json::exception const& e) {
            log_line(std::string("[Yonu] Subprocess sent non-JSON line (") + e.what() + "): " + line);
            continue;
        }
        if (!msg.is_object()) {
            log_line("[Yonu] Subprocess event (ignored): " + dump(msg));
            continue;
        }
        std::string type = type_of(msg);
        if (std::find(types.begin(), types.end(), type) != types.end()) {
            reply = std::move(msg);
            return true;
        }
        handle_unsolicited(msg);
    }
}

void Recorder::handle_unsolicited(json const& msg) {
    std::string type = type_of(msg);
    if (type == "stream_error") {
        log_line("[Yonu] Stream error: " + dump(msg));
        return;
    }
    if (type != "error" && type != "muxer_error") {
        log_line("[Yonu] Subprocess event (ignored): " + dump(msg));
        return;
    }
    std::string text = message_of(msg, "");
    auto code = msg.find("code");
    if (code != msg.end() && code->is_number())
        text += " (code " + std::to_string(static_cast<std::int32_t>(int_of(msg, "code"))) + ")";
    log_line("[Yonu] Subprocess " + type + ": " + text);
    bool const ended = recording.exchange(false);
    if (ended) {
        std::int64_t started = start_ms.load();
        if (started > 0) duration_ms = now_unix_ms() - started;
        log_line("[Yonu] Recording marked stopped after " + type + ".");
        if (ffmpeg_active_)
            ffmpeg_stop_pending_ = active_generation_.load();
        else
            engine_stop_pending_ = true;
    }
    pending_events_.push_back({type, text, ended});
}

void Recorder::kill_recorder_process() {
    if (engine_) {
        if (engine_->running()) {
            engine_->kill();
            wait_exit(*engine_, 5000);
        }
        engine_.reset();
    }
    read_buffer_.clear();
    ready_ = false;
}

namespace {

// Every process below `root` in the process tree (children, theirs, ...),
// with the executable name the listing gave it.
std::vector<platform::ProcessEntry> descendants_of(std::uint32_t root) {
    std::vector<platform::ProcessEntry> found;
    auto const all = platform::list_processes();
    if (!all) return found;
    std::vector<std::pair<platform::ProcessEntry, std::uint32_t>> parents;  // process, its parent
    for (auto const& p : *all) {
        if (auto parent = platform::process_parent_id(p.pid)) parents.emplace_back(p, *parent);
    }
    std::vector<std::uint32_t> frontier{root};
    while (!frontier.empty()) {
        std::uint32_t const parent = frontier.back();
        frontier.pop_back();
        for (auto const& [child, of] : parents) {
            std::uint32_t const pid = child.pid;
            if (of != parent || std::any_of(found.begin(), found.end(), [pid](auto const& f) { return f.pid == pid; }))
                continue;
            found.push_back(child);
            frontier.push_back(pid);
        }
    }
    return found;
}

}  // namespace

// An engine whose recording did not stop (no answer to the stop, or an output
// it had to leave running) may still be writing the file, and so may its
// muxer, a process of its own. The engine is ended; the muxer
// finishes the file on its own once its input closes with the engine, and the
// recording is over only when it has: what finishes the recording (sidecar,
// thumbnail, upload) must see the file as it stays. Its helpers are noted
// before the engine ends, while they are still its children.
void Recorder::end_engine_and_wait_for_its_file_locked(char const* why) {
    if (!engine_) return;
    // With their names, to end only them should they outlast the wait.
    std::vector<platform::ProcessEntry> const helpers = engine_->pid() > 0
                                                            ? descendants_of(static_cast<std::uint32_t>(engine_->pid()))
                                                            : std::vector<platform::ProcessEntry>{};
    log_line(std::string("[Yonu] Ending the recorder engine that ") + why + "; waiting for " +
             std::to_string(helpers.size()) + " helper process(es) of it to finish the file.");
    kill_recorder_process();
    initialized = false;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::size_t> left;
    for (std::size_t i = 0; i < helpers.size(); ++i) {
        auto const remaining = std::max(
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()), milliseconds(0));
        if (!platform::wait_for_process_end(helpers[i].pid, remaining)) left.push_back(i);
    }
    if (left.empty()) {
        log_line("[Yonu] The recorder engine's helpers have ended; the file is complete.");
        return;
    }
    // A muxer that does not finish on its own (stuck, or its input held open)
    // would go on holding the file: it is ended, and the file keeps what it
    // has written (its fragments play without an index at the end).
    std::string pids;
    for (std::size_t const i : left) {
        auto const& helper = helpers[i];
        pids += (pids.empty() ? "" : ", ") + std::to_string(helper.pid);
        if (!helper.exe_name.empty() && platform::terminate_own_process(helper.pid, helper.exe_name))
            platform::wait_for_process_end(helper.pid, std::chrono::seconds(2));
    }
    log_line("[Yonu] Recorder engine helper(s) still running 10 s after its end were ended (pid " + pids +
             "); the file keeps what they had written.");
}

void Recorder::finish_stop_exchange_locked(bool answered, json const& reply) {
    if (!answered) {
        log_line("[Yonu] No response from subprocess for stop.");
        end_engine_and_wait_for_its_file_locked("did not answer its stop");
        return;
    }
    log_line("[Yonu] Stop response: " + dump(reply));
    auto const left = reply.find("output_left_running");
    if (type_of(reply) == "error" && left != reply.end() && left->is_boolean() && left->get<bool>())
        end_engine_and_wait_for_its_file_locked("could not stop its recording");
}

void Recorder::dispatch_pending_events() {
    std::vector<PendingError> events;
    std::uint64_t ffmpeg_to_stop = 0;
    {
        std::lock_guard<std::mutex> io(io_mutex_);
        if (engine_stop_pending_) {
            engine_stop_pending_ = false;
            if (ready_ && send_command({{"cmd", "stop"}})) {
                json reply;
                bool const answered = wait_for_response({"stopped", "error"}, 15000, reply);
                finish_stop_exchange_locked(answered, reply);
            }
        }
        events.swap(pending_events_);
        ffmpeg_to_stop = std::exchange(ffmpeg_stop_pending_, 0);
    }
    if (ffmpeg_to_stop) {
        std::lock_guard<std::mutex> lock(ffmpeg_mutex_);
        if (ffmpeg_ && ffmpeg_generation_ == ffmpeg_to_stop) {
            stop_ffmpeg();
            ffmpeg_active_ = false;
        }
    }
    if (events.empty()) return;
    ErrorCallback cb;
    {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        cb = error_callback_;
    }
    if (!cb) return;
    for (auto const& e : events) cb(e.type, e.text, e.ended_recording);
}

// ---------------------------------------------------------------------------
// Life of the engine

bool Recorder::engine_exited() {
    std::unique_lock<std::mutex> io(io_mutex_, std::try_to_lock);
    return io.owns_lock() && engine_ && !engine_->running();
}

void Recorder::forget_exited_engine_locked() {
    if (!engine_ || engine_->running()) return;
    log_line("[Yonu] yonu-recorder.exe saiu; sera lancado de novo.");
    kill_recorder_process();
    initialized = false;
    // The file holds what the engine wrote before it went; the recording is
    // over, and whoever finishes it must hear so.
    if (ffmpeg_active_ || !recording.exchange(false)) return;
    std::int64_t const started = start_ms.load();
    if (started > 0) duration_ms = now_unix_ms() - started;
    engine_stop_pending_ = false;
    log_line("[Yonu] Recording marked stopped after engine_exited.");
    pending_events_.push_back({"engine_exited", "yonu-recorder saiu durante a gravacao", true});
}

void Recorder::check_engine() {
    {
        std::unique_lock<std::mutex> io(io_mutex_, std::try_to_lock);
        if (!io.owns_lock()) return;
        forget_exited_engine_locked();
    }
    dispatch_pending_events();
}

void Recorder::cancel_starts() { starts_cancelled_ = true; }

bool Recorder::initialize(std::string const& data_path) {
    std::lock_guard<std::mutex> init(init_mutex_);
    if (initialized) {
        std::lock_guard<std::mutex> io(io_mutex_);
        forget_exited_engine_locked();
        if (initialized) return true;
    }
    if (starts_cancelled_) return false;
    log_line("[Yonu] Recorder::initialize() — launching yonu-recorder.exe...");
    std::unique_lock<std::mutex> io(io_mutex_);
    std::optional<StartExchange> exchange(std::in_place, start_exchange_);
    auto fail = [&] {
        exchange.reset();
        io.unlock();
        dispatch_pending_events();
        log_line(
            "[Yonu] yonu-recorder.exe failed to start (see the line above for why). "
            "Recording will use FFmpeg fallback only.");
        return false;
    };
    if (!launch_recorder_process()) return fail();
    if (!send_command(build_configure_cmd(data_path))) {
        log_line("[Yonu] Failed to send configure command to subprocess.");
        kill_recorder_process();
        return fail();
    }
    json reply;
    if (wait_for_response({"configured", "error"}, 5000, reply))
        log_line("[Yonu] Configure response: " + dump(reply));
    else
        log_line("[Yonu] No configure ack from subprocess (continuing).");
    initialized = true;
    log_line("[Yonu] Recorder initialized via subprocess.");
    exchange.reset();
    io.unlock();
    dispatch_pending_events();
    return true;
}

EncoderSupport Recorder::probe_encoders() {
    EncoderSupport x264_only;
    if (!ready_) return x264_only;
    json reply;
    bool got = false;
    {
        std::lock_guard<std::mutex> io(io_mutex_);
        if (!send_command({{"cmd", "probe_encoders"}})) {
            log_line("[Yonu] Failed to send probe_encoders command.");
            return x264_only;
        }
        got = wait_for_response({"encoders", "error"}, 5000, reply);
        if (!got) log_line("[Yonu] No response from subprocess for probe_encoders.");
    }
    dispatch_pending_events();
    if (!got) return x264_only;
    if (type_of(reply) == "error") {
        log_line("[Yonu] probe_encoders error: " + message_of(reply, ""));
        return x264_only;
    }
    json const* src = &reply;
    auto enc = reply.find("encoders");
    if (enc != reply.end() && enc->is_object()) src = &*enc;
    EncoderSupport s;
    s.nvenc = flag_of(*src, "nvenc", false);
    s.amf = flag_of(*src, "amf", false);
    s.qsv = flag_of(*src, "qsv", false);
    s.x264 = flag_of(*src, "x264", true);
    log_line(std::string("[Yonu] Encoders: nvenc=") + (s.nvenc ? "1" : "0") + " amf=" + (s.amf ? "1" : "0") +
             " qsv=" + (s.qsv ? "1" : "0"));
    return s;
}

void Recorder::shutdown() {
    bool watchdog_exists;
    {
        std::lock_guard<std::mutex> lock(stream_op_mutex_);
        watchdog_exists = watchdog_.joinable();
    }
    if (stream_wanted || watchdog_exists) stop_stream();
    if (!initialized && !ready_) return;
    if (recording) stop();
    {
        std::lock_guard<std::mutex> io(io_mutex_);
        if (ready_) {
            send_command({{"cmd", "quit"}});
            if (engine_ && !wait_exit(*engine_, 5000))
                log_line("[Yonu] Subprocess did not exit gracefully, terminating.");
        }
        kill_recorder_process();
        initialized = false;
    }
    dispatch_pending_events();
    log_line("[Yonu] Recorder shut down.");
}

// ---------------------------------------------------------------------------
// Recording start and stop

std::string Recorder::generate_filename(std::string const& dir) {
    std::time_t t = std::chrono::system_clock::to_time_t(clock_->system_now());
    std::tm local{};
    localtime_r(&t, &local);
    return recording_file_name(dir, local, [](std::string const& name) { return file_exists(name); });
}

bool Recorder::start(std::string& out_path) {
    if (recording) {
        set_last_error("already_recording");
        return false;
    }
    if (starts_cancelled_) {
        set_last_error("start_failed");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        last_error_.clear();
        free_mb_ = 0;
        audio_tracks_made_.reset();
    }
    start_ms = 0;
    duration_ms = 0;
    {
        // A fallback that an engine error ended must not linger into the next recording.
        std::lock_guard<std::mutex> lock(ffmpeg_mutex_);
        if (ffmpeg_) stop_ffmpeg();
        ffmpeg_active_ = false;
    }

    std::string const dir = folder_for_match();
    if (!ensure_dir(dir)) {
        set_last_error("output_dir");
        log_line("[Yonu] Failed to create output directory: " + dir);
        return false;
    }
    std::uint64_t free_bytes = options_.free_disk_check && free_space_probe_ ? free_space_probe_(dir) : 0;
    if (free_bytes >= 1 && free_bytes <= 2147483647ULL) {
        std::uint64_t mb = free_bytes / 1048576;
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            last_error_ = "no_space";
            free_mb_ = mb;
        }
        log_line("[Yonu] Not enough free disk space for recording: " + std::to_string(mb) + " MB free in " + dir);
        return false;
    }

    std::string path = generate_filename(dir);
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        output_path_ = path;
    }
    out_path = path;

    bool engine_ok = false;
    {
        std::lock_guard<std::mutex> io(io_mutex_);
        forget_exited_engine_locked();
    }
    if (!ready_) {
        log_line("[Yonu] start() called before recorder ready — initializing inline.");
        initialize("");
    }
    if (!ready_) {
        dispatch_pending_events();
    } else {
        {
            std::lock_guard<std::mutex> io(io_mutex_);
            StartExchange const exchange(start_exchange_);
            if (send_command(build_configure_cmd(""))) {
                json ack;
                if (!wait_for_response({"configured", "error"}, 5000, ack))
                    log_line("[Yonu] No configure ack before start (continuing).");
            }
            if (!send_command({{"cmd", "start"}, {"output_path", path}})) {
                log_line("[Yonu] Failed to send start command, falling back to FFmpeg.");
            } else {
                json reply;
                if (!wait_for_response({"started", "error"}, 10000, reply)) {
                    log_line("[Yonu] No response from subprocess for start — killing it and falling back to FFmpeg.");
                    kill_recorder_process();
                    initialized = false;
                } else if (type_of(reply) == "started") {
                    auto sm = reply.find(options_.start_time_key);
                    if (sm != reply.end() && sm->is_number()) start_ms = int_of(reply, options_.start_time_key.c_str());
                    remember_audio_tracks(reply);
                    engine_ok = true;
                } else {
                    log_line("[Yonu] Subprocess start failed: " + message_of(reply, "unknown") +
                             ", falling back to FFmpeg.");
                }
            }
        }
        dispatch_pending_events();
    }

    if (!engine_ok && starts_cancelled_) {
        set_last_error("start_failed");
        return false;
    }
    if (!engine_ok) {
        std::lock_guard<std::mutex> lock(ffmpeg_mutex_);
        if (!start_ffmpeg(out_path)) {
            if (last_error().empty()) set_last_error("start_failed");
            return false;
        }
        ffmpeg_active_ = true;
    }
    if (start_ms.load() == 0) start_ms = now_unix_ms();
    recording = true;
    log_line(std::string("[Yonu] Recording started") + (ffmpeg_active_ ? " (ffmpeg fallback): " : ": ") + path);
    return true;
}

bool Recorder::stop() {
    if (!recording) return false;
    log_line("[Yonu] Stopping recording...");
    if (ffmpeg_active_) {
        std::lock_guard<std::mutex> lock(ffmpeg_mutex_);
        stop_ffmpeg();
    } else if (ready_) {
        std::lock_guard<std::mutex> io(io_mutex_);
        if (send_command({{"cmd", "stop"}})) {
            json reply;
            bool const answered = wait_for_response({"stopped", "error"}, 15000, reply);
            finish_stop_exchange_locked(answered, reply);
        } else {
            log_line("[Yonu] Failed to send stop command to subprocess.");
        }
        // This stop already told the engine; an error read meanwhile needs no second one.
        engine_stop_pending_ = false;
        // An engine that died before or during this stop wrote nothing more
        // after its death; it is let go and the page hears of it.
        forget_exited_engine_locked();
    } else {
        log_line("[Yonu] stop(): subprocess gone and no ffmpeg fallback active.");
    }
    dispatch_pending_events();
    std::int64_t started = start_ms.load();
    if (started > 0) duration_ms = now_unix_ms() - started;
    recording = false;
    ffmpeg_active_ = false;
    log_line("[Yonu] Recording stopped (" + std::to_string(duration_ms.load() / 1000) + "s).");
    return true;
}

bool Recorder::start_ffmpeg(std::string& out_path) {
    std::string exe = ffmpeg_exe();
    if (exe.empty() || !file_exists(exe)) {
        set_last_error("no_ffmpeg");
        log_line("[Yonu] FFmpeg fallback unavailable (ffmpeg.exe not found): " + exe);
        return false;
    }
    // Without the game window there is nothing to record; grabbing the whole
    // screen instead could capture whatever else the user has open.
    auto capture = capture_finder_ ? capture_finder_() : std::nullopt;
    if (capture && capture->window == 0) capture.reset();  // x11grab would take the root window
    if (!capture) {
        log_line(std::string("[Yonu] FFmpeg fallback: game window not found (") + kGameWindowTitle + ").");
        return false;
    }
    std::string path = output_path();
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        fallback_fps_ = settings_.fps > 0 ? settings_.fps : 30;
    }
    if (follower_.joinable()) {  // of a fallback recording an engine error ended
        follow_stop_ = true;
        follower_.join();
    }
    fallback_parts_.clear();
    fallback_window_ = *capture;
    fallback_window_.hold.reset();
    fallback_size_ = capture->area;
    if (!start_fallback_part(std::move(*capture), path)) return false;
    active_generation_ = ++ffmpeg_generation_;
    out_path = path;
    if (follow_window_ && fallback_window_.pid != 0) {
        follow_stop_ = false;
        follower_ = std::thread([this] { follow_fallback_window(); });
    }
    return true;
}

bool Recorder::start_fallback_part(FallbackCapture capture, std::string const& path) {
    platform::SpawnOptions opts;
    std::optional<platform::Rect> fit;
    if (!fallback_parts_.empty()) fit = fallback_size_;
    opts.argv = build_ffmpeg_fallback_args(ffmpeg_exe(), fallback_fps_, capture, path, fit);
    opts.stdin_mode = platform::StreamMode::Pipe;
    log_line("[Yonu] Starting FFmpeg: " + describe_command_line(opts.argv));
    auto child = std::make_unique<platform::ChildProcess>();
    std::string error;
    if (!child->start(opts, &error)) {
        const int code = errno;
        if (child->last_start_failure() == platform::StartFailure::StdinPipe)
            log_line("[Yonu] Failed to create pipe for FFmpeg.");
        else
            log_line("[Yonu] Failed to start FFmpeg. Error: " + std::to_string(code) +
                     (error.empty() ? "" : " (" + error + ")"));
        return false;
    }
    if (ffmpeg_) finishing_.push_back(std::move(ffmpeg_));  // the part before, finishing its file
    ffmpeg_ = std::move(child);
    ffmpeg_hold_ = std::move(capture.hold);
    fallback_window_.area = capture.area;
    fallback_parts_.push_back(FallbackPart{path, now_unix_ms(), 0});
    return true;
}

// The running part is finished (FFmpeg's quit key, the file completed). It
// ends in the joined file where the change was seen.
void Recorder::end_fallback_part(char const* why, bool gone) {
    if (!ffmpeg_ || fallback_parts_.empty() || fallback_parts_.back().ended_ms != 0) return;
    fallback_parts_.back().ended_ms = now_unix_ms();
    if (ffmpeg_->running()) {
        if (gone) {
            // Its id may already name another program's window: what FFmpeg
            // holds unwritten (the last fragment) is dropped with it.
            ffmpeg_->kill();
            wait_exit(*ffmpeg_, 5000);
        } else {
            ffmpeg_->write_stdin("q");  // not waited for: the next part starts meanwhile
        }
    }
    ffmpeg_hold_.reset();
    log_line(std::string("[Yonu] FFmpeg fallback: part ") + std::to_string(fallback_parts_.size()) + " ended (" + why +
             ").");
}

void Recorder::follow_fallback_window() {
    while (!follow_stop_) {
        clock_->sleep_for(milliseconds(100));
        if (follow_stop_) break;
        // A stop in progress holds the lock and ends this thread.
        std::unique_lock<std::mutex> lock(ffmpeg_mutex_, std::try_to_lock);
        if (!lock.owns_lock() || follow_stop_ || !ffmpeg_) continue;
        // Only a window still of the game's process: X gives the ids of
        // closed windows to new ones, of any program.
        platform::GameWindow known;
        known.window = fallback_window_.window;
        known.pid = fallback_window_.pid;
        auto now = platform::describe_game_window(known);
        bool const running = fallback_parts_.back().ended_ms == 0;
        if (running) {
            char const* why = nullptr;
            if (!now)
                why = "the game window is gone";
            else if (now->unmapped || now->minimized)
                why = "the game window is hidden";
            else if ((now->rect.width() & ~1) != (fallback_window_.area.width() & ~1) ||
                     (now->rect.height() & ~1) != (fallback_window_.area.height() & ~1))
                why = "the game window changed size";
            else if (!ffmpeg_->running())
                why = "FFmpeg ended";
            if (why) end_fallback_part(why, !now);
            continue;
        }
        if (!now) {
            // The game's window made anew (or none yet): the lookup, and
            // only a window of the same process.
            auto found = platform::find_game_window(platform::kGameWindowSpec);
            if (!found || found->pid != fallback_window_.pid) continue;
            fallback_window_.window = found->window;
            now = found;
        }
        if (now->unmapped || now->minimized || now->rect.width() < 2 || now->rect.height() < 2) continue;
        std::string why;
        auto hold = platform::hold_window_picture(now->window, why);
        if (!hold) continue;
        FallbackCapture next{fallback_window_.display, now->window, now->rect, std::move(hold), fallback_window_.pid};
        std::string const& first = fallback_parts_.front().path;
        std::string const stem = first.size() > 4 ? first.substr(0, first.size() - 4) : first;
        std::string const part = stem + "_part" + std::to_string(fallback_parts_.size() + 1) + ".mp4";
        log_line("[Yonu] FFmpeg fallback: the game window shows again (" + std::to_string(now->rect.width()) + "x" +
                 std::to_string(now->rect.height()) + "); a new part starts.");
        start_fallback_part(std::move(next), part);
    }
}

// Several parts: joined into the output file (the first part's name) with
// the stretches between them black, so that the match's times stay where
// they were. The parts go only once the joined file is made.
void Recorder::join_fallback_parts() {
    for (auto& part : finishing_) {
        if (!wait_exit(*part, 10000)) {
            log_line("[Yonu] FFmpeg did not respond to 'q', terminating.");
            part->kill();
            wait_exit(*part, 5000);
        }
    }
    finishing_.clear();
    if (fallback_parts_.size() < 2) {
        fallback_parts_.clear();
        return;
    }
    std::string const exe = ffmpeg_exe();
    std::string const output = fallback_parts_.front().path;
    std::string const stem = output.size() > 4 ? output.substr(0, output.size() - 4) : output;
    std::string const first = stem + "_part1.mp4";
    std::vector<std::string> made;  // the files this join wrote, gone at its end
    auto run = [&](std::vector<std::string> argv) {
        platform::SpawnOptions opts;
        opts.argv = std::move(argv);
        opts.stdout_mode = opts.stderr_mode = platform::StreamMode::Null;
        platform::ChildProcess child;
        if (!child.start(opts, nullptr)) return false;
        if (!wait_exit(child, 300000)) {
            child.kill();
            wait_exit(child, 5000);
            return false;
        }
        auto code = child.exit_code();
        return code && *code == 0;
    };
    // Each part lasts in the joined file as long as it ran: FFmpeg takes a
    // moment to start, and the stretch it missed holds its first picture's
    // place, so that the match's times stay where they were.
    std::string list;
    auto seconds = [](std::int64_t ms) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", static_cast<double>(std::max<std::int64_t>(ms, 1)) / 1000.0);
        return std::string(text);
    };
    auto entry = [&](std::string const& path, std::int64_t ms) {
        std::string out = "file '";
        for (char ch : path) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return out + "'\nduration " + seconds(ms) + "\noutpoint " + seconds(ms) + "\n";
    };
    std::error_code ec;
    std::filesystem::rename(output, first, ec);
    if (ec) {
        log_line("[Yonu] FFmpeg fallback: the parts cannot be joined (" + ec.message() + "); they stay beside " +
                 output + ".");
        fallback_parts_.clear();
        return;
    }
    fallback_parts_.front().path = first;
    bool ok = true;
    for (std::size_t i = 0; i < fallback_parts_.size() && ok; ++i) {
        if (i > 0) {
            std::int64_t const gap = fallback_parts_[i].started_ms - fallback_parts_[i - 1].ended_ms;
            if (gap >= 200) {
                std::string const black = stem + "_gap" + std::to_string(i) + ".mp4";
                made.push_back(black);
                std::string const size =
                    std::to_string(fallback_size_.width() & ~1) + "x" + std::to_string(fallback_size_.height() & ~1);
                ok = run({exe,
                          "-v",
                          "error",
                          "-f",
                          "lavfi",
                          "-i",
                          "color=c=black:s=" + size + ":r=" + std::to_string(fallback_fps_),
                          "-t",
                          seconds(gap),
                          "-c:v",
                          "libx264",
                          "-preset",
                          "ultrafast",
                          "-crf",
                          "23",
                          "-g",
                          std::to_string(fallback_fps_ * 2),
                          "-pix_fmt",
                          "yuv420p",
                          "-video_track_timescale",
                          std::to_string(kFallbackTimescale),
                          "-y",
                          black});
                list += entry(black, gap);
            }
        }
        list += entry(fallback_parts_[i].path, fallback_parts_[i].ended_ms - fallback_parts_[i].started_ms);
    }
    std::string const list_path = stem + "_parts.txt";
    made.push_back(list_path);
    if (ok) {
        std::FILE* f = std::fopen(list_path.c_str(), "wb");
        ok = f && std::fwrite(list.data(), 1, list.size(), f) == list.size();
        if (f) ok = std::fclose(f) == 0 && ok;
    }
    if (ok) {
        ok = run({exe, "-v", "error", "-f", "concat", "-safe", "0", "-i", list_path, "-c", "copy", "-movflags",
                  "+faststart", "-y", output}) &&
             std::filesystem::file_size(output, ec) > 0 && !ec;
    }
    for (auto const& file : made) std::filesystem::remove(file, ec);
    if (!ok) {
        std::filesystem::remove(output, ec);
        std::filesystem::rename(first, output, ec);
        log_line("[Yonu] FFmpeg fallback: the parts could not be joined; the first is " + output +
                 ", the others stay beside it.");
        fallback_parts_.clear();
        return;
    }
    for (auto const& part : fallback_parts_) std::filesystem::remove(part.path, ec);
    log_line("[Yonu] FFmpeg fallback: " + std::to_string(fallback_parts_.size()) + " parts joined into " + output +
             ".");
    fallback_parts_.clear();
}

bool Recorder::stop_ffmpeg() {
    if (follower_.joinable()) {
        follow_stop_ = true;
        follower_.join();
    }
    if (!ffmpeg_) return true;
    if (!fallback_parts_.empty() && fallback_parts_.back().ended_ms != 0) {
        log_line(
            "[Yonu] FFmpeg fallback: no part was running at the stop (the game window had gone, hidden or "
            "changed size).");
    } else if (!ffmpeg_->running()) {
        // x11grab ends FFmpeg when the window stops giving a picture; the
        // file holds the match up to then.
        log_line("[Yonu] FFmpeg fallback had ended before the stop (the game window went away or changed size).");
    } else {
        ffmpeg_->write_stdin("q");
        if (!wait_exit(*ffmpeg_, 10000)) {
            log_line("[Yonu] FFmpeg did not respond to 'q', terminating.");
            ffmpeg_->kill();
            wait_exit(*ffmpeg_, 5000);
        }
    }
    if (!fallback_parts_.empty() && fallback_parts_.back().ended_ms == 0)
        fallback_parts_.back().ended_ms = now_unix_ms();
    ffmpeg_.reset();
    ffmpeg_hold_.reset();
    active_generation_ = 0;
    join_fallback_parts();
    return true;
}

// ---------------------------------------------------------------------------
// Stream control and watchdog

void Recorder::start_stream(std::string const& whip_url, std::string const& bearer, std::string const& captura,
                            std::int32_t adapter) {
    std::lock_guard<std::mutex> op(stream_op_mutex_);
    {
        std::unique_lock<std::mutex> lock(stream_mutex_);
        if (stream_wanted && whip_url == whip_url_ && bearer == bearer_ && captura == captura_ &&
            adapter == stream_adapter_)
            return;
        whip_url_ = whip_url;
        bearer_ = bearer;
        captura_ = captura;
        stream_adapter_ = adapter;
        if (stream_wanted) {
            stream_retarget_ = true;
        } else {
            stream_wanted = true;
            lock.unlock();
            if (watchdog_.joinable()) watchdog_.join();
            watchdog_ = std::thread([this] { stream_vigia(); });
        }
    }
    stream_cv_.notify_all();
}

void Recorder::stop_stream() {
    std::lock_guard<std::mutex> op(stream_op_mutex_);
    StreamCallback cb;
    {
        std::lock_guard<std::mutex> lock(stream_mutex_);
        stream_wanted = false;
        stream_retarget_ = false;
        cb = stream_callback_;
    }
    stream_cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    if (ready_) {
        std::lock_guard<std::mutex> io(io_mutex_);
        if (send_command({{"cmd", "stream_stop"}})) {
            json reply;
            wait_for_response({"stream_stopped", "error"}, 10000, reply);
        }
    }
    dispatch_pending_events();
    log_line("[Yonu] Stream stopped");
    if (cb) cb("parada");
}

std::string Recorder::stream_tentar(std::string const& url, std::string const& bearer, std::string const& captura,
                                    std::int32_t adapter) {
    if (recording) return "gravando";
    if (adapter != launch_adapter_.load()) {
        {
            std::lock_guard<std::mutex> io(io_mutex_);
            if (ready_) {
                send_command({{"cmd", "quit"}});
                if (engine_) wait_exit(*engine_, 5000);
            }
            kill_recorder_process();
            initialized = false;
        }
        launch_adapter_ = adapter;
        log_line("[Yonu] Stream: reabrindo o yonu-recorder no adaptador " + std::to_string(adapter));
    }
    if (!ready_) initialize("");
    if (!ready_) return "o processo de vídeo não abriu";

    std::string error;
    {
        std::lock_guard<std::mutex> io(io_mutex_);
        json cmd = {{"cmd", "stream_start"},
                    {"whip_url", url},
                    {"bearer", bearer},
                    {"bitrate_kbps", 4500},
                    {"captura", captura}};
        if (!send_command(cmd)) {
            error = "o processo de vídeo caiu";
        } else {
            json reply;
            if (!wait_for_response({"stream_started", "error"}, 15000, reply))
                error = "o processo de vídeo não respondeu";
            else if (type_of(reply) != "stream_started")
                error = message_of(reply, "falhou");
        }
        if (error.rfind("o processo", 0) == 0) {
            kill_recorder_process();
            initialized = false;
        }
    }
    dispatch_pending_events();
    log_line("[Yonu] Stream " + (error.empty() ? std::string("started") : "failed: " + error));
    return error;
}

bool Recorder::stream_consultar(json& status) {
    if (!ready_) return false;
    bool ok;
    {
        std::lock_guard<std::mutex> io(io_mutex_);
        ok = send_command({{"cmd", "stream_status"}}) && wait_for_response({"stream_status"}, 5000, status);
        if (!ok) {
            kill_recorder_process();
            initialized = false;
        }
    }
    dispatch_pending_events();
    return ok;
}

void Recorder::stream_vigia() {
    using clock_t = platform::Clock;
    std::string last_word;
    std::string reason;
    std::int32_t failures = 0;
    clock_t::SteadyTime progress_time = clock_->now();
    clock_t::SteadyTime image_time = progress_time;
    std::int64_t highest_bytes = -1;
    std::int64_t prev_lost = 0;
    std::int64_t prev_frames = 0;
    bool live = false;

    auto publish = [&](std::string const& word) {
        if (word == last_word) return;
        last_word = word;
        StreamCallback cb;
        {
            std::lock_guard<std::mutex> lock(stream_mutex_);
            cb = stream_callback_;
        }
        log_line("[Yonu] Stream: " + word);
        if (cb) cb(word);
    };
    auto wanted_or_changed = [this] { return !stream_wanted || stream_retarget_; };

    std::unique_lock<std::mutex> lock(stream_mutex_);
    for (;;) {
        if (!stream_wanted) return;
        bool attempt = true;
        if (stream_retarget_) {
            stream_retarget_ = false;
            reason.clear();
            failures = 0;
        } else {
            attempt = !live;
        }

        if (attempt) {
            std::string url = whip_url_, bearer = bearer_, captura = captura_;
            std::int32_t adapter = stream_adapter_;
            lock.unlock();
            publish(reason.empty() ? "ligando" : "religando: " + reason);
            std::string error;
            try {
                error = stream_tentar(url, bearer, captura, adapter);
            } catch (std::exception const& e) {
                error = "falhou";
                log_line(std::string("[Yonu] Stream: ") + e.what());
            }
            lock.lock();
            if (!stream_wanted || stream_retarget_) continue;
            if (!error.empty()) {
                reason = error;
                auto pause = std::chrono::seconds(kEspera[static_cast<std::size_t>(std::min(failures, 3))]);
                ++failures;
                lock.unlock();
                publish("religando: " + reason);
                lock.lock();
                clock_->wait_for(stream_cv_, lock, std::chrono::duration_cast<milliseconds>(pause), wanted_or_changed);
                continue;
            }
            reason.clear();
            progress_time = clock_->now();
            image_time = progress_time;
            lock.unlock();
            publish("no-ar");
            lock.lock();
            prev_lost = 0;
            prev_frames = 0;
            highest_bytes = -1;
            live = true;
            failures = 0;
            continue;
        }

        // Check of a live stream.
        clock_->wait_for(stream_cv_, lock, milliseconds(2000), wanted_or_changed);
        if (!stream_wanted || stream_retarget_) continue;
        lock.unlock();
        json status;
        bool ok = false;
        try {
            ok = stream_consultar(status);
        } catch (std::exception const& e) {
            log_line(std::string("[Yonu] Stream: ") + e.what());
        }
        auto drop = [&](std::string const& why, bool with_status) {
            reason = why;
            log_line("[Yonu] Stream caiu: " + reason + (with_status ? " " + dump(status) : std::string()));
            lock.lock();
            live = false;
        };
        if (!ok) {
            drop("o processo de vídeo caiu", false);
            continue;
        }
        if (!flag_of(status, "ativo", false)) {
            drop("a conexão caiu", true);
            continue;
        }
        std::int64_t bytes = int_of(status, "bytes");
        std::int64_t frames = int_of(status, "quadros");
        std::int64_t lost = int_of(status, "perdidos");
        auto now = clock_->now();
        if (bytes > highest_bytes) {
            highest_bytes = bytes;
            progress_time = now;
        } else if (now - progress_time > std::chrono::seconds(5)) {
            drop("a imagem parou de sair", true);
            continue;
        }
        std::int64_t dropped = lost - prev_lost;
        std::int64_t all = (frames - prev_frames) + dropped;
        std::string word = (all > 0 && dropped * 100 > all * 5) ? "rede-ruim" : "no-ar";
        if (static_cast<std::int32_t>(int_of(status, "hook")) >= 1 ||
            static_cast<std::int32_t>(int_of(status, "janela")) > 0)
            image_time = now;
        else if (now - image_time > std::chrono::seconds(10))
            word = "sem-imagem";
        prev_lost = lost;
        prev_frames = frames;
        publish(word);
        lock.lock();
    }
}

}  // namespace yonu
