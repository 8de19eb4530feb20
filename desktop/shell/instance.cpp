#include "desktop/shell/instance.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "desktop/shell/app_state.h"
#include "desktop/shell/host_window.h"
#include "desktop/util/debug_log.h"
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
            auto const deadline = std::chrono::steady_clock::now() + handover_wait;
            while (!g_instance && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                g_instance = platform::SingleInstance::acquire(data_dir, uid, &error);
            }
        }
    }
    if (g_instance) {
        g_instance->on_request = [](platform::InstanceRequest r) {
            if (r == platform::InstanceRequest::Activate) {
                show_host_window_front();
                return true;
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
