#pragma once
// The desktop program's control of the recorder engine `yonu-recorder`, with
// FFmpeg as the fallback recorder and a watchdog that keeps a wanted WHIP
// stream alive.
//
// Threads: there is no reader thread. Every request to the engine is written
// and answered on the caller's thread while it holds io_mutex_; a message the
// engine sends on its own is read while a later request waits, logged, and
// (for error events) queued and handed to the error callback after that
// request with no lock held, together with whether the error ended a
// running recording. Callers: the UI thread (settings, callbacks,
// probe_encoders, shutdown), the game watcher (initialize, shutdown), the
// live-game poller (start), the recording finisher (stop), agent command
// threads (start_stream, stop_stream) and the two threads this class owns:
// the stream watchdog, which runs while a stream is wanted and is joined by
// stop_stream, and the FFmpeg fallback's feeder, which runs while the
// fallback records and is joined by its stop (it takes io_mutex_ only to
// report its encoder's failure). Lock order: stream_op_mutex_, stream_mutex_
// (never held while taking the next two), init_mutex_, io_mutex_;
// ffmpeg_mutex_ and the small state locks are never held across an exchange.
//
// Every wait (the engine's ready, replies, process exits, the watchdog's
// pauses and checks) runs on the injected clock.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/recording/recording_config.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/window_grabber.h"

namespace yonu {

// Which H.264 encoders the engine can use.
struct EncoderSupport {
    bool nvenc = false;
    bool amf = false;
    bool qsv = false;
    bool x264 = true;
};

// What the FFmpeg fallback records: the game window's own picture on an X
// display, read by the program's window grabber (X Composite, the engine's
// rules: the game's window only, black while it is not viewable, a window
// resized after the start fitted into the first size), so that a window
// laid over the game, the pointer and whatever the screen shows once the
// game is minimised never reach the file.
struct FallbackCapture {
    std::string display;  // X display name, for example ":0"
    platform::WindowId window = 0;
    platform::Rect area;  // the window's size at the start: the file's picture size
    // Opened on the game's window and its process; null: black pictures.
    std::shared_ptr<platform::WindowGrabber> grabber;
    std::uint32_t pid = 0;  // the game's process, which the window must still be of
};

// The FFmpeg fallback recorder's argument vector (argv[0] is FFmpeg): raw
// pictures of the capture's size (blue, green, red and a spare byte) read
// from standard input, each stamped with the moment FFmpeg reads it, the file
// running from `start_unix_us` (microseconds since the Unix epoch, the wall
// clock FFmpeg stamps with) at `fps` frames per second, FFmpeg repeating a
// picture until the next one comes; x264 ultrafast CRF 23 in 4:2:0 with a
// key frame every second, written as a fragmented MP4 (every fragment
// readable the moment it is written, so an FFmpeg stopped or killed at any
// moment leaves a playable file), no audio. Odd sizes are cut to even ones,
// which 4:2:0 needs. The end of the input ends the file.
std::vector<std::string> build_ffmpeg_fallback_args(std::string const& ffmpeg_exe, int fps,
                                                    FallbackCapture const& capture, std::int64_t start_unix_us,
                                                    std::string const& output_path);

// The command line as logged: FFmpeg and the output path in double quotes.
std::string describe_command_line(std::vector<std::string> const& argv);

// The recording file for a start at local time `local`: folder + "/yonu_" +
// "%Y%m%d_%H%M%S" + ".mp4", or with "_2", "_3", ... before ".mp4" when
// `taken` says the name is in use, so two starts in one second never share a
// file.
std::string recording_file_name(std::string const& folder, std::tm const& local,
                                std::function<bool(std::string const&)> const& taken);

// How the control starts and talks to the recorder engine and what it checks
// before a recording. The defaults are the current engine's; an older
// control's shape is kept for the build that still ships it.
struct RecorderEngineOptions {
    // Names the chosen graphics adapter on the engine's command line.
    bool pass_adapter = true;
    // Read replies one byte per try, 100 ms apart while the pipe is empty,
    // instead of whatever is waiting every 50 ms.
    bool replies_byte_at_a_time = false;
    // Refuse a recording when the output folder's volume is nearly full.
    bool free_disk_check = true;
    // The reply key that holds the recording's start time; without it the
    // local clock at the end of the start is used.
    std::string start_time_key = "start_ms";
    // Where the control's log lines go; null: the debug log.
    std::function<void(std::string const&)> log;
};

class Recorder {
public:
    // `ended_recording`: a recording was running when the error came and the
    // error ended it; false for an error between recordings (for example one
    // the engine sends before it is ready), which must not finish anything.
    using ErrorCallback =
        std::function<void(std::string const& type, std::string const& message, bool ended_recording)>;
    using StreamCallback = std::function<void(std::string const& state)>;

    // Pauses of the stream watchdog after the n-th failed attempt in a row, in seconds.
    static constexpr std::array<std::int32_t, 4> kEspera = {2, 5, 10, 15};
    // Title of the game client's window, the fallback recorder's target.
    static constexpr char const* kGameWindowTitle = "League of Legends (TM) Client";

