#include "recorder/recorder_engine.h"

#include <unistd.h>
#include <algorithm>
#include <optional>

#include "platform/json_text.h"

namespace yonu::rec {

using nlohmann::json;

namespace {

// A member that must be a string when present; another type throws the JSON
// library's "type must be string" error.
std::optional<std::string> string_member(const json& command, const char* key) {
    auto it = command.find(key);
    if (it == command.end()) return std::nullopt;
    return it->get<std::string>();
}

void volmeter_callback(void* param, const float*, const float* peak, const float*) {
    auto* medidor = static_cast<Medidor*>(param);
    medidor->heard.store(true, std::memory_order_relaxed);
    float highest = peak[0];
    for (int i = 1; i < 8; ++i) highest = std::max(highest, peak[i]);
    float current = medidor->peak.load(std::memory_order_relaxed);
    while (highest > current && !medidor->peak.compare_exchange_weak(current, highest, std::memory_order_relaxed)) {}
}

}  // namespace

RecorderEngine::RecorderEngine(ObsApi& obs, EngineHost& host, EngineLog& log, ProtocolOut& out, EngineOptions options)
    : obs_(obs), host_(host), log_(log), out_(out), options_(std::move(options)) {}

RecorderEngine::~RecorderEngine() = default;

void RecorderEngine::start_up() {
    log_.log("=== yonu-recorder starting, PID=%lu ===", static_cast<unsigned long>(getpid()));
    log_.log("exe_dir=%s data_path=%s", options_.exe_dir.c_str(), options_.data_path.c_str());
    log_.log("Initializing OBS, data_base=%s", options_.data_path.c_str());

    bool ok = obs_.startup("en-US");
    if (!ok) {
        log_.log("obs_startup() returned false");
    } else {
        log_.log("obs_startup OK");
        obs_.add_data_path(options_.modules.libobs_data);
        log_.log("OBS data path: %s", options_.modules.libobs_data.c_str());
        const std::string effect = obs_.find_data_file("default.effect");
        if (!effect.empty()) {
            log_.log("default.effect found at: %s", effect.c_str());
        } else {
            log_.log("WARNING: default.effect NOT FOUND by obs_find_data_file");
        }
        log_.log("Resetting OBS video, graphics_module=%s", options_.graphics_module.c_str());
        VideoSettings video;
        video.graphics_module = options_.graphics_module;
        video.adapter = static_cast<std::uint32_t>(options_.adapter);
        const int code = obs_.reset_video(video);
        if (code != 0) {
            log_.log("obs_reset_video() FAILED, code=%d", code);
            obs_.shutdown();
            ok = false;
        } else {
            log_.log("obs_reset_video OK");
            obs_.reset_audio(44100);
            log_.log("obs_reset_audio OK");
            log_.log("OBS module path: %s", options_.modules.plugin_bin.c_str());
            log_.log("Loading OBS modules...");
            obs_.load_modules(options_.modules);
            log_.log("OBS modules loaded");
            state_.initialized = true;
            state_.caps = probe_encoders();
        }
    }
    if (!ok) {
        log_.log("OBS initialization failed");
        out_.emit_error("OBS initialization failed");
    }
    out_.emit_json(
        json{{"type", "ready"}, {"encoders", encoder_caps_to_json(state_.caps)}, {"initialized", state_.initialized}});
    log_.log("Entering command loop");
}

bool RecorderEngine::handle_line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return true;
    if (!mentions_stream_status(line)) log_.log_text("Received: " + mask_command_for_log(line));

    json command;
    try {
        command = yonu::platform::parse_json(line);
    } catch (const json::exception& e) {
        log_.log("JSON parse error: %s", parse_error_for_log(line, e.what()).c_str());
        out_.emit_error(std::string("Invalid JSON: ") + e.what());
        return true;
    }
    auto cmd = command.is_object() ? command.find("cmd") : command.end();
    if (!command.is_object() || cmd == command.end() || !cmd->is_string()) {
        out_.emit_error("Missing or invalid 'cmd' field");
        return true;
    }
    const std::string name = cmd->get<std::string>();
    if (name == "quit") {
        log_.log("Quit command received");
        out_.emit_json(json{{"type", "quitting"}});
        return false;
    }
    try {
        dispatch(name, command);
    } catch (const std::exception& e) {
        log_.log("Exception handling '%s': %s", name.c_str(), e.what());
        out_.emit_error(std::string("Exception: ") + e.what());
    }
    return true;
}

void RecorderEngine::dispatch(const std::string& cmd, const json& command) {
    if (cmd == "configure") return handle_configure(command);
    if (cmd == "probe_encoders") {
        state_.caps = probe_encoders();
        out_.emit_json(json{{"type", "encoders"}, {"encoders", encoder_caps_to_json(state_.caps)}});
        return;
    }
    if (cmd == "start") return handle_start(command);
    if (cmd == "stop") return handle_stop();
    if (cmd == "status") return handle_status();
    if (cmd == "stream_start") return handle_stream_start(command);
    if (cmd == "stream_stop") return handle_stream_stop();
    if (cmd == "stream_status") return handle_stream_status();
    out_.emit_error("Unknown command: " + cmd);
}

