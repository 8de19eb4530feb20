#include "desktop/shell/app_state.h"

#include <system_error>

#include "desktop/browser/client.h"
#include "desktop/browser/tray.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/core/config_manager.h"
#include "desktop/league/live_game.h"
#include "desktop/recording/recorder.h"
#include "desktop/recording/recording_store.h"
#include "desktop/shell/match_road.h"
#include "desktop/shell/update_checker.h"
#include "platform/service_addresses.h"

namespace yonu {

AppState g_app;
MatchRoad g_match_road;

bool g_overlay_test_mode = false;
bool g_overlay_page_only_mode = false;
bool g_agent_mode = false;
std::string g_agent_nome;
std::atomic<int> g_finalize_inflight{0};
std::string g_last_share_viewers;

AppState::AppState() noexcept(false) = default;

AppState::~AppState() {
    // Every path out of the entry point joins these; a thread still joinable
    // here would end the process at exit.
    watcher_running = false;
    try {
        if (watcher_thread.joinable()) watcher_thread.join();
        if (champ_select_thread.joinable()) champ_select_thread.detach();
    } catch (std::system_error const&) {
        // Nothing left to do at process exit.
    }
}

IdentitySnapshot identity_snapshot() {
    std::lock_guard<std::mutex> lock(g_app.identity_mutex);
    return {g_app.auth_token, g_app.riot_id};
}

void set_auth_token_member(std::string const& token) {
    std::lock_guard<std::mutex> lock(g_app.identity_mutex);
    g_app.auth_token = token;
}

void set_riot_id_member(std::string const& riot_id) {
    std::lock_guard<std::mutex> lock(g_app.identity_mutex);
    g_app.riot_id = riot_id;
}

std::string app_version_string() {
    std::string v = UpdateChecker::installed_version();
    return v.empty() ? std::string(kYonuVersion) : v;
}

std::string url_inicial() {
    return platform::web_origin() + (g_agent_mode ? "/agente?source=desktop" : "/?source=desktop");
}

}  // namespace yonu
