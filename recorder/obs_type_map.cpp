#include "recorder/obs_type_map.h"

namespace yonu::rec {

namespace {

// The window capture, the per-program sound and the microphone are our own
// sources (game_window_source.cpp, process_audio_source.cpp): the
// microphone's follows a restart of the sound server, libobs' does not.
constexpr ObsTypeMapping kTypeMap[] = {
    {"window_capture", "yonu_game_window_capture"},
    {"monitor_capture", "xshm_input"},
    {"wasapi_output_capture", "pulse_output_capture"},
    {"wasapi_input_capture", "yonu_process_audio_capture"},
    {"wasapi_process_output_capture", "yonu_process_audio_capture"},
    {"game_capture", nullptr},
};

}  // namespace

std::string platform_type_id(const std::string& engine_id) {
    for (const auto& m : kTypeMap) {
        if (engine_id == m.engine_id) return m.platform_id ? m.platform_id : "";
    }
    return engine_id;
}

}  // namespace yonu::rec