void RecorderEngine::handle_configure(const json& c) {
    EngineSettings& s = state_.settings;
    auto has = [&](const char* key) { return c.contains(key); };
    if (has("encoder")) s.encoder = c["encoder"].get<std::string>();
    if (has("resolution")) s.resolution = c["resolution"].get<std::string>();
    if (has("bitrate_kbps")) s.bitrate_kbps = read_int32(c["bitrate_kbps"]);
    if (has("fps")) s.fps = read_int32(c["fps"]);
    if (has("watermark_enabled")) s.watermark_enabled = c["watermark_enabled"].get<bool>();
    if (has("watermark_path")) s.watermark_path = c["watermark_path"].get<std::string>();
    if (has("capture_mic")) s.capture_mic = c["capture_mic"].get<bool>();
    if (has("mic_device_id") && c["mic_device_id"].is_string()) s.mic_device_id = c["mic_device_id"].get<std::string>();
    if (has("capture_discord")) s.capture_discord = c["capture_discord"].get<bool>();
    if (has("capture_voice")) s.capture_voice = c["capture_voice"].get<bool>();
    if (has("voice_process") && c["voice_process"].is_string() && !c["voice_process"].get<std::string>().empty()) {
        s.voice_process = c["voice_process"].get<std::string>();
    }
    if (has("capture_coach")) s.capture_coach = c["capture_coach"].get<bool>();
    if (has("multitrack_audio")) s.multitrack_audio = c["multitrack_audio"].get<bool>();
    log_.log("Configured: encoder=%s resolution=%s bitrate=%d fps=%d wm=%d mic=%d discord=%d coach=%d multitrack=%d",
             s.encoder.c_str(), s.resolution.c_str(), s.bitrate_kbps, s.fps, s.watermark_enabled, s.capture_mic,
             s.capture_discord, s.capture_coach, s.multitrack_audio);
    // What a start can reuse is made now: the canvas for the game window.
    if (state_.initialized && !state_.recording && !state_.streaming && s.fps > 0) {
        Size output;
        prepare_video(output, false);
    }
    out_.emit_json(json{{"type", "configured"},
                        {"encoder", s.encoder},
                        {"resolution", s.resolution},
                        {"bitrate_kbps", s.bitrate_kbps},
                        {"fps", s.fps},
                        {"watermark_enabled", s.watermark_enabled}});
}

Size RecorderEngine::prepare_video(Size& output, bool for_start) {
    const EngineSettings& s = state_.settings;
    const Size base = get_game_resolution();
    output = target_resolution(base, s.resolution);
    VideoSettings video;
    obs_.get_video_settings(video);
    const VideoSettings before = video;
    video.base_width = static_cast<std::uint32_t>(base.w);
    video.base_height = static_cast<std::uint32_t>(base.h);
    video.output_width = static_cast<std::uint32_t>(output.w);
    video.output_height = static_cast<std::uint32_t>(output.h);
    video.fps_num = static_cast<std::uint32_t>(s.fps);
    video.fps_den = 1;
    if (for_start) {
        log_.log("Video config: base=%dx%d output=%dx%d fps=%d", base.w, base.h, output.w, output.h, s.fps);
    }
    // A reset rebuilds libobs' canvas and conversion textures; the same
    // settings again would only cost the start its time.
    const bool same = video.base_width == before.base_width && video.base_height == before.base_height &&
                      video.output_width == before.output_width && video.output_height == before.output_height &&
                      video.fps_num == before.fps_num && video.fps_den == before.fps_den;
    if (!same) obs_.reset_video(video);
    return base;
}

EncoderCaps RecorderEngine::probe_encoders() {
    EncoderCaps caps;
    if (!state_.initialized) return caps;
    caps.nvenc_tex = obs_.video_encoder_registered("obs_nvenc_h264_tex");
    caps.nvenc_jim = obs_.video_encoder_registered("jim_nvenc");
    caps.amf = obs_.video_encoder_registered("h264_texture_amf");
    caps.qsv = obs_.video_encoder_registered("obs_qsv11_v2");
    caps.x264 = true;
    log_.log("Encoders: nvenc_tex=%d nvenc_jim=%d amf=%d qsv=%d x264=%d", caps.nvenc_tex, caps.nvenc_jim, caps.amf,
             caps.qsv, caps.x264);
    return caps;
}

Size RecorderEngine::get_game_resolution() {
    auto window = host_.find_window(kGameWindowSpec);
    if (!window || window->client_width <= 0 || window->client_height <= 0) return {1920, 1080};
    return {window->client_width, window->client_height};
}

ObsRef RecorderEngine::create_game_source(const std::string& suffix) {
    return obs_.create_source(
        "window_capture", "yonu_window_capture" + suffix,
        json{{"window", kGameWindowSpec}, {"method", 2}, {"priority", 0}, {"cursor", true}, {"client_area", true}});
}

ObsRef RecorderEngine::create_audio_source(const std::string& suffix) {
    ObsRef source = obs_.create_source("wasapi_process_output_capture", "yonu_game_audio" + suffix,
                                       json{{"window", kGameWindowSpec}, {"priority", 0}});
    if (source) {
        log_.log("Audio: process-specific capture attached.");
        return source;
    }
    log_.log("Audio: process capture unavailable, falling back to desktop mix.");
    return obs_.create_source("wasapi_output_capture", "yonu_desktop_audio" + suffix, json::object());
}

std::vector<std::string> RecorderEngine::sessoes_de_audio_riot() {
    AudioSessionList list = host_.default_output_sessions();
    if (!list.failure.empty()) {
        log_.log_text(list.failure);
        return {};
    }
    const std::vector<Processo> snapshot = host_.process_snapshot();
    std::vector<std::string> entries;
    std::vector<std::string> result;
    for (const AudioSession& session : list.sessions) {
        auto it =
            std::find_if(snapshot.begin(), snapshot.end(), [&](const Processo& p) { return p.pid == session.pid; });
        if (it == snapshot.end() || it->name.empty()) continue;
        const char* word = session.state == SessionState::active     ? "tocando"
                           : session.state == SessionState::inactive ? "parado"
                                                                     : "expirado";
        entries.push_back(it->name + "(" + word + ")");
        const bool known =
            std::any_of(result.begin(), result.end(), [&](const std::string& n) { return mesmo_nome(n, it->name); });
        if (e_processo_riot(it->name) && !known) result.push_back(it->name);
    }
    log_.log_text("Sessões de áudio: " + (entries.empty() ? std::string("nenhuma") : join(entries, " · ")));
    return result;
}

