#pragma once
// The desktop program's side of updating: on a thread of its own it fetches
// the release manifest every 30 minutes (and at once when asked), compares
// the release's files with the installed manifest, keeps the updater
// executable current itself (the updater never replaces its own file),
// remembers the result and announces an update through callbacks. Applying
// starts the updater detached; the caller then quits.
//
// Threads: the worker runs every check, the updater swap and the callbacks
// on_update_available, on_force_update and on_up_to_date (which must hand UI
// work to the UI thread); on_check_started runs on the caller of
// trigger_check_now. Two locks, never held together and never while a
// callback runs: the wake mutex (request flags) and the info mutex (result).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/shell/update_manifest.h"
#include "platform/clock.h"

namespace yonu {

class UpdateChecker {
public:
    explicit UpdateChecker(std::shared_ptr<platform::Clock> clock = platform::real_clock());
    ~UpdateChecker();
    UpdateChecker(UpdateChecker const&) = delete;
    UpdateChecker& operator=(UpdateChecker const&) = delete;

    std::function<void(UpdateAvailableInfo const&)> on_update_available;
    std::function<void(UpdateAvailableInfo const&)> on_force_update;
    std::function<void()> on_check_started;
    std::function<void()> on_up_to_date;

    void start();
    void stop();
    void trigger_check_now();
    bool has_pending_update() const;
    UpdateAvailableInfo last_info() const;
    // Starts the updater detached, told to wait for this process (and
    // `extra_pid` when not 0). True when it started; the caller quits then.
    bool apply_update_and_exit(std::uint32_t extra_pid);

    static std::string installed_version();
    // 64 lower-case hex digits of the file, empty when it cannot be read.
    static std::string sha256_file(std::wstring const& path);
    static std::wstring exe_dir();
    static std::wstring local_manifest_path();
    static std::wstring updater_exe_path();
    static std::wstring updater_exe_new_path();

    // The install folder the paths above derive from: the executable's
    // folder, unless a test points it elsewhere (empty: back to it).
    static void set_install_dir_for_tests(std::string const& dir);

    static constexpr std::chrono::minutes kPeriod{30};
    // Whole-request deadlines, on top of the client's no-progress limits: a
    // request may take kRequestBase plus one second for every
    // kFloorBytesPerSecond bytes it is expected to carry (the manifest counts
    // as small; a file without a listed size as the largest body kept).
    static constexpr std::chrono::milliseconds kRequestBase{60000};
    static constexpr std::uint64_t kFloorBytesPerSecond = std::uint64_t{64} * 1024;
    static int request_deadline_ms(std::uint64_t expected_bytes);

    // One check, run by the worker (public for tests that drive it).
    bool do_check(std::string& error, bool manual);

private:
    bool ensure_updater_up_to_date(std::string const& hash, std::uint64_t size, std::string const& path);
    void thread_loop();

    std::shared_ptr<platform::Clock> clock_;
    std::thread thread_;
    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    std::atomic<bool> running_{false};
    // Set by stop(): ends a request in flight at once (read by the client's
    // stop check), so that quitting never waits on a server.
    std::atomic<bool> stopping_{false};
    bool check_now_ = false;
    bool stop_ = false;
    mutable std::mutex info_mutex_;
    UpdateAvailableInfo last_info_;
    bool pending_ = false;
    std::string last_announced_version_;
};

namespace detail {
// The updater's argument vector: [updater, "--apply", "--wait-pids=<pid>[,<extra>]"].
std::vector<std::string> updater_argv(std::string const& updater_path, std::uint32_t pid, std::uint32_t extra_pid);
}  // namespace detail

}  // namespace yonu
