#include "recorder/obs_api_libobs.h"

#include <media-io/video-io.h>
#include <obs-nix-platform.h>
#include <obs.h>
#include <util/base.h>
#include <util/platform.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdarg>
#include <filesystem>

#include "recorder/game_window_source.h"
#include "recorder/obs_type_map.h"
#include "recorder/process_audio_source.h"
#include "recorder/whip_output.h"

namespace yonu::rec {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::function<void(int, const std::string&)>& log_handler() {
    static std::function<void(int, const std::string&)> handler;
    return handler;
}

void obs_log_hook(int level, const char* format, va_list args, void*) {
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, format, args);
    if (log_handler()) log_handler()(level, buf);
}

obs_data_t* to_obs_data(const json& settings) { return obs_data_create_from_json(settings.dump().c_str()); }

// Front-end modules need the Qt front-end and abort a console process; the
// others here drive hardware this engine never uses, or (pipewire) need a
// desktop portal and a session bus that a child process cannot count on, or
// (rtmp-services) fetch a provider list from the network at start-up.
bool skipped_module(const std::string& name) {
    return name == "frontend-tools" || name == "obs-websocket" || name.rfind("decklink", 0) == 0 ||
           name == "linux-pipewire" || name == "rtmp-services";
}

}  // namespace

ModulePaths obs_layout_for(const std::string& data_path) {
    ModulePaths paths;
    std::error_code ec;
    const bool local_data = fs::is_directory(data_path + "/data/libobs", ec);
    paths.libobs_data = local_data ? data_path + "/data/libobs/" : std::string(YONU_OBS_DATA_DIR) + "/libobs/";
    const bool local_plugins = fs::is_directory(data_path + "/obs-plugins/64bit", ec);
    paths.plugin_bin = local_plugins ? data_path + "/obs-plugins/64bit" : std::string(YONU_OBS_PLUGIN_DIR);
    paths.plugin_data = local_plugins ? data_path + "/data/obs-plugins/%module%"
                                      : std::string(YONU_OBS_DATA_DIR) + "/obs-plugins/%module%";
    return paths;
}

LibobsApi::LibobsApi(std::string module_config_path) : module_config_path_(std::move(module_config_path)) {}

LibobsApi::~LibobsApi() {
    // Named, not dispatched: a destructor only reaches its own class.
    if (started_) LibobsApi::shutdown();
}

void LibobsApi::set_log_handler(std::function<void(int, const std::string&)> handler) {
    log_handler() = std::move(handler);
    base_set_log_handler(obs_log_hook, nullptr);
}

bool LibobsApi::startup(const std::string& locale) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
    obs_set_nix_platform_display(display_);
    std::error_code ec;
    fs::create_directories(module_config_path_, ec);
    started_ = obs_startup(locale.c_str(), module_config_path_.c_str(), nullptr);
    if (!started_) {
        XCloseDisplay(display_);
        display_ = nullptr;
    }
    return started_;
}

void LibobsApi::shutdown() {
    if (!started_) return;
    game_video_.reset();
    obs_shutdown();
    started_ = false;
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
}

void LibobsApi::add_data_path(const std::string& path) { obs_add_data_path(path.c_str()); }

std::string LibobsApi::find_data_file(const std::string& name) {
    char* found = obs_find_data_file(name.c_str());
    std::string result = found ? found : "";
    bfree(found);
    return result;
}

int LibobsApi::reset_video(const VideoSettings& s) {
    graphics_module_ = s.graphics_module.empty() ? graphics_module_ : s.graphics_module;
    obs_video_info ovi{};
    ovi.graphics_module = graphics_module_.c_str();
    ovi.fps_num = s.fps_num;
    ovi.fps_den = s.fps_den;
    ovi.base_width = s.base_width;
    ovi.base_height = s.base_height;
    ovi.output_width = s.output_width;
    ovi.output_height = s.output_height;
    ovi.output_format = VIDEO_FORMAT_NV12;
    ovi.adapter = s.adapter;
    ovi.gpu_conversion = true;
    ovi.colorspace = VIDEO_CS_709;
    ovi.range = VIDEO_RANGE_PARTIAL;
    ovi.scale_type = OBS_SCALE_BICUBIC;
    return obs_reset_video(&ovi);
}