std::vector<std::string> RecorderEngine::choose_voice_targets() {
    log_.log_text("Processos Riot: " + describe_riot_processes(host_.process_snapshot()));
    const std::string& setting = state_.settings.voice_process;
    if (!setting.empty()) {
        log_.log_text("Voz: alvo vindo do config (" + setting + ")");
        return split_voice_process_setting(setting);
    }
    std::vector<std::string> filter_log;
    std::vector<std::string> targets = filtrar_alvos(sessoes_de_audio_riot(), host_.process_snapshot(), filter_log);
    for (const auto& line : filter_log) log_.log_text(line);
    if (targets.empty()) {
        log_.log_text("Voz: nenhum processo da Riot com sessão de áudio; caindo no padrão");
        return {"LeagueClient.exe"};
    }
    log_.log_text("Voz: alvos descobertos pelas sessões de áudio (" + join(targets, ", ") + ")");
    return targets;
}

ObsRef RecorderEngine::capture_program_audio(const std::string& name, const std::string& exe, const char* attached,
                                             const char* missing) {
    ObsRef source =
        obs_.create_source("wasapi_process_output_capture", name, json{{"window", "::" + exe}, {"priority", 2}});
    log_.log_text(source ? attached : missing);
    return source;
}

ObsRef RecorderEngine::create_voice_source(const std::string& suffix, const std::string& target) {
    ObsRef source = obs_.create_source("wasapi_process_output_capture", "yonu_voice_audio" + suffix,
                                       json{{"window", "::" + target}, {"priority", 2}});
    if (source) {
        log_.log_text("Audio: LoL voice capture attached (" + target + ").");
    } else {
        log_.log("WARNING: LoL voice audio source not created");
    }
    return source;
}

void RecorderEngine::place_item(ObsRef item, Size bounds) {
    obs_.item_set_pos(item, 0.0f, 0.0f);
    obs_.item_set_bounds_type(item, 2);
    obs_.item_set_alignment(item, 5);
    obs_.item_set_bounds(item, static_cast<float>(bounds.w), static_cast<float>(bounds.h));
}

void RecorderEngine::medir_fonte(ObsRef source, const std::string& name) {
    if (!source) return;
    ObsRef meter = obs_.volmeter_create(2);
    if (!meter) return;
    if (!obs_.volmeter_attach(meter, source)) {
        obs_.volmeter_destroy(meter);
        return;
    }
    auto medidor = std::make_unique<Medidor>();
    medidor->name = name;
    medidor->source = source;
    medidor->meter = meter;
    obs_.volmeter_add_callback(meter, volmeter_callback, medidor.get());
    medidores_.push_back(std::move(medidor));
}

void RecorderEngine::soltar_medidores() {
    for (auto& m : medidores_) {
        obs_.volmeter_remove_callback(m->meter, volmeter_callback, m.get());
        obs_.volmeter_detach(m->meter);
        obs_.volmeter_destroy(m->meter);
    }
    medidores_.clear();
}

// Audio capture sources deliver their first samples a moment after they are
// created; an output started before that begins its tracks late or silent.
// The meters tell when every source has spoken, bounded at 2 s; a source
// that knows its program plays nothing is not waited for (a silent game
// would otherwise hold every start back the whole 2 s).
void RecorderEngine::wait_for_audio() {
    auto all_heard = [this] {
        return std::all_of(medidores_.begin(), medidores_.end(),
                           [this](const auto& m) { return m->heard.load() || !obs_.first_sound_pending(m->source); });
    };
    for (int waited = 0; waited < 2000 && !all_heard(); waited += 50) host_.sleep_ms(50);
}

std::string RecorderEngine::meter_summary() const {
    std::vector<std::string> entries;
    for (const auto& m : medidores_) entries.push_back(meter_entry(m->name, m->peak.load()));
    return join(entries, " · ");
}

void RecorderEngine::add_watermark(const std::string& suffix, Size base) {
    const EngineSettings& s = state_.settings;
    if (!state_.scene) {
        log_.log("Watermark skipped: no scene");
        return;
    }
    if (!s.watermark_enabled) {
        log_.log("Watermark skipped: disabled");
        return;
    }
    if (s.watermark_path.empty()) {
        log_.log("Watermark skipped: empty path");
        return;
    }
    if (!host_.path_exists(s.watermark_path)) {
        log_.log("Watermark: PNG NOT FOUND at '%s'", s.watermark_path.c_str());
        return;
    }
    state_.watermark = obs_.create_source("image_source", "yonu_watermark" + suffix,
                                          json{{"file", s.watermark_path}, {"unload", false}});
    if (!state_.watermark) {
        log_.log("Watermark: image_source plugin NOT registered");
        return;
    }
    const json opacity{{"opacity", 40.0}};
    ObsRef filter = obs_.create_source("color_filter_v2", "yonu_wm_opacity" + suffix, opacity);
    if (!filter) filter = obs_.create_source("color_filter", "yonu_wm_opacity" + suffix, opacity);
    if (filter) {
        obs_.filter_add(state_.watermark, filter);
        obs_.release_source(filter);  // the image holds its filter from here on
    } else {
        log_.log("Watermark: opacity filter unavailable; using PNG native alpha");
    }
    ObsRef item = obs_.scene_add(state_.scene, state_.watermark);
    if (!item) {
        log_.log("Watermark: obs_scene_add returned null");
        return;
    }
    const float scale = static_cast<float>(base.w * 0.09 / 832.0);
    const float y = static_cast<float>(base.h - 274.0 * scale - 32.0);
    obs_.item_set_visible(item, true);
    obs_.item_set_scale(item, scale, scale);
    obs_.item_set_pos(item, 32.0f, y);
    log_.log("Watermark: scale=%.3f pos=(%.0f,%.0f) size=%.0fx%.0f", scale, 32.0, y, 832.0 * scale, 274.0 * scale);
}

