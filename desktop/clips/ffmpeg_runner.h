#pragma once
// The FFmpeg runner with its clock made explicit, so tests can run the time
// limit on a fake clock. ClipGenerator::run_ffmpeg is this on the real clock.
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/clips/clip_generator.h"
#include "platform/clock.h"

namespace yonu {

bool run_ffmpeg_on_clock(const std::string& ffmpeg_path, const std::vector<std::string>& args,
                         const std::string& log_path, uint32_t timeout_ms, const ClipGenerator::ProgressFn& on_progress,
                         platform::Clock& clock);

}  // namespace yonu
