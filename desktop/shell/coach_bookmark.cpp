#include "desktop/shell/coach_bookmark.h"

#include <atomic>
#include <cstdio>

#include "desktop/shell/app_state.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/debug_log.h"
#include "platform/hotkeys.h"
#include "platform/service_addresses.h"
#include "platform/system_info.h"

namespace yonu {

namespace {
std::atomic<bool> g_coach_hotkey_registered{false};
}  // namespace

void register_bookmark_hotkey() {
    if (g_coach_hotkey_registered || !task_window_exists()) return;
    if (platform::hotkeys().register_hotkey(kBookmarkHotkeyId, 0, platform::kVkF8))
        g_coach_hotkey_registered = true;
    else
        dbg_log("[Yonu] RegisterHotKey(F8) falhou (conflito?)");
}

void unregister_bookmark_hotkey() {
    if (!g_coach_hotkey_registered || !task_window_exists()) return;
    platform::hotkeys().unregister_hotkey(kBookmarkHotkeyId);
    g_coach_hotkey_registered = false;
}

bool bookmark_hotkey_registered() { return g_coach_hotkey_registered; }

bool api_base_takes_bearer(std::string const& api_base) { return api_base.rfind("https://", 0) == 0; }

void fire_coach_bookmark() {
    std::string const token = g_app.auth_token;
    if (token.empty()) {
        platform::output_debug_string("[Coach] bookmark F8 ignorado: sem auth token\n");
        return;
    }
    platform::beep();
    start_shell_task([token] { send_coach_bookmark(token); });
}

void send_coach_bookmark(std::string const& token) {
    std::string const api = platform::api_base();
    if (!api_base_takes_bearer(api)) {
        platform::output_debug_string("[Coach] bookmark F8 nao enviado: API sem https\n");
        return;
    }
    HttpClient http;
    http.set_auth_token(token);
    HttpResponse const reply = http.post(api + "/coaching/bookmark", R"({"source":"desktop"})");
    char line[96];
    std::snprintf(line, sizeof line, "[Coach] bookmark F8 → status=%d ok=%d\n", reply.status, reply.ok ? 1 : 0);
    platform::output_debug_string(line);
}

}  // namespace yonu