ObsRef RecorderEngine::create_audio_encoder_for_mixer(int mix) {
    ObsRef encoder = obs_.create_audio_encoder("ffmpeg_aac", track_name(mix), json{{"bitrate", 128}}, mix);
    if (encoder) obs_.encoder_use_main_audio(encoder);
    return encoder;
}

void RecorderEngine::handle_start(const json& command) {
    if (state_.recording) return out_.emit_error("Already recording");
    if (!state_.initialized) return out_.emit_error("OBS not initialized");
    const auto path_member = string_member(command, "output_path");
    if (!path_member || path_member->empty()) return out_.emit_error("output_path is required");
    if (state_.streaming) return out_.emit_error("Transmitindo: a gravação não roda junto com a transmissão");
    const std::string& output_path = *path_member;
    const EngineSettings& s = state_.settings;

    const std::size_t slash = output_path.find_last_of("\\/");
    if (slash != std::string::npos && slash > 0) host_.create_directories(output_path.substr(0, slash));

    const std::string suffix = "_" + std::to_string(++state_.name_counter);

    state_.capture = create_game_source(suffix);
    if (!state_.capture) {
        log_.log("Failed to create window_capture source");
        return out_.emit_error("Failed to start OBS recording");
    }
    state_.scene = obs_.create_scene("yonu_scene" + suffix);
    if (state_.scene) {
        obs_.set_output_source(0, obs_.scene_source(state_.scene));
    } else {
        log_.log("Failed to create scene — falling back to direct output source");
        obs_.set_output_source(0, state_.capture);
    }

    state_.game_audio = create_audio_source(suffix);
    if (state_.game_audio) {
        obs_.set_output_source(1, state_.game_audio);
    } else {
        log_.log("WARNING: no audio source available");
    }

    if (s.capture_mic) {
        const std::string device = s.mic_device_id.empty() ? "default" : s.mic_device_id;
        state_.mic = obs_.create_source("wasapi_input_capture", "yonu_mic" + suffix, json{{"device_id", device}});
        if (state_.mic) {
            obs_.set_output_source(2, state_.mic);
            log_.log("Audio: mic capture attached (device=%s)", device.c_str());
        } else {
            log_.log("WARNING: failed to create mic source");
        }
    }

    if (s.capture_discord) {
        state_.chat_audio = capture_program_audio("yonu_discord_audio" + suffix, "Discord.exe",
                                                  "Audio: Discord process capture attached.",
                                                  "WARNING: Discord audio source not created (Discord not running?)");
        if (state_.chat_audio) obs_.set_output_source(3, state_.chat_audio);
    }

    if (s.capture_voice) {
        int channel = 5;
        for (const std::string& target : choose_voice_targets()) {
            if (state_.voice_sources.size() >= 3) break;
            ObsRef source = create_voice_source(suffix + "_" + std::to_string(channel), target);
            if (!source) continue;
            obs_.set_output_source(channel++, source);
            state_.voice_sources.push_back(source);
            state_.voice_targets.push_back(target);
        }
    }

    if (s.capture_coach) {
        state_.coach_audio = capture_program_audio("yonu_coach_audio" + suffix, "yonu.exe",
                                                   "Audio: Yonu (coach) process capture attached.",
                                                   "WARNING: Yonu self-capture not created");
        if (state_.coach_audio) obs_.set_output_source(4, state_.coach_audio);
    }

    if (s.multitrack_audio) {
        if (state_.game_audio) obs_.set_audio_mixers(state_.game_audio, 3);
        if (state_.mic) obs_.set_audio_mixers(state_.mic, 5);
        if (state_.chat_audio) obs_.set_audio_mixers(state_.chat_audio, 9);
        for (ObsRef voice : state_.voice_sources) obs_.set_audio_mixers(voice, 9);
        if (state_.coach_audio) obs_.set_audio_mixers(state_.coach_audio, 17);
    }

    soltar_medidores();
    medir_fonte(state_.game_audio, "jogo");
    medir_fonte(state_.mic, "mic");
    medir_fonte(state_.chat_audio, "discord");
    medir_fonte(state_.coach_audio, "coach");
    for (std::size_t i = 0; i < state_.voice_sources.size(); ++i) {
        medir_fonte(state_.voice_sources[i], "voz:" + state_.voice_targets[i]);
    }
    wait_for_audio();

    Size output;
    const Size base = prepare_video(output, true);

    if (state_.scene) {
        state_.capture_item = obs_.scene_add(state_.scene, state_.capture);
        if (state_.capture_item) {
            place_item(state_.capture_item, base);
        } else {
            log_.log("WARNING: failed to add game source to scene; using direct output");
            obs_.set_output_source(0, state_.capture);
        }
    }
    add_watermark(suffix, base);
    // Drawing the scene costs a full pass over the picture (under software
    // rendering, on the CPU, beside the game); with nothing to lay over the
    // game and nothing to scale, its picture goes to the encoder as it is.
    // Only with the window there: without it the scene's canvas is what
    // keeps the picture black until the window comes.
    const bool unscaled_alone = state_.capture_item && !state_.watermark && output.w == base.w && output.h == base.h &&
                                host_.find_window(kGameWindowSpec);

    const int bitrate = recording_bitrate_kbps(s.bitrate_kbps, base, s.fps);
    const std::string encoder_id = select_video_encoder(s.encoder, state_.caps);
    log_.log("Using video encoder: %s (bitrate=%d kbps)", encoder_id.c_str(), bitrate);
    const std::string encoder_name = "yonu_video_encoder" + suffix;
    state_.video_encoder =
        obs_.create_video_encoder(encoder_id, encoder_name, recording_encoder_settings(encoder_id, bitrate));
    if (!state_.video_encoder) {
        log_.log("Encoder '%s' creation failed, falling back to obs_x264", encoder_id.c_str());
        state_.video_encoder =
            obs_.create_video_encoder("obs_x264", encoder_name, recording_x264_fallback_settings(bitrate));
    }
    if (!state_.video_encoder) {
        log_.log("Failed to create any video encoder");
        cleanup_obs_recording();
        return out_.emit_error("Failed to start OBS recording");
    }
    // Such a picture need not touch the canvas at all: taken straight from
    // the screen, it leaves out the canvas' colour conversion and read-back
    // too. The canvas then draws nothing.
    if (unscaled_alone &&
        obs_.encoder_use_game_video(state_.video_encoder, state_.capture, static_cast<std::uint32_t>(base.w),
                                    static_cast<std::uint32_t>(base.h), static_cast<std::uint32_t>(s.fps))) {
        state_.game_video = true;
        obs_.set_output_source(0, nullptr);
        log_.log("Video: game picture unscaled, straight to the encoder");
    } else {
        if (unscaled_alone) {
            obs_.set_output_source(0, state_.capture);
            log_.log("Video: game picture unscaled, no compositing");
        }
        obs_.encoder_use_main_video(state_.video_encoder);
    }

    state_.mix_encoder = create_audio_encoder_for_mixer(0);
    if (s.multitrack_audio) {
        const bool filled[4] = {state_.game_audio != nullptr, state_.mic != nullptr,
                                state_.chat_audio != nullptr || !state_.voice_sources.empty(),
                                state_.coach_audio != nullptr};
        for (int slot = 1; slot <= 4; ++slot) {
            if (filled[slot - 1]) state_.track_encoders[slot - 1] = create_audio_encoder_for_mixer(slot);
        }
    }

    state_.file_output = obs_.create_output(
        "ffmpeg_muxer", "yonu_file_output" + suffix,
        json{{"path", output_path}, {"muxer_settings", "movflags=frag_keyframe+empty_moov+default_base_moof"}});
    if (!state_.file_output) {
        log_.log("Failed to create ffmpeg_muxer output");
        cleanup_obs_recording();
        return out_.emit_error("Failed to start OBS recording");
    }
    obs_.output_set_video_encoder(state_.file_output, state_.video_encoder);
    if (state_.mix_encoder) obs_.output_set_audio_encoder(state_.file_output, state_.mix_encoder, 0);
    if (s.multitrack_audio) {
        for (int slot = 1; slot <= 4; ++slot) {
            if (state_.track_encoders[slot - 1]) {
                obs_.output_set_audio_encoder(state_.file_output, state_.track_encoders[slot - 1], slot);
            }
        }
    }
    ObsRef file_output = state_.file_output;
    obs_.output_connect_stop(file_output,
                             [this, file_output](std::int64_t code) { on_output_stop(file_output, code, false); });

    if (!obs_.output_start(state_.file_output)) {
        const std::string error = obs_.output_last_error(state_.file_output);
        log_.log("obs_output_start() failed: %s", error.empty() ? "unknown" : error.c_str());
        cleanup_obs_recording();
        return out_.emit_error("Failed to start OBS recording");
    }
    log_.log("Recording started -> %s", output_path.c_str());
    state_.recording = true;
    state_.output_path = output_path;
    // The file's audio tracks by mixer slot, in the file's order: a source
    // that could not be made has no track, and the sidecar must not name one.
    json tracks = json::array();
    if (state_.mix_encoder) tracks.push_back(0);
    for (int slot = 1; slot <= 4; ++slot) {
        if (state_.track_encoders[slot - 1]) tracks.push_back(slot);
    }
    out_.emit_json(json{{"type", "started"},
                        {"output_path", output_path},
                        {"start_ms", host_.now_ms()},
                        {"audio_tracks", std::move(tracks)}});
}

