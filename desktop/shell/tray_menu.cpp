#include "desktop/shell/tray_menu.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "desktop/browser/toast.h"
#include "desktop/browser/tray_panel.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/core/config_manager.h"
#include "desktop/league/lcu_service.h"
#include "desktop/recording/recorder.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/host_window.h"
#include "desktop/shell/instance.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/shell/ui_commands.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/shell/update_checker.h"
#include "desktop/shell/update_gate.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "desktop/util/strings.h"
#include "platform/child_process.h"
#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/service_addresses.h"
#include "platform/wine_path.h"

namespace yonu {

namespace {

void log(std::string const& line) { dbg_log(line.c_str()); }

void request_quit() { g_app.quit_requested = true; }

}  // namespace

StatusValues gather_status() {
    StatusValues v;
    if (g_app.lcu && g_app.lcu->connected.load()) {
        v.lcu_connected = true;
        v.summoner = g_app.lcu->summoner_name();
        v.phase = gameflow_phase_to_string(g_app.lcu->phase.load());
    }
    v.recording = g_app.recorder && g_app.recorder->recording.load();
    if (g_app.upload_queue)
        for (auto const& job : g_app.upload_queue->snapshot())
            if (static_cast<int>(job.state) < 3) ++v.upload_count;
    v.coach_on = g_app.config && g_app.config->coach.enabled;
    return v;
}

std::string status_toast_url(std::string const& version, StatusValues const& v) {
    return platform::web_origin() + "/toast/status?source=desktop&version=" + version +
           "&lcuConnected=" + (v.lcu_connected ? "1" : "0") + "&summoner=" + percent_encode(v.summoner) +
           "&phase=" + percent_encode(v.phase) + "&recording=" + (v.recording ? "1" : "0") +
           "&uploadCount=" + std::to_string(v.upload_count) + "&coachOn=" + (v.coach_on ? "1" : "0");
}

void abrir_painel_da_bandeja() {
    platform::Rect icon{};
    bool const has_icon = g_app.tray && g_app.tray->icon_rect(&icon);
    EstadoDoPainel const estado = estado_do_painel();
    // Where the icon's place is unknown, the tray's click position stands in.
    std::optional<platform::Point> const click = g_app.tray ? g_app.tray->click_point : std::nullopt;
    tray_panel_toggle(g_app.instance, painel_url(estado), painel_estado_json(estado), has_icon ? &icon : nullptr,
                      click ? &*click : nullptr);
}

void on_tray_menu(TrayMenuId id) {
    switch (id) {
        case TrayMenuId::Open:
            show_cef_browser();
            break;
        case TrayMenuId::Status:
            toast_status_show(g_app.instance, status_toast_url(app_version_string(), gather_status()));
            break;
        case TrayMenuId::Exit:
            request_quit();
            break;
        case TrayMenuId::CheckUpdates:
            if (g_app.update_checker) g_app.update_checker->trigger_check_now();
            break;
        case TrayMenuId::RestartAndUpdate:
            apply_update_now();
            break;
        case TrayMenuId::UploadQueue:
            toast_upload_queue_show(g_app.instance, platform::web_origin() + "/toast/upload-queue?source=desktop");
            break;
        case TrayMenuId::Logs:
            start_shell_task([] { run_get_logs(); });
            break;
        case TrayMenuId::RestartAsAdmin:
            restart_as_admin();
            break;
        case TrayMenuId::RestoreWindowSize:
            reset_host_window_size();
            break;
    }
}

std::string default_logs_zip_name(std::tm const& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "yonu-logs-%04d%02d%02d-%02d%02d%02d.zip", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::vector<std::string> collect_log_files(std::string const& log_dir, std::string const& old_dir) {
    std::vector<std::string> files;
    auto add_folder = [&files](std::string const& dir) {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto const& entry : std::filesystem::directory_iterator(dir, ec)) {
            std::string const name = entry.path().filename().string();
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
            std::error_code dec;
            if (entry.is_directory(dec)) continue;
            std::string const path = std::string(dir).append("/").append(name);
            if (std::none_of(files.begin(), files.end(), [&](auto const& f) { return iequals_ascii(f, path); }))
                found.push_back(path);
        }
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    };
    if (!log_dir.empty()) add_folder(log_dir);
    if (!old_dir.empty()) add_folder(old_dir);
    return files;
}

std::vector<std::string> zip_argv(std::string const& target, std::vector<std::string> const& files) {
    std::vector<std::string> argv{"zip", "-j", "-q", target};
    argv.insert(argv.end(), files.begin(), files.end());
    return argv;
}

std::vector<std::string> log_zip_entry_names(std::vector<std::string> const& files) {
    std::vector<std::string> names;
    names.reserve(files.size());
    auto taken = [&](std::string const& name) {
        return std::any_of(names.begin(), names.end(), [&](auto const& n) { return iequals_ascii(n, name); });
    };
    for (auto const& file : files) {
        std::string name = std::filesystem::path(file).filename().string();
        // A log of the same name from another folder (the updater's in the
        // folder an earlier version wrote to) gets a prefix rather than being
        // refused.
        while (taken(name)) name = "temp-" + name;
        names.push_back(std::move(name));
    }
    return names;
}

void run_get_logs(std::chrono::milliseconds zip_timeout, std::string const& zip_program, std::string const& log_dir,
                  std::string const& old_dir) {
    std::time_t const now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    platform::SaveFileRequest req;
    req.title = "Salvar logs do yonu";
    req.default_name = default_logs_zip_name(local);
    req.filter_name = "Arquivo ZIP";
    req.pattern = "*.zip";
    req.default_extension = "zip";
    if (!platform::dialogs().available()) {
        log("[Yonu] get_logs: falha ao criar Save dialog");
        return;
    }
    auto const chosen = platform::dialogs().save_file(req);
    if (!chosen || chosen->empty()) return;

    char const* tmp = std::getenv("TMPDIR");
    std::vector<std::string> const files = collect_log_files(log_dir.empty() ? platform::yonu_state_dir() : log_dir,
                                                             old_dir.empty() ? exe_dir() : old_dir);
    auto& dlg = platform::dialogs();
    if (files.empty()) {
        dlg.message_box("Nenhum arquivo de log foi encontrado ainda.", "Obter logs", platform::MessageIcon::Information,
                        platform::MessageButtons::Ok);
        return;
    }

    // zip adds to an existing archive: it writes a fresh one beside the
    // chosen name, which then replaces it.
    std::filesystem::path const target(*chosen);
    std::string const fresh = (target.parent_path() / ("." + target.filename().string() + "." +
                                                       std::to_string(platform::current_pid()) + ".tmp.zip"))
                                  .string();
    platform::remove_file(fresh);
    // zip names each entry after the file's base name and refuses two of
    // one name: a log whose entry name differs reaches it through a link of
    // that name in a private folder.
    std::vector<std::string> const names = log_zip_entry_names(files);
    std::vector<std::string> sources = files;
    std::string staging;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (names[i] == std::filesystem::path(files[i]).filename().string()) continue;
        std::error_code ec;
        if (staging.empty()) {
            std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/yonu-logs-XXXXXX";
            if (::mkdtemp(pattern.data())) staging = pattern;
        }
        if (!staging.empty()) std::filesystem::create_symlink(files[i], staging + "/" + names[i], ec);
        if (staging.empty() || ec) {
            log("[Yonu] get_logs: pasta temporaria para o zip falhou");
            if (!staging.empty()) std::filesystem::remove_all(staging, ec);
            dlg.message_box("Falha ao gerar o ZIP.", "Obter logs", platform::MessageIcon::Error,
                            platform::MessageButtons::Ok);
            return;
        }
        sources[i] = staging + "/" + names[i];
    }
    struct RemoveStaging {
        std::string const& dir;
        ~RemoveStaging() {
            std::error_code ec;
            if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        }
    } const remove_staging{staging};
    platform::SpawnOptions options;
    options.argv = zip_argv(fresh, sources);
    options.program = zip_program;
    options.search_path = true;
    options.stdin_mode = platform::StreamMode::Null;
    options.stdout_mode = platform::StreamMode::Null;
    options.stderr_mode = platform::StreamMode::Null;
    platform::ChildProcess zip;
    if (!zip.start(options)) {
        log("[Yonu] get_logs: CreateProcess powershell falhou");
        log("[Yonu] get_logs: no Linux o ZIP vem do programa zip, que nao iniciou");
        dlg.message_box("Falha ao gerar o ZIP.", "Obter logs", platform::MessageIcon::Error,
                        platform::MessageButtons::Ok);
        return;
    }
    int exit_code = 1;
    if (auto code = zip.wait_for(zip_timeout)) {
        exit_code = *code;
    } else {
        zip.kill();
        zip.wait();
        log("[Yonu] get_logs: timeout de 30s, PowerShell encerrado");
        log("[Yonu] get_logs: no Linux o programa encerrado foi o zip");
    }
    if (exit_code == 0 && platform::is_non_directory(fresh) && std::rename(fresh.c_str(), chosen->c_str()) == 0) {
        if (dlg.message_box("Logs salvos em:\n" + *chosen + "\n\nAbrir a pasta?", "Logs salvos",
                            platform::MessageIcon::Information, platform::MessageButtons::YesNo)) {
            platform::SpawnOptions open;
            open.argv = {"xdg-open", target.parent_path().string()};
            open.search_path = true;
            platform::spawn_detached(open);
        }
        return;
    }
    platform::remove_file(fresh);
    char buf[96];
    std::snprintf(buf, sizeof buf, "[Yonu] get_logs: PowerShell exit=%d, %zu arquivos", exit_code, files.size());
    log(buf);
    log("[Yonu] get_logs: no Linux o exit e o do programa zip");
    dlg.message_box("Falha ao gerar o ZIP. Veja o yonu-debug.log.", "Obter logs", platform::MessageIcon::Error,
                    platform::MessageButtons::Ok);
}

