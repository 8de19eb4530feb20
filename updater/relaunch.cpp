#include "updater/relaunch.h"

#include "platform/child_process.h"
#include "platform/files.h"
#include "updater/updater.h"
#include "updater/updater_log.h"
#include "updater/wide_text.h"

namespace yonu {

bool RestartDesktopProgram(std::wstring const& installPath, RelaunchVariant variant) {
    std::string const path = WideToUtf8(installPath) + "/" + Updater::kDesktopExe;
    bool const window = variant == RelaunchVariant::Window;
    if (!platform::is_non_directory(path)) {
        if (window) Logger::Instance().Warn("Cannot relaunch — yonu.exe not found at " + path);
        return false;
    }
    if (window) Logger::Instance().Info("Relaunching " + path);
    platform::SpawnOptions options;
    options.argv = {path};
    options.new_session = true;
    options.stdin_mode = platform::StreamMode::Null;
    options.stdout_mode = platform::StreamMode::Null;
    options.stderr_mode = platform::StreamMode::Null;
    return platform::spawn_detached(options) > 0;
}

}  // namespace yonu