    Recorder();
    explicit Recorder(std::shared_ptr<platform::Clock> clock, RecorderEngineOptions options = {});
    ~Recorder();
    Recorder(Recorder const&) = delete;
    Recorder& operator=(Recorder const&) = delete;

    // Settings for the recordings that follow (reach the engine with the next configure).
    void apply_config(RecordingConfig const& config);
    void set_watermark_path(std::string const& path);
    void set_error_callback(ErrorCallback cb);
    void set_stream_callback(StreamCallback cb);

    // Launches and configures the engine once; true when it runs configured.
    // An engine that has exited since (killed, crashed) is launched again.
    bool initialize(std::string const& data_path);
    // Whether the launched engine's process has exited. Answers false while
    // another thread is in an exchange with it (it was alive a moment ago).
    bool engine_exited();
    // Notices an engine that exited (killed, crashed) while nobody talked to
    // it: it is let go, so that the next start launches a new one, and a
    // recording it was making ends with the error "engine_exited" handed to
    // the error callback (ended_recording true). Does nothing while another
    // thread is in an exchange with the engine (that exchange notices).
    void check_engine();
    // From now on every launch, configure and start exchange gives up at
    // once and no start falls back to FFmpeg: the program is closing and
    // must not wait for an engine coming up. Stops still run.
    void cancel_starts();
    // Which encoders the running engine can use; x264 only without an engine.
    EncoderSupport probe_encoders();
    // Starts a match recording (engine, else FFmpeg). False leaves a code in last_error().
    bool start(std::string& out_path);
    // Stops the running recording and stamps duration_ms; false when none runs.
    bool stop();
    // Stops stream and recording, quits and reaps the engine.
    void shutdown();

    // Wants a WHIP stream to that target; the watchdog keeps it up.
    void start_stream(std::string const& whip_url, std::string const& bearer, std::string const& captura,
                      std::int32_t adapter);
    // Wants no stream any more; returns after the engine was told to stop.
    void stop_stream();

    // --- State readable from any thread ---
    std::atomic<bool> initialized{false};  // engine launched and configured
    std::atomic<bool> recording{false};    // a recording runs (engine or FFmpeg)
    std::atomic<bool> stream_wanted{false};
    std::atomic<std::int64_t> start_ms{0};  // Unix ms of the running recording's start
    std::atomic<std::int64_t> duration_ms{0};

    bool ready() const { return ready_.load(); }
    bool ffmpeg_active() const { return ffmpeg_active_.load(); }
    std::string output_path() const;
    std::string last_error() const;
    // The audio tracks the engine said the running or last recording's file
    // holds, by mixer slot in the file's order; nullopt when it said nothing
    // (an engine that does not tell, or the FFmpeg fallback).
    std::optional<std::vector<int>> audio_tracks_made() const;
    std::uint64_t free_mb() const;
    std::string output_dir() const;
    // Where a match goes while the recordings folder is not there (its
    // disk unmounted: the bare mount point is an empty folder like any
    // other, and what is written there hides once the disk mounts). Without
    // one the recordings folder is made when missing, as the earlier build
    // did.
    void set_stand_in_dir(std::string const& dir);
    // The folder the next match goes to: the recordings folder while it
    // carries the library's mark, else the stand-in.
    std::string folder_for_match() const;
    std::string ffmpeg_exe() const;
    void set_ffmpeg_exe(std::string const& path);
    // From the settings copy.
    bool capture_mic() const;
    bool capture_discord() const;
    bool capture_voice() const;
    bool capture_coach() const;
    bool multitrack_audio() const;

    // The configure command as it would be sent now.
    nlohmann::json build_configure_cmd(std::string const& data_path) const;

    // --- Seams (the defaults are the real ones) ---
    // Folder searched for yonu-recorder (default: this executable's folder).
    void set_exe_dir(std::string const& dir);
    // Free bytes for a folder (default: yonu::free_disk_bytes).
    void set_free_space_probe(std::function<std::uint64_t(std::string const&)> probe);
    // Where the fallback records (default: the game window on $DISPLAY).
    void set_capture_finder(std::function<std::optional<FallbackCapture>()> finder);

private:
    struct Settings {
        std::string output_dir;
        std::string encoder = "auto";
        std::string resolution = "1080p";
        std::int32_t bitrate_kbps = 0;
        std::int32_t fps = 30;
        bool watermark_enabled = true;
        std::string watermark_path;
        bool capture_mic = false;
        std::string mic_device_id;
        bool capture_discord = false;
        bool capture_voice = false;
        std::string voice_process;
        bool capture_coach = false;
        bool multitrack_audio = false;
    };