bool LibobsApi::get_video_settings(VideoSettings& s) {
    obs_video_info ovi{};
    if (!obs_get_video_info(&ovi)) return false;
    s.graphics_module = graphics_module_;
    s.fps_num = ovi.fps_num;
    s.fps_den = ovi.fps_den;
    s.base_width = ovi.base_width;
    s.base_height = ovi.base_height;
    s.output_width = ovi.output_width;
    s.output_height = ovi.output_height;
    s.adapter = ovi.adapter;
    return true;
}

bool LibobsApi::reset_audio(std::uint32_t samples_per_sec) {
    obs_audio_info ai{};
    ai.samples_per_sec = samples_per_sec;
    ai.speakers = SPEAKERS_STEREO;
    return obs_reset_audio(&ai);
}

void LibobsApi::load_modules(const ModulePaths& paths) {
    std::vector<fs::path> libraries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(paths.plugin_bin, ec)) {
        if (entry.path().extension() == ".so") libraries.push_back(entry.path());
    }
    std::sort(libraries.begin(), libraries.end());
    for (const auto& library : libraries) {
        const std::string name = library.stem().string();
        if (skipped_module(name)) continue;
        std::string data = paths.plugin_data;
        const std::size_t at = data.find("%module%");
        if (at != std::string::npos) data.replace(at, 8, name);
        obs_module_t* module = nullptr;
        if (obs_open_module(&module, library.c_str(), data.c_str()) != MODULE_SUCCESS) {
            blog(LOG_WARNING, "Module '%s' could not be opened", name.c_str());
            continue;
        }
        if (!obs_init_module(module)) blog(LOG_WARNING, "Module '%s' failed to initialise", name.c_str());
    }
    register_whip_types();
    register_game_window_source();
    register_process_audio_source();
    obs_log_loaded_modules();
    obs_post_load_modules();
}

bool LibobsApi::video_encoder_registered(const std::string& id) {
    const char* type = nullptr;
    for (std::size_t i = 0; obs_enum_encoder_types(i, &type); ++i) {
        if (id == type && obs_get_encoder_type(type) == OBS_ENCODER_VIDEO) return true;
    }
    return false;
}

json LibobsApi::translate_settings(const std::string& engine_id, const json& settings) {
    if (engine_id != "window_capture" && engine_id != "monitor_capture") return settings;
    json out = json::object();
    out["screen"] = 0;
    for (const char* key : {"cursor", "capture_cursor"}) {
        if (settings.contains(key)) out["show_cursor"] = settings[key];
    }
    if (engine_id == "window_capture" && settings.contains("window")) out["window"] = settings["window"];
    return out;
}

ObsRef LibobsApi::create_source(const std::string& id, const std::string& name, const json& settings) {
    const std::string platform_id = platform_type_id(id);
    if (platform_id.empty()) return nullptr;
    obs_data_t* data = to_obs_data(translate_settings(id, settings));
    obs_source_t* source = obs_source_create(platform_id.c_str(), name.c_str(), data, nullptr);
    obs_data_release(data);
    // libobs creates a placeholder for ids no plug-in registered; treat those as missing.
    if (source && !obs_source_get_display_name(platform_id.c_str())) {
        obs_source_release(source);
        return nullptr;
    }
    if (source) source_types_[source] = id;
    return source;
}

void LibobsApi::update_source(ObsRef source, const json& settings) {
    auto type = source_types_.find(source);
    const std::string id = type == source_types_.end() ? "" : type->second;
    json translated = translate_settings(id, settings);
    if (id == "window_capture" && !settings.contains("window")) translated.erase("screen");
    obs_data_t* data = to_obs_data(translated);
    obs_source_update(static_cast<obs_source_t*>(source), data);
    obs_data_release(data);
}

std::uint32_t LibobsApi::source_width(ObsRef source) {
    return obs_source_get_width(static_cast<obs_source_t*>(source));
}

void LibobsApi::remove_source(ObsRef source) { obs_source_remove(static_cast<obs_source_t*>(source)); }