void RecorderEngine::on_output_stop(ObsRef output, std::int64_t code, bool stream) {
    if (code == 0) return;
    const std::string error = obs_.output_last_error(output);
    out_.emit_json(json{{"type", stream ? "stream_error" : "muxer_error"},
                        {"code", static_cast<std::int32_t>(code)},
                        {"message", error}});
    log_.log(stream ? "Stream stopped abnormally: code=%lld error=%s" : "Muxer stopped abnormally: code=%lld error=%s",
             static_cast<long long>(code), error.empty() ? "(none)" : error.c_str());
}

bool RecorderEngine::wait_until_inactive(ObsRef output, int seconds) {
    for (int i = 0; i < seconds * 10 && obs_.output_active(output); ++i) host_.sleep_ms(100);
    return !obs_.output_active(output);
}

// The muxer ends the file on the first packet stamped after the stop. Behind
// a video encoder that runs slower than the clock (a loaded machine) that
// packet may be a long time coming, and libobs' release of an output still
// active waits for it without bound: after 5 s the output is stopped for
// good, which ends it on its next packet whatever its time. On a loaded
// machine that packet too can take many seconds (seen after the game died
// mid-recording), so it gets 30 s more. An output that gets no packet at
// all is never released: it is held until the process ends (whose end
// closes the muxer's input, so the muxer still finishes the file).
//
// What reached the muxer by the forced stop and by the end of its wait is
// logged: nothing new means no packet came out of the encoders at all (the
// picture or the sound stopped coming), something new that the muxer took
// packets but did not end on them.
bool RecorderEngine::stop_output_and_wait(ObsRef output) {
    if (obs_.output_active(output)) {
        obs_.output_stop(output);
        if (!wait_until_inactive(output, 5)) {
            log_.log("Output still active 5 s after the stop; forcing it to stop");
            const OutputStats forced = obs_.output_stats(output);
            log_.log("Muxer so far: %llu bytes, %d frames; video: %u frames late, %u skipped",
                     static_cast<unsigned long long>(forced.bytes), forced.frames, obs_.video_lagged_frames(),
                     obs_.video_skipped_frames());
            obs_.output_force_stop(output);
            if (!wait_until_inactive(output, 30)) {
                log_.log("Output did not stop even when forced; it is left running until the engine exits");
                const OutputStats after = obs_.output_stats(output);
                log_.log("Muxer since the forced stop: %llu bytes, %d frames; video: %u frames late, %u skipped",
                         static_cast<unsigned long long>(after.bytes - forced.bytes), after.frames - forced.frames,
                         obs_.video_lagged_frames(), obs_.video_skipped_frames());
                outputs_left_running_.push_back(output);
                return false;
            }
            log_.log("Output stopped after being forced");
        }
    }
    obs_.release_output(output);
    return true;
}

