#pragma once
// ObsApi over the real libobs, headless on X11 through EGL.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recorder/game_window_source.h"
#include "recorder/muxer_path.h"
#include "recorder/obs_api.h"

typedef struct _XDisplay Display;

namespace yonu::rec {

// Where libobs' data and plug-ins are for a data path: below it when it holds
// them, else the system's installation.
ModulePaths obs_layout_for(const std::string& data_path);
inline constexpr const char* kGraphicsModule = "libobs-opengl";

class LibobsApi : public ObsApi {
public:
    // `module_config_path`: where plug-ins keep their configuration.
    explicit LibobsApi(std::string module_config_path);
    ~LibobsApi() override;

    // libobs' log hook; level as libobs gives it (LOG_ERROR 100 .. LOG_DEBUG 400).
    static void set_log_handler(std::function<void(int level, const std::string& message)> handler);

    bool startup(const std::string& locale) override;
    void shutdown() override;
    void add_data_path(const std::string& path) override;
    std::string find_data_file(const std::string& name) override;
    int reset_video(const VideoSettings& settings) override;
    bool get_video_settings(VideoSettings& settings) override;
    bool reset_audio(std::uint32_t samples_per_sec) override;
    void load_modules(const ModulePaths& paths) override;
    bool video_encoder_registered(const std::string& id) override;

    ObsRef create_source(const std::string& id, const std::string& name, const nlohmann::json& settings) override;
    void update_source(ObsRef source, const nlohmann::json& settings) override;
    std::uint32_t source_width(ObsRef source) override;
    void remove_source(ObsRef source) override;
    void release_source(ObsRef source) override;
    void set_audio_mixers(ObsRef source, std::uint32_t mixers) override;
    void filter_add(ObsRef source, ObsRef filter) override;
    void set_output_source(int channel, ObsRef source) override;

    ObsRef create_scene(const std::string& name) override;
    ObsRef scene_source(ObsRef scene) override;
    void release_scene(ObsRef scene) override;
    ObsRef scene_add(ObsRef scene, ObsRef source) override;
    void item_set_pos(ObsRef item, float x, float y) override;
    void item_set_scale(ObsRef item, float x, float y) override;
    void item_set_bounds_type(ObsRef item, int type) override;
    void item_set_alignment(ObsRef item, std::uint32_t alignment) override;
    void item_set_bounds(ObsRef item, float w, float h) override;
    void item_set_visible(ObsRef item, bool visible) override;
    bool item_visible(ObsRef item) override;
    ItemCrop item_crop(ObsRef item) override;
    void item_set_crop(ObsRef item, const ItemCrop& crop) override;

    ObsRef volmeter_create(int type) override;
    bool volmeter_attach(ObsRef meter, ObsRef source) override;
    void volmeter_add_callback(ObsRef meter, VolmeterCallback cb, void* param) override;
    void volmeter_remove_callback(ObsRef meter, VolmeterCallback cb, void* param) override;
    void volmeter_detach(ObsRef meter) override;
    void volmeter_destroy(ObsRef meter) override;

    ObsRef create_video_encoder(const std::string& id, const std::string& name,
                                const nlohmann::json& settings) override;
    ObsRef create_audio_encoder(const std::string& id, const std::string& name, const nlohmann::json& settings,
                                int mixer) override;
    void encoder_use_main_video(ObsRef encoder) override;
    bool encoder_use_game_video(ObsRef encoder, ObsRef capture, std::uint32_t width, std::uint32_t height,
                                std::uint32_t fps) override;
    void release_game_video() override;
    void leave_game_video_running() override;
    void encoder_use_main_audio(ObsRef encoder) override;
    void release_encoder(ObsRef encoder) override;

    ObsRef create_output(const std::string& id, const std::string& name, const nlohmann::json& settings) override;
    void output_set_video_encoder(ObsRef output, ObsRef encoder) override;
    void output_set_audio_encoder(ObsRef output, ObsRef encoder, int track) override;
    void output_set_service(ObsRef output, ObsRef service) override;
    void output_connect_stop(ObsRef output, StopHandler handler) override;
    bool output_start(ObsRef output) override;
    void output_stop(ObsRef output) override;
    void output_force_stop(ObsRef output) override;
    bool output_active(ObsRef output) override;
    bool output_connecting(ObsRef output) override;
    std::string output_last_error(ObsRef output) override;
    OutputStats output_stats(ObsRef output) override;
    void release_output(ObsRef output) override;
    ObsRef create_service(const std::string& id, const std::string& name, const nlohmann::json& settings) override;
    void release_service(ObsRef service) override;

    bool first_sound_pending(ObsRef source) override;
    std::uint32_t video_skipped_frames() override;
    std::uint32_t video_lagged_frames() override;
    std::uint32_t video_total_frames() override;

private:
    nlohmann::json translate_settings(const std::string& engine_id, const nlohmann::json& settings);

    std::string module_config_path_;
    std::string graphics_module_;
    Display* display_ = nullptr;
    bool started_ = false;
    std::map<ObsRef, std::string> source_types_;  // engine id of each source we created
    std::map<ObsRef, std::unique_ptr<StopHandler>> stop_handlers_;
    std::map<ObsRef, MuxerPath> muxer_paths_;      // stand-ins of file outputs' paths
    std::map<ObsRef, std::size_t> audio_tracks_;   // audio encoders given to each output
    std::unique_ptr<GameWindowVideo> game_video_;  // the running recording's picture, when taken straight
    std::vector<std::unique_ptr<GameWindowVideo>> videos_left_running_;  // never stopped: the process ends with them
};

}  // namespace yonu::rec
