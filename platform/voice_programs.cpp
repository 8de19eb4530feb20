#include "platform/voice_programs.h"

#include <algorithm>

namespace yonu::platform {

std::string lower_ascii(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::vector<std::string> voice_chat_programs() {
    return {"Discord.exe", "Discord", "DiscordPTB", "DiscordCanary", "DiscordDevelopment"};
}

std::vector<std::string> program_names(std::string const& windows_exe) {
    std::string const name = lower_ascii(windows_exe);
    std::vector<std::string> voice = voice_chat_programs();
    if (std::any_of(voice.begin(), voice.end(), [&](std::string const& v) { return lower_ascii(v) == name; }))
        return voice;
    if (name == lower_ascii(std::string(kDesktopProgram) + ".exe")) return {windows_exe, kDesktopProgram};
    return {windows_exe};
}

std::string stream_program(std::string const& process_name, std::string const& binary,
                           std::vector<std::string> const& programs) {
    auto const known = [&](std::string const& name) {
        return !name.empty() && std::any_of(programs.begin(), programs.end(),
                                            [&](std::string const& p) { return lower_ascii(p) == name; });
    };
    std::string name = lower_ascii(process_name);
    if (known(name)) return name;
    std::string reported = lower_ascii(binary);
    return known(reported) ? reported : std::string();
}

}  // namespace yonu::platform
