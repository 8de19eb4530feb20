#pragma once
// The recorder engine: libobs start-up, the command loop's handlers and the
// recording and streaming pipelines.
//
// Threads: the main thread reads the commands and runs every handler; it
// alone creates, changes and releases libobs objects and the state below.
// libobs threads call in through the log hook, the outputs' stop handlers
// (one event line each, no state change) and the volume-meter callback (an
// atomic peak of its own meter). The engine stops when its input ends or on
// "quit"; the caller then shuts it down on the main thread.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/game_window.h"
#include "recorder/engine_host.h"
#include "recorder/engine_log.h"
#include "recorder/engine_rules.h"
#include "recorder/obs_api.h"

namespace yonu::rec {

inline constexpr const char* kGameWindowSpec = platform::kGameWindowSpec;

struct EngineSettings {
    std::string encoder = "auto";
    std::string resolution = "native";
    int bitrate_kbps = 0;
    int fps = 30;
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

struct Medidor {
    std::string name;
    ObsRef source = nullptr;
    ObsRef meter = nullptr;
    std::atomic<float> peak{-200.0f};
    std::atomic<bool> heard{false};  // the callback ran at least once
};

struct EngineState {
    bool initialized = false;
    // Recording pipeline.
    ObsRef capture = nullptr;
    ObsRef game_audio = nullptr;
    ObsRef mic = nullptr;
    ObsRef chat_audio = nullptr;
    std::vector<ObsRef> voice_sources;
    std::vector<std::string> voice_targets;
    ObsRef coach_audio = nullptr;
    ObsRef watermark = nullptr;
    ObsRef scene = nullptr;
    ObsRef capture_item = nullptr;
    bool game_video = false;  // the recording's picture goes straight from the capture to the encoder
    ObsRef video_encoder = nullptr;
    ObsRef mix_encoder = nullptr;
    ObsRef track_encoders[4] = {nullptr, nullptr, nullptr, nullptr};
    ObsRef file_output = nullptr;
    bool recording = false;
    std::string output_path;
    // Streaming pipeline.
    ObsRef whip_service = nullptr;
    ObsRef stream_output = nullptr;
    ObsRef stream_video_encoder = nullptr;
    ObsRef stream_audio_encoder = nullptr;
    ObsRef game_hook = nullptr;
    ObsRef screen_item = nullptr;
    bool streaming = false;
    int name_counter = 0;
    EncoderCaps caps;
    EngineSettings settings;
};

struct EngineOptions {
    int adapter = 0;
    std::string exe_dir;
    std::string data_path;
    ModulePaths modules;
    std::string graphics_module;
};

class RecorderEngine {
public:
    RecorderEngine(ObsApi& obs, EngineHost& host, EngineLog& log, ProtocolOut& out, EngineOptions options);
    ~RecorderEngine();
    RecorderEngine(const RecorderEngine&) = delete;
    RecorderEngine& operator=(const RecorderEngine&) = delete;

    // Brings libobs up (or reports why not) and sends "ready".
    void start_up();
    // Handles one input line (without its "\n"); false once "quit" was answered.
    bool handle_line(std::string line);
    // Tears down what runs and shuts libobs down; the caller writes the final
    // log line and exits.
    void shut_down();

    const EngineState& state() const { return state_; }
    const std::vector<std::unique_ptr<Medidor>>& medidores() const { return medidores_; }
    // An output that never stopped is still held: libobs cannot be shut
    // down (it would wait for that output forever), and the process ends
    // without it.
    bool output_left_running() const { return !outputs_left_running_.empty(); }

private:
    void dispatch(const std::string& cmd, const nlohmann::json& command);
    void handle_configure(const nlohmann::json& command);
    void handle_start(const nlohmann::json& command);
    void handle_stop();
    void handle_status();
    void handle_stream_start(const nlohmann::json& command);
    void handle_stream_stop();
    void handle_stream_status();

    EncoderCaps probe_encoders();
    Size get_game_resolution();
    ObsRef create_game_source(const std::string& suffix);
    ObsRef create_audio_source(const std::string& suffix);
    std::vector<std::string> choose_voice_targets();
    std::vector<std::string> sessoes_de_audio_riot();
    ObsRef create_voice_source(const std::string& suffix, const std::string& target);
    // Priority-2 capture of one program's sound, found by its executable name.
    ObsRef capture_program_audio(const std::string& name, const std::string& exe, const char* attached,
                                 const char* missing);
    void place_item(ObsRef item, Size bounds);
    void add_watermark(const std::string& suffix, Size base);
    ObsRef create_audio_encoder_for_mixer(int mix);
    void medir_fonte(ObsRef source, const std::string& name);
    void soltar_medidores();
    void wait_for_audio();
    // The canvas for the game window as it is now: a start then finds it
    // ready unless the window changed size since.
    Size prepare_video(Size& output, bool for_start);
    std::string meter_summary() const;
    bool wait_until_inactive(ObsRef output, int seconds);
    bool stop_output_and_wait(ObsRef output);
    // False when the file's output never stopped (it is left running).
    bool cleanup_obs_recording();
    void cleanup_stream();
    void recortar_tela_no_jogo();
    void shutdown_obs();
    void on_output_stop(ObsRef output, std::int64_t code, bool stream);

    ObsApi& obs_;
    EngineHost& host_;
    EngineLog& log_;
    ProtocolOut& out_;
    EngineOptions options_;
    EngineState state_;
    std::vector<std::unique_ptr<Medidor>> medidores_;
    std::vector<ObsRef> outputs_left_running_;
    int remembered_hook_width_ = -1;
    int remembered_window_width_ = -1;
};

}  // namespace yonu::rec
