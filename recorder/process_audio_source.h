#pragma once
// Our libobs audio source for one program's sound (see process_audio_source.cpp).

namespace yonu::rec {

inline constexpr const char* kProcessAudioSourceId = "yonu_process_audio_capture";

// Registers the source type; once libobs is up.
void register_process_audio_source();

}  // namespace yonu::rec
