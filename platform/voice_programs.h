#pragma once
// The programs whose sound the program tells apart on the desktop (the
// voice chat, the desktop program itself), under the names they run under
// here, and the one rule that names a playback stream's program. The voice
// indicator and the recorder's per-program tracks both go by them.
#include <string>
#include <vector>

namespace yonu::platform {

// The desktop program's executable, whose own sound is the coach's voice.
inline constexpr char kDesktopProgram[] = "yonu";

// The voice chat: its Windows build (as it runs under Wine), then its native
// Linux builds (own tarball or packaged: distribution, Flatpak, Snap) and
// their test channels.
std::vector<std::string> voice_chat_programs();

// The executables a program known by its Windows name runs as on this
// desktop: every build of the voice chat for any of them, "yonu" for
// "yonu.exe", any other program as itself.
std::vector<std::string> program_names(std::string const& windows_exe);

// Which of `programs` (compared ignoring ASCII case) a playback stream
// belongs to, lower-case; "" when none. `process_name` is the executable of
// the process the stream names; `binary` the binary name the stream itself
// reports. A sandboxed program (Flatpak) names its process as its own pid
// namespace sees it, which here is some other process or none: the binary
// name then tells.
std::string stream_program(std::string const& process_name, std::string const& binary,
                           std::vector<std::string> const& programs);

std::string lower_ascii(std::string text);

}  // namespace yonu::platform
