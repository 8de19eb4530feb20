#pragma once
#include <string>

namespace yonu {

enum class RelaunchVariant { Window, Silent };

// Starts the desktop program of the install folder without arguments,
// detached, when the file is there. The window variant logs what it does.
// True when it was started.
bool RestartDesktopProgram(std::wstring const& installPath, RelaunchVariant variant);

}  // namespace yonu