    // Engine exchanges (io_mutex_ held by the caller).
    bool launch_recorder_process();
    // Lets go of an engine whose process has exited, so that the next start
    // launches a new one instead of writing into a dead pipe for the rest of
    // the run; an engine recording ends with it and its error is queued
    // (io_mutex_ held by the caller).
    void forget_exited_engine_locked();
    bool send_command(nlohmann::json const& cmd);
    bool read_line(std::string& line, std::int64_t timeout_ms);
    bool wait_for_response(std::vector<std::string> const& types, std::int64_t timeout_ms, nlohmann::json& reply);
    void handle_unsolicited(nlohmann::json const& msg);
    void kill_recorder_process();
    // Ends an engine whose recording did not stop (no answer to the stop, or
    // an answer that its output is left running), and returns once the
    // helpers it started (the muxer writing the file) have ended, bounded.
    void end_engine_and_wait_for_its_file_locked(char const* why);
    // After the stop's exchange: ends the engine when its file may still be written.
    void finish_stop_exchange_locked(bool answered, nlohmann::json const& reply);
    // After an exchange, with io_mutex_ released.
    void dispatch_pending_events();

    bool wait_exit(platform::ChildProcess& child, std::int64_t timeout_ms);
    std::int64_t now_unix_ms();
    std::string generate_filename(std::string const& dir);

    // FFmpeg fallback (ffmpeg_mutex_ held by the caller).
    bool start_ffmpeg(std::string& out_path);
    bool stop_ffmpeg();
    // The fallback's one encoder is fed the game window's pictures at the
    // frame rate, from the start to the stop, on a thread of its own: a
    // window that goes, hides or changes size only changes the pictures, so
    // FFmpeg never ends before the stop. An encoder that fails (a full disk)
    // ends the recording with its reason; the file keeps what was written.
    void feed_fallback(std::uint64_t generation, std::shared_ptr<platform::WindowGrabber> grabber);
    // The encoder's failure ends the recording, reported like an engine's
    // error (io_mutex_ held by the caller).
    void fallback_failed_locked(std::uint64_t generation, std::string const& reason);

    // Stream watchdog.
    std::string stream_tentar(std::string const& url, std::string const& bearer, std::string const& captura,
                              std::int32_t adapter);
    bool stream_consultar(nlohmann::json& status);
    void stream_vigia();

    void set_last_error(std::string const& code);
    // Keeps the tracks an engine's "started" reply names.
    void remember_audio_tracks(nlohmann::json const& reply);
    void log_line(std::string const& text) const;

    std::shared_ptr<platform::Clock> clock_;
    RecorderEngineOptions options_;

    std::mutex init_mutex_;
    std::mutex io_mutex_;
    std::atomic<bool> ready_{false};
    std::unique_ptr<platform::ChildProcess> engine_;
    std::string read_buffer_;
    struct PendingError {
        std::string type;
        std::string text;
        bool ended_recording = false;
    };
    std::vector<PendingError> pending_events_;
    // Set when an error event ended an engine recording: the engine is told
    // "stop" after the exchange so it does not keep writing a file nobody
    // waits for (and refuse every later start).
    bool engine_stop_pending_ = false;
    // Generation of a fallback recording that an engine error ended; its
    // FFmpeg is stopped (file finished) before the error is handed out.
    std::uint64_t ffmpeg_stop_pending_ = 0;
    std::atomic<std::int32_t> launch_adapter_{0};
    std::atomic<bool> starts_cancelled_{false};
    // Set while a launch, configure or start exchange waits (io_mutex_ held):
    // those waits end once starts are cancelled.
    bool start_exchange_ = false;

    mutable std::mutex state_mutex_;  // guards the texts below and the settings copy
    Settings settings_;
    std::string output_path_;
    std::string last_error_;
    std::string fallback_failure_;  // why the running fallback's encoder ended; empty while it runs
    std::optional<std::vector<int>> audio_tracks_made_;
    std::uint64_t free_mb_ = 0;
    std::string ffmpeg_exe_;
    std::string exe_dir_;
    std::string stand_in_dir_;

    std::mutex callback_mutex_;  // error_callback_mutex
    ErrorCallback error_callback_;

    std::mutex ffmpeg_mutex_;
    std::atomic<bool> ffmpeg_active_{false};
    std::unique_ptr<platform::ChildProcess> ffmpeg_;
    // The fallback's picture size and rate, fixed at its start; ffmpeg_mutex_.
    platform::Rect fallback_size_;
    int fallback_fps_ = 30;
    std::thread feeder_;
    // Set by the stop: the feeder ends once the picture it writes is taken.
    // Abort: it ends at once. Either wakes its pause between pictures.
    std::atomic<bool> feed_stop_{false};
    std::atomic<bool> feed_abort_{false};
    std::mutex feed_mutex_;
    std::condition_variable feed_wake_;
    std::atomic<bool> feed_done_{false};
    std::uint64_t ffmpeg_generation_ = 0;
    std::atomic<std::uint64_t> active_generation_{0};

    std::function<std::uint64_t(std::string const&)> free_space_probe_;
    std::function<std::optional<FallbackCapture>()> capture_finder_;

    std::mutex stream_op_mutex_;
    std::mutex stream_mutex_;  // also guards stream_callback_ and the target
    std::condition_variable stream_cv_;
    std::thread watchdog_;
    std::string whip_url_;
    std::string bearer_;
    std::string captura_ = "jogo";
    std::int32_t stream_adapter_ = 0;
    bool stream_retarget_ = false;
    StreamCallback stream_callback_;
};

}  // namespace yonu