std::vector<std::string> pkexec_argv(std::string const& exe) {
    // pkexec clears the environment: the elevated instance gets back the
    // user's display, sound, session bus and Wine prefix named outright
    // (root's own ~/.wine would be a fresh, empty Windows), and checks at
    // start that each belongs to the user. The home and data folders come
    // from the user's password entry there, and the program's own overrides
    // (service origins, CA file, log path) never cross: they would choose
    // what a process with more rights fetches and writes.
    std::vector<std::string> argv{"pkexec", "env"};
    char const* keep[] = {"DISPLAY",    "XAUTHORITY",   "WAYLAND_DISPLAY",    "XDG_RUNTIME_DIR",
                          "WINEPREFIX", "PULSE_SERVER", "PULSE_RUNTIME_PATH", "DBUS_SESSION_BUS_ADDRESS",
                          "LANG"};
    for (char const* name : keep)
        if (char const* v = std::getenv(name); v && *v) argv.push_back(std::string(name) + "=" + v);
    char const* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || *prefix == '\0') {
        std::string const own = platform::wine_prefix_of_this_process();
        if (!own.empty()) argv.push_back("WINEPREFIX=" + own);
    }
    argv.push_back("YONU_ELEVATED_FROM=" + std::to_string(platform::current_pid()));
    argv.push_back(exe);
    return argv;
}

void restart_as_admin() {
    // The old instance quits for the elevated one: not while a match is
    // recorded or its recording saved (the quit would cut it), as an update.
    if (update_gate_busy()) {
        hold_admin_restart();
        log("[Yonu] restart_as_admin: adiado (partida ou gravação finalizando)");
        return;
    }
    std::string const exe = platform::executable_path();
    platform::SpawnOptions options;
    options.argv = pkexec_argv(exe);
    options.search_path = true;
    options.new_session = true;
    options.stdin_mode = platform::StreamMode::Null;
    auto child = std::make_shared<platform::ChildProcess>();
    if (!child->start(options)) {
        log("[Yonu] restart_as_admin: usuário recusou o UAC ou falhou");
        return;
    }
    // The elevated instance knocks when it reaches the single-instance
    // check; this instance then answers and quits. pkexec ending first means
    // refused or failed.
    expect_elevated_handover(std::chrono::minutes(5));
    start_shell_task([child] {
        int const code = child->wait();
        if (code != 0)
            post_to_ui_thread([] {
                if (!g_app.quit_requested) {
                    cancel_elevated_handover();
                    log("[Yonu] restart_as_admin: usuário recusou o UAC ou falhou");
                }
            });
    });
}

}  // namespace yonu
