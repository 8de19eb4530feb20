#include "desktop/recording/recorder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <poll.h>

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

// The game window on the X display named by $DISPLAY, with a grabber that
// reads its own picture. A minimised or unmapped window has nothing to
// record (its size is not known); a server that cannot give the window's
// own picture gets nothing recorded rather than the screen at the window's
// place.
std::optional<FallbackCapture> find_game_window(std::function<void(std::string const&)> const& log) {
    char const* display_name = std::getenv("DISPLAY");
    if (!display_name || !*display_name) return std::nullopt;
    auto game = platform::find_game_window(platform::kGameWindowSpec);
    if (!game || game->minimized || game->unmapped) return std::nullopt;
    if (game->rect.width() < 2 || game->rect.height() < 2) return std::nullopt;
    auto grabber =
        std::make_shared<platform::WindowGrabber>([log](platform::WindowGrabber::Level, std::string const& text) {
            log("[Yonu] FFmpeg fallback: " + text + ".");
        });
    if (!grabber->open(false)) {
        log("[Yonu] FFmpeg fallback: the X server cannot share pictures with the program; nothing is recorded.");
        return std::nullopt;
    }
    if (!grabber->has_composite()) {
        log("[Yonu] FFmpeg fallback: the game window's own picture cannot be read (" + grabber->no_composite_why() +
            "); nothing is recorded.");
        return std::nullopt;
    }
    grabber->set_spec(platform::parse_game_window_spec(platform::kGameWindowSpec));
    // Only the game's process's window, also when the game makes it anew.
    grabber->set_process(game->pid);
    grabber->follow(*game);
    return FallbackCapture{display_name, game->window, game->rect, std::move(grabber), game->pid};
}

// The last line of FFmpeg's error output that says what went wrong (its
// closing "Conversion failed!" says nothing more); "FFmpeg ended" without one.
std::string last_error_line(std::string const& errors) {
    std::size_t end = errors.size();
    while (end > 0) {
        std::size_t const begin = errors.rfind('\n', end - 1);
        std::size_t const from = begin == std::string::npos ? 0 : begin + 1;
        std::string line = errors.substr(from, end - from);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && line != "Conversion failed!") return line;
        if (begin == std::string::npos) break;
        end = begin;
    }
    return "FFmpeg ended";
}

