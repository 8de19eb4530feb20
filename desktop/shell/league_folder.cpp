#include "desktop/shell/league_folder.h"

#include "desktop/core/config_manager.h"
#include "desktop/input/lol_keybinds.h"
#include "desktop/shell/app_state.h"
#include "desktop/util/debug_log.h"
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

std::wstring pasta_do_lol() {
    std::wstring const preferred = g_app.config ? utf8_to_wide(g_app.config->lolInstallDir) : std::wstring();
    return find_league_install_dir(preferred);
}

std::function<std::wstring()> busca_da_pasta_do_lol() {
    std::wstring preferred = g_app.config ? utf8_to_wide(g_app.config->lolInstallDir) : std::wstring();
    return [preferred = std::move(preferred)] { return find_league_install_dir(preferred); };
}

std::string perguntar_pasta_do_lol(std::wstring& out) {
    std::wstring picked;
    if (!escolher_pasta(L"Onde está o League of Legends? (a pasta que tem a pasta Game)", L"", picked))
        return "Escolha a pasta do League of Legends pra assistir.";
    out = league_install_dir_from_pick(picked);
    if (out.empty()) return "Essa pasta não tem o League of Legends. Escolha a que tem a pasta Game dentro.";
    dbg_log(("[Yonu] pasta do LoL escolhida: " + wide_to_utf8(out)).c_str());
    return {};
}

}  // namespace yonu
