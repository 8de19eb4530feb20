#pragma once
// Every libobs call of the engine goes through ObsApi, so that the engine's
// logic runs against a recording fake in tests and against libobs in the
// program. Object ids are the Windows plug-in ids; the libobs implementation
// maps them to what this platform offers (obs_type_map.h).

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace yonu::rec {

using ObsRef = void*;  // an opaque libobs object (source, scene, item, encoder, output, service, meter)

struct VideoSettings {
    std::string graphics_module;
    std::uint32_t fps_num = 30;
    std::uint32_t fps_den = 1;
    std::uint32_t base_width = 1920;
    std::uint32_t base_height = 1080;
    std::uint32_t output_width = 1920;
    std::uint32_t output_height = 1080;
    std::uint32_t adapter = 0;
    // NV12, GPU conversion, BT.709 partial range, bicubic scaling: fixed.
};

struct ModulePaths {
    std::string libobs_data;  // folder of libobs' own data (effects)
    std::string plugin_bin;   // folder of the plug-in libraries
    std::string plugin_data;  // plug-in data folder pattern with "%module%"
};

struct OutputStats {
    std::uint64_t bytes = 0;
    int frames = 0;
    int dropped = 0;
};

struct ItemCrop {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// libobs' volume meter callback: magnitude, peak and input peak of 8 channels.
using VolmeterCallback = void (*)(void* param, const float* magnitude, const float* peak, const float* input_peak);
// Called on a libobs thread with the output's stop code.
using StopHandler = std::function<void(std::int64_t code)>;

class ObsApi {
public:
    virtual ~ObsApi() = default;

    // Start-up and shutdown.
    virtual bool startup(const std::string& locale) = 0;
    virtual void shutdown() = 0;
    virtual void add_data_path(const std::string& path) = 0;
    virtual std::string find_data_file(const std::string& name) = 0;  // empty: not found
    virtual int reset_video(const VideoSettings& settings) = 0;       // 0: success
    virtual bool get_video_settings(VideoSettings& settings) = 0;
    virtual bool reset_audio(std::uint32_t samples_per_sec) = 0;  // stereo
    virtual void load_modules(const ModulePaths& paths) = 0;
    virtual bool video_encoder_registered(const std::string& id) = 0;

    // Sources, filters and output channels.
    virtual ObsRef create_source(const std::string& id, const std::string& name, const nlohmann::json& settings) = 0;
    virtual void update_source(ObsRef source, const nlohmann::json& settings) = 0;
    virtual std::uint32_t source_width(ObsRef source) = 0;
    virtual void remove_source(ObsRef source) = 0;
    virtual void release_source(ObsRef source) = 0;
    virtual void set_audio_mixers(ObsRef source, std::uint32_t mixers) = 0;
    virtual void filter_add(ObsRef source, ObsRef filter) = 0;
    virtual void set_output_source(int channel, ObsRef source) = 0;  // nullptr empties the channel

    // Scenes and items.
    virtual ObsRef create_scene(const std::string& name) = 0;
    virtual ObsRef scene_source(ObsRef scene) = 0;
    virtual void release_scene(ObsRef scene) = 0;
    virtual ObsRef scene_add(ObsRef scene, ObsRef source) = 0;  // the item, or nullptr
    virtual void item_set_pos(ObsRef item, float x, float y) = 0;
    virtual void item_set_scale(ObsRef item, float x, float y) = 0;
    virtual void item_set_bounds_type(ObsRef item, int type) = 0;
    virtual void item_set_alignment(ObsRef item, std::uint32_t alignment) = 0;
    virtual void item_set_bounds(ObsRef item, float w, float h) = 0;
    virtual void item_set_visible(ObsRef item, bool visible) = 0;
    virtual bool item_visible(ObsRef item) = 0;
    virtual ItemCrop item_crop(ObsRef item) = 0;
    virtual void item_set_crop(ObsRef item, const ItemCrop& crop) = 0;

    // Volume meters (type 2: logarithmic).
    virtual ObsRef volmeter_create(int type) = 0;
    virtual bool volmeter_attach(ObsRef meter, ObsRef source) = 0;
    virtual void volmeter_add_callback(ObsRef meter, VolmeterCallback cb, void* param) = 0;
    virtual void volmeter_remove_callback(ObsRef meter, VolmeterCallback cb, void* param) = 0;
    virtual void volmeter_detach(ObsRef meter) = 0;
    virtual void volmeter_destroy(ObsRef meter) = 0;
    // True while an audio source may still deliver its first samples soon;
    // false once it has, or when it knows nothing is playing.
    virtual bool first_sound_pending(ObsRef source) = 0;

    // Encoders.
    virtual ObsRef create_video_encoder(const std::string& id, const std::string& name,
                                        const nlohmann::json& settings) = 0;
    virtual ObsRef create_audio_encoder(const std::string& id, const std::string& name, const nlohmann::json& settings,
                                        int mixer) = 0;
    virtual void encoder_use_main_video(ObsRef encoder) = 0;
    // The game capture's picture straight to the encoder at width x height
    // and fps frames per second, without drawing it on libobs' canvas; for a
    // picture that is neither scaled nor laid over. False (and nothing
    // changed) when the capture cannot be taken that way.
    virtual bool encoder_use_game_video(ObsRef encoder, ObsRef capture, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t fps) = 0;
    // Ends that capture; after the encoder has stopped.
    virtual void release_game_video() = 0;
    // Sets the running game picture aside without stopping it: an output
    // that never stopped may still be fed by its thread.
    virtual void leave_game_video_running() = 0;
    virtual void encoder_use_main_audio(ObsRef encoder) = 0;
    virtual void release_encoder(ObsRef encoder) = 0;

    // Outputs and services.
    virtual ObsRef create_output(const std::string& id, const std::string& name, const nlohmann::json& settings) = 0;
    virtual void output_set_video_encoder(ObsRef output, ObsRef encoder) = 0;
    virtual void output_set_audio_encoder(ObsRef output, ObsRef encoder, int track) = 0;
    virtual void output_set_service(ObsRef output, ObsRef service) = 0;
    virtual void output_connect_stop(ObsRef output, StopHandler handler) = 0;
    virtual bool output_start(ObsRef output) = 0;
    virtual void output_stop(ObsRef output) = 0;
    // Ends the output on its next packet, whatever that packet's time.
    virtual void output_force_stop(ObsRef output) = 0;
    virtual bool output_active(ObsRef output) = 0;
    // Started and still making its connection: libobs counts an output
    // active only once data flows to it, which a WebRTC exchange can put
    // several seconds after the start.
    virtual bool output_connecting(ObsRef output) = 0;
    virtual std::string output_last_error(ObsRef output) = 0;
    virtual OutputStats output_stats(ObsRef output) = 0;
    virtual void release_output(ObsRef output) = 0;
    virtual ObsRef create_service(const std::string& id, const std::string& name, const nlohmann::json& settings) = 0;
    virtual void release_service(ObsRef service) = 0;

    // Frames the video pipeline skipped; 0 without video.
    virtual std::uint32_t video_skipped_frames() = 0;
    virtual std::uint32_t video_lagged_frames() = 0;
    virtual std::uint32_t video_total_frames() = 0;
};

}  // namespace yonu::rec