// Writes every byte to FFmpeg's input unless the feed is aborted meanwhile;
// false when FFmpeg has closed its input (it ended) or the feed was aborted.
bool write_picture(platform::ChildProcess& ffmpeg, std::string_view bytes, std::atomic<bool> const& abort) {
    while (!bytes.empty()) {
        if (abort) return false;
        pollfd p{ffmpeg.stdin_fd(), POLLOUT, 0};
        if (p.fd < 0) return false;
        int const rc = ::poll(&p, 1, 100);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return false;
        if (rc == 0) continue;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        // A pipe takes what fits at once; the rest on the next turn, so an
        // abort is seen while FFmpeg takes nothing.
        std::size_t const chunk = std::min<std::size_t>(bytes.size(), 4096);
        if (!ffmpeg.write_stdin(bytes.substr(0, chunk))) return false;
        bytes.remove_prefix(chunk);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure helpers

std::vector<std::string> build_ffmpeg_fallback_args(std::string const& ffmpeg_exe, int fps,
                                                    FallbackCapture const& capture, std::int64_t start_unix_us,
                                                    std::string const& output_path) {
    int const rate = fps > 0 ? fps : 30;
    int const width = std::max(capture.area.width() & ~1, 2);
    int const height = std::max(capture.area.height() & ~1, 2);
    // The start in seconds, written with integers: no locale's decimal
    // comma reaches FFmpeg's expression.
    std::string micros = std::to_string(start_unix_us % 1'000'000);
    micros.insert(0, 6 - micros.size(), '0');
    std::string const start = std::to_string(start_unix_us / 1'000'000) + "." + micros;
    // Only errors on FFmpeg's error output, which the program reads for the
    // reason when the encoder fails.
    return {ffmpeg_exe, "-hide_banner", "-loglevel", "error", "-nostats",
            // Each picture is stamped with the wall clock when FFmpeg reads
            // it, kept (-copyts) and counted from the recording's start;
            // FFmpeg then fills the file's constant rate itself, the first
            // picture standing for the time FFmpeg took to open. A loaded
            // machine that takes fewer pictures than the rate asks so gets
            // fewer pictures, each at its moment, and the file still lasts
            // as long as the match.
            "-use_wallclock_as_timestamps", "1", "-f", "rawvideo", "-pix_fmt", "bgr0", "-video_size",
            std::to_string(width) + "x" + std::to_string(height), "-framerate", std::to_string(rate), "-i", "pipe:0",
            "-copyts", "-vf", "setpts=PTS-" + start + "/TB", "-fps_mode", "cfr", "-r", std::to_string(rate), "-c:v",
            "libx264", "-preset", "ultrafast", "-crf", "23", "-g", std::to_string(rate), "-pix_fmt", "yuv420p",
            "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
            // A fragment a second, each on the disk when it is done (not
            // when FFmpeg's write buffer happens to fill): an FFmpeg ended
            // at once keeps all but its last second.
            "-flush_packets", "1", "-y", output_path};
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
        // A fallback whose encoder failed before its recording counted as
        // started had nobody to tell then.
        if (ffmpeg_active_ && recording && feed_done_) {
            std::string failure;
            {
                std::lock_guard<std::mutex> lock(state_mutex_);
                failure = fallback_failure_;
            }
            if (!failure.empty()) fallback_failed_locked(active_generation_, failure);
        }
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
    if (capture && capture->window == 0) capture.reset();
    if (!capture) {
        log_line(std::string("[Yonu] FFmpeg fallback: game window not found (") + kGameWindowTitle + ").");
        return false;
    }
    std::string path = output_path();
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        fallback_fps_ = settings_.fps > 0 ? settings_.fps : 30;
        fallback_failure_.clear();
    }
    fallback_size_ = capture->area;
    platform::SpawnOptions opts;
    // The wall clock FFmpeg stamps the pictures with, not the program's
    // own clock.
    auto const start_unix_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    opts.argv = build_ffmpeg_fallback_args(exe, fallback_fps_, *capture, start_unix_us, path);
    opts.stdin_mode = platform::StreamMode::Pipe;
    opts.stderr_mode = platform::StreamMode::Pipe;
    log_line("[Yonu] Starting FFmpeg: " + describe_command_line(opts.argv));
    auto child = std::make_unique<platform::ChildProcess>();
    std::string error;
    if (!child->start(opts, &error)) {
        const int code = errno;
        if (child->last_start_failure() == platform::StartFailure::StdinPipe ||
            child->last_start_failure() == platform::StartFailure::StderrPipe)
            log_line("[Yonu] Failed to create pipe for FFmpeg.");
        else
            log_line("[Yonu] Failed to start FFmpeg. Error: " + std::to_string(code) +
                     (error.empty() ? "" : " (" + error + ")"));
        return false;
    }
    ffmpeg_ = std::move(child);
    active_generation_ = ++ffmpeg_generation_;
    feed_stop_ = false;
    feed_abort_ = false;
    feed_done_ = false;
    feeder_ = std::thread([this, generation = active_generation_.load(), grabber = std::move(capture->grabber)] {
        feed_fallback(generation, grabber);
    });
    out_path = path;
    return true;
}

void Recorder::feed_fallback(std::uint64_t generation, std::shared_ptr<platform::WindowGrabber> grabber) {
    using steady = std::chrono::steady_clock;
    using std::chrono::nanoseconds;
    platform::ChildProcess& ffmpeg = *ffmpeg_;  // set before this thread, reset only after it ends
    int const width = std::max(fallback_size_.width() & ~1, 2);
    int const height = std::max(fallback_size_.height() & ~1, 2);
    std::int64_t const fps = fallback_fps_;
    std::string picture(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, '\0');
    auto* pixels = reinterpret_cast<std::uint8_t*>(picture.data());
    // FFmpeg's error output, its last part: the reason when it fails.
    std::string errors;
    auto read_errors = [&](milliseconds wait) {
        while (ffmpeg.read_stderr(errors, wait) == platform::PipeRead::Data) {
            if (errors.size() > 4096) errors.erase(0, errors.size() - 4096);
        }
    };
    // A picture taken fresh for each moment of the rate, written when it is
    // taken: FFmpeg stamps it as it reads it and repeats it until the next.
    // A write that FFmpeg takes late (still opening, or a loaded machine)
    // lets the moments it passed go, rather than sending copies that cost
    // FFmpeg as much as pictures and put it further behind each time.
    auto const start = steady::now();
    auto const period = nanoseconds(1'000'000'000 / fps);
    bool failed = false;
    while (!failed && !feed_abort_ && !feed_stop_) {
        int w = 0, h = 0;
        auto const now_ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<nanoseconds>(steady::now().time_since_epoch()).count());
        if (grabber && grabber->take(now_ns, w, h))
            platform::fit_picture(grabber->pixels(), grabber->line(), w, h, pixels,
                                  static_cast<std::uint32_t>(width) * 4, width, height);
        else
            std::fill(picture.begin(), picture.end(), '\0');
        if (!write_picture(ffmpeg, picture, feed_abort_)) failed = !feed_abort_;
        read_errors(milliseconds(0));
        // FFmpeg repeats this picture up to the next one, or up to the stop.
        std::unique_lock<std::mutex> lock(feed_mutex_);
        feed_wake_.wait_until(lock, start + ((steady::now() - start) / period + 1) * period,
                              [this] { return feed_stop_ || feed_abort_; });
    }
    if (failed) {
        // FFmpeg has closed its input: it ended, its reason the last line it
        // wrote. It is never started again: a full disk stays full.
        read_errors(milliseconds(2000));
        std::string const reason = last_error_line(errors);
        log_line("[Yonu] FFmpeg fallback failed: " + reason + "; the file keeps what was written.");
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            fallback_failure_ = reason;
        }
        feed_done_ = true;
        std::lock_guard<std::mutex> io(io_mutex_);
        fallback_failed_locked(generation, reason);
        return;
    }
    feed_done_ = true;
}