bool RecorderEngine::cleanup_obs_recording() {
    state_.capture_item = nullptr;
    bool finished = true;
    if (state_.file_output) {
        finished = stop_output_and_wait(state_.file_output);
        state_.file_output = nullptr;
    }
    // What feeds an output that never stopped is left as it is: its threads
    // may be the ones stuck, and a release would wait for them.
    for (ObsRef* encoder : {&state_.video_encoder, &state_.mix_encoder, &state_.track_encoders[0],
                            &state_.track_encoders[1], &state_.track_encoders[2], &state_.track_encoders[3]}) {
        if (*encoder && finished) obs_.release_encoder(*encoder);
        *encoder = nullptr;
    }
    if (state_.game_video) {
        if (finished) {
            obs_.release_game_video();
        } else {
            obs_.leave_game_video_running();
        }
        state_.game_video = false;
    }
    const std::pair<int, ObsRef*> channels[] = {{1, &state_.game_audio}, {2, &state_.mic}, {3, &state_.chat_audio}};
    for (const auto& [channel, source] : channels) {
        if (!*source) continue;
        obs_.set_output_source(channel, nullptr);
        obs_.remove_source(*source);
        obs_.release_source(*source);
        *source = nullptr;
    }
    for (std::size_t i = 0; i < state_.voice_sources.size(); ++i) {
        obs_.set_output_source(5 + static_cast<int>(i), nullptr);
        obs_.remove_source(state_.voice_sources[i]);
        obs_.release_source(state_.voice_sources[i]);
    }
    state_.voice_sources.clear();
    state_.voice_targets.clear();
    if (state_.coach_audio) {
        obs_.set_output_source(4, nullptr);
        obs_.remove_source(state_.coach_audio);
        obs_.release_source(state_.coach_audio);
        state_.coach_audio = nullptr;
    }
    if (state_.scene) {
        obs_.set_output_source(0, nullptr);
        obs_.remove_source(obs_.scene_source(state_.scene));
        obs_.release_scene(state_.scene);
        state_.scene = nullptr;
    } else if (state_.capture) {
        obs_.set_output_source(0, nullptr);
    }
    if (state_.watermark) {
        obs_.remove_source(state_.watermark);
        obs_.release_source(state_.watermark);
        state_.watermark = nullptr;
    }
    if (state_.capture) {
        obs_.remove_source(state_.capture);
        obs_.release_source(state_.capture);
        state_.capture = nullptr;
    }
    return finished;
}

void RecorderEngine::handle_stop() {
    if (!state_.recording) return out_.emit_error("Not recording");
    log_.log("Stopping recording...");
    if (!medidores_.empty()) log_.log_text("Áudio capturado: " + meter_summary());
    soltar_medidores();
    const bool finished = cleanup_obs_recording();
    state_.recording = false;
    if (finished) {
        out_.emit_json(json{{"type", "stopped"}, {"output_path", state_.output_path}});
        log_.log("Recording stopped: %s", state_.output_path.c_str());
    } else {
        // The muxer finishes the file once its input closes, at the engine's
        // end: the client is told so, to end this engine before it uses the file.
        out_.emit_json(json{{"type", "error"},
                            {"message", "Recording output did not stop; its file is finished when the engine exits"},
                            {"output_left_running", true}});
        log_.log("Recording not finished: %s", state_.output_path.c_str());
    }
    state_.output_path.clear();
}

void RecorderEngine::handle_status() {
    json reply{{"type", "status"},
               {"initialized", state_.initialized},
               {"recording", state_.recording},
               {"streaming", state_.streaming}};
    if (state_.recording) reply["output_path"] = state_.output_path;
    out_.emit_json(reply);
}

