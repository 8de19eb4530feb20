#include "recorder/obs_type_map.h"

namespace yonu::rec {

namespace {

// The window capture is our own source (game_window_source.cpp): only the
// game's window, black without it.
constexpr ObsTypeMapping kTypeMap[] = {
    {"window_capture", "yonu_game_window_capture"},    {"monitor_capture", "xshm_input"},
    {"wasapi_output_capture", "pulse_output_capture"}, {"wasapi_input_capture", "pulse_input_capture"},
    {"wasapi_process_output_capture", nullptr},        {"game_capture", nullptr},
};

}  // namespace

std::string platform_type_id(const std::string& engine_id) {
    for (const auto& m : kTypeMap) {
        if (engine_id == m.engine_id) return m.platform_id ? m.platform_id : "";
    }
    return engine_id;
}

}  // namespace yonu::rec