void LibobsApi::release_source(ObsRef source) {
    source_types_.erase(source);
    obs_source_release(static_cast<obs_source_t*>(source));
}

void LibobsApi::set_audio_mixers(ObsRef source, std::uint32_t mixers) {
    obs_source_set_audio_mixers(static_cast<obs_source_t*>(source), mixers);
}

void LibobsApi::filter_add(ObsRef source, ObsRef filter) {
    obs_source_filter_add(static_cast<obs_source_t*>(source), static_cast<obs_source_t*>(filter));
}

void LibobsApi::set_output_source(int channel, ObsRef source) {
    obs_set_output_source(static_cast<std::uint32_t>(channel), static_cast<obs_source_t*>(source));
}

ObsRef LibobsApi::create_scene(const std::string& name) { return obs_scene_create(name.c_str()); }

ObsRef LibobsApi::scene_source(ObsRef scene) { return obs_scene_get_source(static_cast<obs_scene_t*>(scene)); }

void LibobsApi::release_scene(ObsRef scene) { obs_scene_release(static_cast<obs_scene_t*>(scene)); }

ObsRef LibobsApi::scene_add(ObsRef scene, ObsRef source) {
    return obs_scene_add(static_cast<obs_scene_t*>(scene), static_cast<obs_source_t*>(source));
}

void LibobsApi::item_set_pos(ObsRef item, float x, float y) {
    vec2 v{};
    v.x = x;
    v.y = y;
    obs_sceneitem_set_pos(static_cast<obs_sceneitem_t*>(item), &v);
}

void LibobsApi::item_set_scale(ObsRef item, float x, float y) {
    vec2 v{};
    v.x = x;
    v.y = y;
    obs_sceneitem_set_scale(static_cast<obs_sceneitem_t*>(item), &v);
}

void LibobsApi::item_set_bounds_type(ObsRef item, int type) {
    obs_sceneitem_set_bounds_type(static_cast<obs_sceneitem_t*>(item), static_cast<obs_bounds_type>(type));
}

void LibobsApi::item_set_alignment(ObsRef item, std::uint32_t alignment) {
    obs_sceneitem_set_alignment(static_cast<obs_sceneitem_t*>(item), alignment);
}

void LibobsApi::item_set_bounds(ObsRef item, float w, float h) {
    vec2 v{};
    v.x = w;
    v.y = h;
    obs_sceneitem_set_bounds(static_cast<obs_sceneitem_t*>(item), &v);
}

void LibobsApi::item_set_visible(ObsRef item, bool visible) {
    obs_sceneitem_set_visible(static_cast<obs_sceneitem_t*>(item), visible);
}

bool LibobsApi::item_visible(ObsRef item) { return obs_sceneitem_visible(static_cast<obs_sceneitem_t*>(item)); }

ItemCrop LibobsApi::item_crop(ObsRef item) {
    obs_sceneitem_crop crop{};
    obs_sceneitem_get_crop(static_cast<obs_sceneitem_t*>(item), &crop);
    return ItemCrop{crop.left, crop.top, crop.right, crop.bottom};
}

void LibobsApi::item_set_crop(ObsRef item, const ItemCrop& c) {
    obs_sceneitem_crop crop{};
    crop.left = c.left;
    crop.top = c.top;
    crop.right = c.right;
    crop.bottom = c.bottom;
    obs_sceneitem_set_crop(static_cast<obs_sceneitem_t*>(item), &crop);
}

ObsRef LibobsApi::volmeter_create(int type) { return obs_volmeter_create(static_cast<obs_fader_type>(type)); }

bool LibobsApi::volmeter_attach(ObsRef meter, ObsRef source) {
    return obs_volmeter_attach_source(static_cast<obs_volmeter_t*>(meter), static_cast<obs_source_t*>(source));
}

void LibobsApi::volmeter_add_callback(ObsRef meter, VolmeterCallback cb, void* param) {
    obs_volmeter_add_callback(static_cast<obs_volmeter_t*>(meter), cb, param);
}