void Recorder::fallback_failed_locked(std::uint64_t generation, std::string const& reason) {
    if (generation == 0 || active_generation_ != generation || !ffmpeg_active_ || !recording.exchange(false)) return;
    std::int64_t const started = start_ms.load();
    if (started > 0) duration_ms = now_unix_ms() - started;
    log_line("[Yonu] Recording marked stopped after ffmpeg_error.");
    ffmpeg_stop_pending_ = generation;
    pending_events_.push_back({"ffmpeg_error", reason, true});
}

bool Recorder::stop_ffmpeg() {
    if (!ffmpeg_) return true;
    // The end of FFmpeg's input, once the picture on its way is taken,
    // finishes the file.
    {
        std::lock_guard<std::mutex> lock(feed_mutex_);
        feed_stop_ = true;
    }
    feed_wake_.notify_all();
    // An FFmpeg a loaded machine holds back is given ten seconds to take
    // that picture; one that takes nothing in that time is given up on.
    auto const asked = clock_->now();
    while (!feed_done_ && clock_->now() - asked < milliseconds(10000)) clock_->sleep_for(milliseconds(20));
    if (!feed_done_) {
        log_line("[Yonu] FFmpeg takes no more pictures, terminating.");
        {
            std::lock_guard<std::mutex> lock(feed_mutex_);
            feed_abort_ = true;
        }
        feed_wake_.notify_all();
        ffmpeg_->kill();
    }
    if (feeder_.joinable()) feeder_.join();
    ffmpeg_->close_stdin();
    if (!wait_exit(*ffmpeg_, 10000)) {
        log_line("[Yonu] FFmpeg did not finish its file at the end of its input, terminating.");
        ffmpeg_->kill();
        wait_exit(*ffmpeg_, 5000);
    }
    ffmpeg_.reset();
    active_generation_ = 0;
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
