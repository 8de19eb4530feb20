#include "desktop/shell/league_folder.h"

#include "desktop/core/config_manager.h"
#include "desktop/shell/app_state.h"
#include "desktop/util/strings.h"
#include "platform/dialogs.h"

namespace yonu {

bool escolher_pasta(std::wstring const& title, std::wstring const& start_folder, std::wstring& out) {
    auto const chosen = platform::dialogs().pick_folder(wide_to_utf8(title), wide_to_utf8(start_folder));
    if (!chosen || chosen->empty()) return false;
    out = utf8_to_wide(*chosen);
    return true;
}

void lembrar_pasta_do_lol(std::wstring const& folder) {
    if (!g_app.config || folder.empty()) return;
    g_app.config->set_lol_install_dir(wide_to_utf8(folder));
}

}  // namespace yonu