void LibobsApi::volmeter_remove_callback(ObsRef meter, VolmeterCallback cb, void* param) {
    obs_volmeter_remove_callback(static_cast<obs_volmeter_t*>(meter), cb, param);
}

void LibobsApi::volmeter_detach(ObsRef meter) { obs_volmeter_detach_source(static_cast<obs_volmeter_t*>(meter)); }

void LibobsApi::volmeter_destroy(ObsRef meter) { obs_volmeter_destroy(static_cast<obs_volmeter_t*>(meter)); }

ObsRef LibobsApi::create_video_encoder(const std::string& id, const std::string& name, const json& settings) {
    obs_data_t* data = to_obs_data(settings);
    obs_encoder_t* encoder = obs_video_encoder_create(id.c_str(), name.c_str(), data, nullptr);
    obs_data_release(data);
    return encoder;
}

ObsRef LibobsApi::create_audio_encoder(const std::string& id, const std::string& name, const json& settings,
                                       int mixer) {
    obs_data_t* data = to_obs_data(settings);
    obs_encoder_t* encoder =
        obs_audio_encoder_create(id.c_str(), name.c_str(), data, static_cast<std::size_t>(mixer), nullptr);
    obs_data_release(data);
    return encoder;
}

void LibobsApi::encoder_use_main_video(ObsRef encoder) {
    obs_encoder_set_video(static_cast<obs_encoder_t*>(encoder), obs_get_video());
}

bool LibobsApi::encoder_use_game_video(ObsRef encoder, ObsRef capture, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t fps) {
    game_video_.reset();
    game_video_ = GameWindowVideo::start(static_cast<obs_source_t*>(capture), width, height, fps, 1);
    if (!game_video_) return false;
    obs_encoder_set_video(static_cast<obs_encoder_t*>(encoder), game_video_->video());
    return true;
}

void LibobsApi::release_game_video() {
    if (!game_video_) return;
    blog(LOG_INFO, "Game video: %u frames repeated after a late capture, %u skipped by the encoder",
         game_video_->lagged_frames(), game_video_->skipped_frames());
    game_video_.reset();
}

void LibobsApi::leave_game_video_running() {
    if (game_video_) videos_left_running_.push_back(std::move(game_video_));
}

void LibobsApi::encoder_use_main_audio(ObsRef encoder) {
    obs_encoder_set_audio(static_cast<obs_encoder_t*>(encoder), obs_get_audio());
}

void LibobsApi::release_encoder(ObsRef encoder) { obs_encoder_release(static_cast<obs_encoder_t*>(encoder)); }

ObsRef LibobsApi::create_output(const std::string& id, const std::string& name, const json& settings) {
    json translated = settings;
    std::optional<MuxerPath> muxer_path;
    if (id == "ffmpeg_muxer" && settings.contains("path") && settings["path"].is_string()) {
        std::string error;
        muxer_path = MuxerPath::prepare(settings["path"].get<std::string>(), error);
        if (!muxer_path) {
            blog(LOG_WARNING, "Output path unusable by the muxer: %s", error.c_str());
            return nullptr;
        }
        translated["path"] = muxer_path->muxer_path();
    }
    obs_data_t* data = to_obs_data(translated);
    obs_output_t* output = obs_output_create(id.c_str(), name.c_str(), data, nullptr);
    obs_data_release(data);
    if (output && muxer_path) muxer_paths_.emplace(output, std::move(*muxer_path));
    return output;
}

void LibobsApi::output_set_video_encoder(ObsRef output, ObsRef encoder) {
    obs_output_set_video_encoder(static_cast<obs_output_t*>(output), static_cast<obs_encoder_t*>(encoder));
}

void LibobsApi::output_set_audio_encoder(ObsRef output, ObsRef encoder, int track) {
    // The engine numbers tracks by slot and leaves an unused slot out; this
    // libobs' muxer stops at the first empty index, so the tracks are given
    // in the same order without gaps.
    (void)track;
    const std::size_t index = audio_tracks_[output]++;
    obs_output_set_audio_encoder(static_cast<obs_output_t*>(output), static_cast<obs_encoder_t*>(encoder), index);
}

