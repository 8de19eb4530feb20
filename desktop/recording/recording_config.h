#pragma once
// The recording settings: the "recording" block of config.json. The
// configuration store owns one instance (and fills outputDir with its default
// recordings folder); the recorder control works on copies.
#include <cstdint>
#include <string>

namespace yonu {

struct RecordingConfig {
    bool enabled = true;
    std::string outputDir;  // the store sets its default recordings folder
    std::string encoder = "auto";
    std::string qualityPreset = "normal";
    std::string resolution = "1080p";
    std::int32_t bitrateKbps = 2000;
    std::int32_t fps = 30;
    std::int64_t maxStorageBytes = 21474836480LL;  // 20 GiB
    bool watermarkEnabled = true;
    bool autoClip = true;
    std::string autoShare = "never";
    bool captureMic = false;
    std::string micDeviceId;
    bool captureDiscord = false;
    bool captureVoice = false;
    std::string voiceProcess;
    bool captureCoach = false;
    bool multitrackAudio = false;
};

}  // namespace yonu