void RecorderEngine::handle_stream_start(const json& command) {
    if (!state_.initialized) return out_.emit_error("OBS not initialized");
    if (state_.recording) return out_.emit_error("Gravando: a transmissão não roda junto com a gravação");
    const auto url_member = string_member(command, "whip_url");
    const auto bearer_member = string_member(command, "bearer");
    const std::string url = url_member ? *url_member : std::string();
    const std::string bearer = bearer_member ? *bearer_member : std::string();
    if (url.size() < 8 || url.rfind("https://", 0) != 0 || bearer.empty()) {
        return out_.emit_error("whip_url/bearer inválidos");
    }
    const int bitrate =
        clamp_stream_bitrate(command.contains("bitrate_kbps") ? read_int32(command["bitrate_kbps"]) : 4500);
    if (state_.streaming || state_.stream_output) cleanup_stream();

    const auto captura_member = string_member(command, "captura");
    std::string mode = captura_member ? *captura_member : "jogo";
    if (mode != "janela" && mode != "tela") mode = "jogo";
    const std::string suffix = "_s" + std::to_string(++state_.name_counter);

    if (mode == "tela") {
        state_.capture =
            obs_.create_source("monitor_capture", "yonu_tela" + suffix, json{{"method", 1}, {"capture_cursor", false}});
    } else {
        state_.capture = create_game_source(suffix);
        if (state_.capture) {
            json update{{"cursor", false}};
            if (mode == "janela") update["method"] = 1;
            obs_.update_source(state_.capture, update);
        }
    }
    if (!state_.capture) {
        log_.log("Stream: não deu pra criar a captura (%s)", mode.c_str());
        return out_.emit_error("Não deu pra iniciar a transmissão");
    }

    auto fail = [this] {
        cleanup_stream();
        out_.emit_error("Não deu pra iniciar a transmissão");
    };

    state_.scene = obs_.create_scene("yonu_stream_scene" + suffix);
    obs_.set_output_source(0, state_.scene ? obs_.scene_source(state_.scene) : state_.capture);
    state_.game_audio = create_audio_source(suffix);
    if (state_.game_audio) {
        obs_.set_output_source(1, state_.game_audio);
    } else {
        log_.log("WARNING: stream sem fonte de áudio");
    }

    const Size base = get_game_resolution();
    const Size output = target_resolution(base, "1080p");
    VideoSettings video;
    obs_.get_video_settings(video);
    video.base_width = static_cast<std::uint32_t>(base.w);
    video.base_height = static_cast<std::uint32_t>(base.h);
    video.output_width = static_cast<std::uint32_t>(output.w);
    video.output_height = static_cast<std::uint32_t>(output.h);
    video.fps_num = 30;
    video.fps_den = 1;
    log_.log("Stream video (%s, adaptador %d): base=%dx%d output=%dx%d 30fps", mode.c_str(), options_.adapter, base.w,
             base.h, output.w, output.h);
    obs_.reset_video(video);

    if (state_.scene) {
        state_.capture_item = obs_.scene_add(state_.scene, state_.capture);
        if (state_.capture_item) {
            place_item(state_.capture_item, base);
        } else {
            obs_.set_output_source(0, state_.capture);
        }
        if (mode == "tela" && state_.capture_item) {
            state_.screen_item = state_.capture_item;
            recortar_tela_no_jogo();
        }
        if (mode == "jogo") {
            state_.game_hook = obs_.create_source("game_capture", "yonu_game_hook" + suffix,
                                                  json{{"capture_mode", "window"},
                                                       {"window", kGameWindowSpec},
                                                       {"priority", 2},
                                                       {"capture_cursor", false},
                                                       {"allow_transparency", false},
                                                       {"anti_cheat_hook", true}});
            if (state_.game_hook) {
                ObsRef hook_item = obs_.scene_add(state_.scene, state_.game_hook);
                if (hook_item) place_item(hook_item, base);
            } else {
                log_.log("WARNING: game_capture indisponível, só a captura de janela");
            }
        }
    }

    const std::string encoder_id = select_video_encoder(state_.settings.encoder, state_.caps);
    log_.log("Stream video encoder: %s (%d kbps, sem B-frames, keyint 1 s)", encoder_id.c_str(), bitrate);
    const std::string encoder_name = "yonu_stream_video" + suffix;
    state_.stream_video_encoder =
        obs_.create_video_encoder(encoder_id, encoder_name, stream_encoder_settings(encoder_id, bitrate));
    if (!state_.stream_video_encoder && encoder_id != "obs_x264") {
        log_.log("Stream encoder '%s' failed, falling back to obs_x264", encoder_id.c_str());
        state_.stream_video_encoder =
            obs_.create_video_encoder("obs_x264", encoder_name, stream_x264_fallback_settings(bitrate));
    }
    if (!state_.stream_video_encoder) {
        log_.log("Stream: sem encoder de vídeo");
        return fail();
    }
    obs_.encoder_use_main_video(state_.stream_video_encoder);

    state_.stream_audio_encoder =
        obs_.create_audio_encoder("ffmpeg_opus", "yonu_stream_audio" + suffix, json{{"bitrate", 128}}, 0);
    if (state_.stream_audio_encoder) {
        obs_.encoder_use_main_audio(state_.stream_audio_encoder);
    } else {
        log_.log("WARNING: ffmpeg_opus indisponível, stream sem áudio");
    }

    state_.whip_service = obs_.create_service("whip_custom", "yonu_whip_service" + suffix,
                                              json{{"server", url}, {"bearer_token", bearer}});
    state_.stream_output = obs_.create_output("whip_output", "yonu_whip_output" + suffix, json::object());
    if (!state_.whip_service || !state_.stream_output) {
        log_.log("Stream: whip_custom/whip_output indisponível (obs-webrtc carregado?)");
        return fail();
    }
    obs_.output_set_service(state_.stream_output, state_.whip_service);
    obs_.output_set_video_encoder(state_.stream_output, state_.stream_video_encoder);
    if (state_.stream_audio_encoder)
        obs_.output_set_audio_encoder(state_.stream_output, state_.stream_audio_encoder, 0);
    ObsRef stream_output = state_.stream_output;
    obs_.output_connect_stop(stream_output,
                             [this, stream_output](std::int64_t code) { on_output_stop(stream_output, code, true); });
    if (!obs_.output_start(state_.stream_output)) {
        const std::string error = obs_.output_last_error(state_.stream_output);
        log_.log("Stream: obs_output_start falhou: %s", error.empty() ? "unknown" : error.c_str());
        return fail();
    }
    state_.streaming = true;
    log_.log("Stream started -> %s", redact_url(url).c_str());
    out_.emit_json(json{{"type", "stream_started"}, {"bitrate_kbps", bitrate}});
}

