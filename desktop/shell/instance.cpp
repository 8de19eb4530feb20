#include "desktop/shell/instance.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "desktop/shell/app_state.h"
#include "desktop/shell/host_window.h"
#include "desktop/shell/update_gate.h"
#include "desktop/util/debug_log.h"
#include "platform/process.h"
#include "platform/single_instance.h"

namespace yonu {

namespace {
std::unique_ptr<platform::SingleInstance> g_instance;
guint g_instance_watch = 0;      // the UI loop's watch of the instance socket
std::string g_instance_failure;  // why the lock could not be taken

gboolean on_instance_socket(gint, GIOCondition, gpointer) {
    poll_single_instance();
    return G_SOURCE_CONTINUE;
}

// The UI loop sleeps until one of its sources has work: a knock on the
// socket is one of them.
void watch_instance_socket() {
    if (g_instance_watch || !g_instance || g_instance->socket_fd() < 0) return;
    g_instance_watch = g_unix_fd_add(g_instance->socket_fd(), G_IO_IN, on_instance_socket, nullptr);
}

std::uint32_t env_uid(char const* name) {
    char const* v = std::getenv(name);
    if (!v || !*v) return UINT32_MAX;
    char* end = nullptr;
    unsigned long const n = std::strtoul(v, &end, 10);
    return end && *end == '\0' && n < UINT32_MAX ? static_cast<std::uint32_t>(n) : UINT32_MAX;
}

// Restarted through pkexec: by now this process is the user who asked.
bool elevated_by_us() { return std::getenv("YONU_ELEVATED_FROM") != nullptr && env_uid("PKEXEC_UID") == ::getuid(); }

// Waits for the lock the instance that started this one gives up at the end
// of its shutdown: until it is free, or that process is gone (one more try
// then: someone else may have taken it), or the wait has passed.
std::unique_ptr<platform::SingleInstance> wait_for_handover(std::string const& data_dir, std::uint32_t uid,
                                                            std::chrono::milliseconds wait, std::string& error) {
    std::uint32_t const from = env_uid("YONU_ELEVATED_FROM");
    auto const deadline = std::chrono::steady_clock::now() + wait;
    std::unique_ptr<platform::SingleInstance> got;
    while (!got && std::chrono::steady_clock::now() < deadline) {
        bool const gone = from == UINT32_MAX || !platform::process_alive(from);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = platform::SingleInstance::acquire(data_dir, uid, &error);
        if (gone) break;
    }
    return got;
}
}  // namespace

std::uint32_t instance_user_id() {
    if (::getuid() == 0) {
        std::uint32_t const uid = env_uid("PKEXEC_UID");
        if (uid != UINT32_MAX) return uid;
    }
    return static_cast<std::uint32_t>(::getuid());
}

InstanceCheck acquire_single_instance(std::string const& data_dir, std::chrono::milliseconds handover_wait) {
    std::uint32_t const uid = instance_user_id();
    std::string error;
    g_instance = platform::SingleInstance::acquire(data_dir, uid, &error);
    if (!g_instance && error == "held" && elevated_by_us()) {
        if (platform::knock_instance(data_dir, uid, "handover", std::chrono::seconds(2)) == "closing") {
            dbg_log("[Yonu] restart_as_admin: aguardando a instância anterior encerrar");
            g_instance = wait_for_handover(data_dir, uid, handover_wait, error);
            // Still held by the instance that started this one (held by
            // another, that one runs on and is activated below).
            std::uint32_t const from = env_uid("YONU_ELEVATED_FROM");
            if (!g_instance && error == "held" && from != UINT32_MAX && platform::process_alive(from)) {
                dbg_log("[Yonu] restart_as_admin: a instância anterior não encerrou a tempo");
                return InstanceCheck::HandoverFailed;
            }
        } else {
            // Refused (a match is being recorded or saved there): that one
            // goes on, this one leaves.
            dbg_log("[Yonu] restart_as_admin: a instância anterior recusou a troca");
        }
    }
    if (g_instance) {
        g_instance->on_request = [](platform::InstanceRequest r) {
            if (r == platform::InstanceRequest::Activate) {
                show_host_window_front();
                return true;
            }
            // Not while a match is recorded or saved: the restart would cut it.
            if (update_gate_busy()) {
                dbg_log("[Yonu] restart_as_admin: troca recusada (partida ou gravação finalizando)");
                hold_admin_restart();  // asked again once idle
                return false;
            }
            g_app.quit_requested = true;
            return true;
        };
        watch_instance_socket();
        return InstanceCheck::Acquired;
    }
    if (error != "held") {
        g_instance_failure = error;
        dbg_log(("[Yonu] single instance: " + error).c_str());
        return InstanceCheck::Failed;
    }
    platform::knock_instance(data_dir, uid, "activate", std::chrono::seconds(2));
    return InstanceCheck::AnotherRuns;
}

std::string single_instance_failure() { return g_instance_failure; }

void poll_single_instance() {
    if (g_instance) g_instance->poll();
}

void release_single_instance() {
    if (g_instance_watch) g_source_remove(g_instance_watch);
    g_instance_watch = 0;
    g_instance.reset();
}

void expect_elevated_handover(std::chrono::milliseconds window) {
    if (g_instance) g_instance->expect_handover(std::chrono::steady_clock::now() + window);
}

void cancel_elevated_handover() {
    if (g_instance) g_instance->expect_handover({});
}

}  // namespace yonu
