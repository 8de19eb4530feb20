#include "platform/app_identity.h"

#include "platform/files.h"

namespace yonu::platform {

std::string app_icon_theme_folder() {
    std::string const exe = executable_path();
    auto const slash = exe.rfind('/');
    if (slash == std::string::npos) return {};
    return exe.substr(0, slash) + "/icons";
}

std::string app_icon_file(int size) {
    std::string const folder = app_icon_theme_folder();
    if (folder.empty()) return {};
    std::string const edge = std::to_string(size);
    return folder + "/hicolor/" + edge + "x" + edge + "/apps/" + kAppIconName + ".png";
}

}  // namespace yonu::platform