void LibobsApi::output_set_service(ObsRef output, ObsRef service) {
    obs_output_set_service(static_cast<obs_output_t*>(output), static_cast<obs_service_t*>(service));
}

namespace {

void stop_signal(void* data, calldata_t* cd) { (*static_cast<StopHandler*>(data))(calldata_int(cd, "code")); }

}  // namespace

void LibobsApi::output_connect_stop(ObsRef output, StopHandler handler) {
    auto& slot = stop_handlers_[output];
    slot = std::make_unique<StopHandler>(std::move(handler));
    signal_handler_connect(obs_output_get_signal_handler(static_cast<obs_output_t*>(output)), "stop", stop_signal,
                           slot.get());
}

bool LibobsApi::output_start(ObsRef output) { return obs_output_start(static_cast<obs_output_t*>(output)); }

void LibobsApi::output_stop(ObsRef output) { obs_output_stop(static_cast<obs_output_t*>(output)); }

void LibobsApi::output_force_stop(ObsRef output) { obs_output_force_stop(static_cast<obs_output_t*>(output)); }

bool LibobsApi::output_active(ObsRef output) { return obs_output_active(static_cast<obs_output_t*>(output)); }

bool LibobsApi::output_connecting(ObsRef output) {
    // Outputs that connect in the background answer through their "connecting"
    // procedure; the others are never connecting.
    calldata_t data{};
    bool connecting = false;
    if (proc_handler_call(obs_output_get_proc_handler(static_cast<obs_output_t*>(output)), "connecting", &data))
        connecting = calldata_bool(&data, "connecting");
    calldata_free(&data);
    return connecting;
}

std::string LibobsApi::output_last_error(ObsRef output) {
    const char* error = obs_output_get_last_error(static_cast<obs_output_t*>(output));
    return error ? error : "";
}

OutputStats LibobsApi::output_stats(ObsRef output) {
    auto* o = static_cast<obs_output_t*>(output);
    return OutputStats{obs_output_get_total_bytes(o), obs_output_get_total_frames(o), obs_output_get_frames_dropped(o)};
}

void LibobsApi::release_output(ObsRef output) {
    auto slot = stop_handlers_.find(output);
    if (slot != stop_handlers_.end()) {
        signal_handler_disconnect(obs_output_get_signal_handler(static_cast<obs_output_t*>(output)), "stop",
                                  stop_signal, slot->second.get());
        stop_handlers_.erase(slot);
    }
    obs_output_release(static_cast<obs_output_t*>(output));
    // The muxer has closed the file by now: it goes to its real name.
    muxer_paths_.erase(output);
    audio_tracks_.erase(output);
}

ObsRef LibobsApi::create_service(const std::string& id, const std::string& name, const json& settings) {
    obs_data_t* data = to_obs_data(settings);
    obs_service_t* service = obs_service_create(id.c_str(), name.c_str(), data, nullptr);
    obs_data_release(data);
    return service;
}

void LibobsApi::release_service(ObsRef service) { obs_service_release(static_cast<obs_service_t*>(service)); }

bool LibobsApi::first_sound_pending(ObsRef source) {
    calldata_t data;
    calldata_init(&data);
    // Sources that cannot tell are waited for until they speak.
    bool pending = true;
    if (proc_handler_call(obs_source_get_proc_handler(static_cast<obs_source_t*>(source)), "first_sound_pending",
                          &data)) {
        pending = calldata_bool(&data, "pending");
    }
    calldata_free(&data);
    return pending;
}

std::uint32_t LibobsApi::video_skipped_frames() {
    video_t* video = obs_get_video();
    const std::uint32_t own = game_video_ ? game_video_->skipped_frames() : 0;
    return (video ? video_output_get_skipped_frames(video) : 0) + own;
}

std::uint32_t LibobsApi::video_lagged_frames() {
    return obs_get_lagged_frames() + (game_video_ ? game_video_->lagged_frames() : 0);
}

std::uint32_t LibobsApi::video_total_frames() {
    video_t* video = obs_get_video();
    return video ? video_output_get_total_frames(video) : 0;
}

}  // namespace yonu::rec