void RecorderEngine::cleanup_stream() {
    bool stopped = true;
    if (state_.stream_output) {
        stopped = stop_output_and_wait(state_.stream_output);
        state_.stream_output = nullptr;
    }
    if (state_.whip_service) {
        obs_.release_service(state_.whip_service);
        state_.whip_service = nullptr;
    }
    state_.screen_item = nullptr;
    if (state_.game_hook) {
        obs_.remove_source(state_.game_hook);
        obs_.release_source(state_.game_hook);
        state_.game_hook = nullptr;
    }
    // As for the file's output: what feeds a stream that never stopped is
    // left as it is.
    for (ObsRef* encoder : {&state_.stream_video_encoder, &state_.stream_audio_encoder}) {
        if (*encoder && stopped) obs_.release_encoder(*encoder);
        *encoder = nullptr;
    }
    cleanup_obs_recording();
    state_.streaming = false;
}

void RecorderEngine::handle_stream_stop() {
    if (state_.streaming || state_.stream_output) cleanup_stream();
    out_.emit_json(json{{"type", "stream_stopped"}});
}

void RecorderEngine::recortar_tela_no_jogo() {
    if (!state_.screen_item) return;
    auto window = host_.find_window(kGameWindowSpec);
    const bool usable = window && !window->minimized && window->left < window->right && window->top < window->bottom;
    if (!usable) {
        if (obs_.item_visible(state_.screen_item)) {
            obs_.item_set_visible(state_.screen_item, false);
            log_.log("Tela: %s", "sem janela do spec, imagem escondida");
        }
        return;
    }
    if (!obs_.item_visible(state_.screen_item)) {
        obs_.item_set_visible(state_.screen_item, true);
        log_.log("Tela: %s", "janela do spec achada");
    }
    const Size screen = host_.primary_screen_size();
    const Crop crop = crop_to_window(window->left, window->top, window->right, window->bottom, screen.w, screen.h);
    const ItemCrop current = obs_.item_crop(state_.screen_item);
    if (crop != Crop{current.left, current.top, current.right, current.bottom}) {
        obs_.item_set_crop(state_.screen_item, ItemCrop{crop.left, crop.top, crop.right, crop.bottom});
        log_.log("Tela recortada no jogo: esq=%d cima=%d dir=%d baixo=%d", crop.left, crop.top, crop.right,
                 crop.bottom);
    }
}

void RecorderEngine::handle_stream_status() {
    json reply{{"type", "stream_status"}};
    // A stream still making its connection counts as active, as libobs counts
    // one that is reconnecting: the client's checks judge it by the bytes
    // that follow, and a connection that fails ends the output anyway.
    reply["ativo"] = state_.stream_output && state_.streaming &&
                     (obs_.output_active(state_.stream_output) || obs_.output_connecting(state_.stream_output));
    const OutputStats stats = state_.stream_output ? obs_.output_stats(state_.stream_output) : OutputStats{};
    reply["bytes"] = stats.bytes;
    reply["quadros"] = stats.frames;
    reply["perdidos"] = stats.dropped;
    const int hook = state_.game_hook ? static_cast<int>(obs_.source_width(state_.game_hook)) : 0;
    const int window = state_.capture ? static_cast<int>(obs_.source_width(state_.capture)) : 0;
    reply["hook"] = hook;
    reply["janela"] = window;
    reply["adaptador"] = options_.adapter;
    recortar_tela_no_jogo();
    if (hook != remembered_hook_width_ || window != remembered_window_width_) {
        log_.log("Captura: jogo(hook)=%dpx tela/janela=%dpx de largura", hook, window);
        remembered_hook_width_ = hook;
        remembered_window_width_ = window;
    }
    reply["atrasados"] = state_.initialized ? obs_.video_skipped_frames() : 0u;
    out_.emit_json(reply);
}

void RecorderEngine::shutdown_obs() {
    if (state_.recording) {
        cleanup_obs_recording();
        state_.recording = false;
    }
    // The meters hold their sources' audio callbacks: they go before libobs does.
    soltar_medidores();
    state_.initialized = false;
    if (output_left_running()) {
        log_.log("OBS not shut down: an output never stopped");
        return;
    }
    obs_.shutdown();
    log_.log("OBS shut down");
}

void RecorderEngine::shut_down() {
    if (state_.streaming) cleanup_stream();
    if (state_.recording) {
        cleanup_obs_recording();
        state_.recording = false;
    }
    if (state_.initialized) {
        shutdown_obs();
    } else {
        soltar_medidores();
    }
}

}  // namespace yonu::rec
