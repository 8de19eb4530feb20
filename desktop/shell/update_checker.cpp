#include "desktop/shell/update_checker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/http_client.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "desktop/util/strings.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "platform/release_channel.h"
#include "platform/service_addresses.h"
#include "platform/sha256.h"
#include "platform/system_info.h"

namespace yonu {

namespace {

std::mutex& install_dir_mutex() {
    static std::mutex m;
    return m;
}
std::string& install_dir_override() {
    static std::string dir;
    return dir;
}

std::string install_dir() {
    {
        std::lock_guard<std::mutex> lock(install_dir_mutex());
        if (!install_dir_override().empty()) return install_dir_override();
    }
    return yonu::exe_dir();
}

void uc_log(std::string const& message) {
    std::string const line = "[UpdateChecker] " + message;
    dbg_log(line.c_str());
    platform::output_debug_string(line + "\n");
}

std::string read_file_w(std::wstring const& path) {
    std::string out;
    if (!read_file(wide_to_utf8(path), out)) return {};
    return out;
}

// A failed request as the user reads it: the transport's own words, or the
// status of an answer that was no success.
std::string failure_of(HttpResponse const& r) {
    if (!r.cause.empty()) return r.cause;
    if (!r.error.empty()) return r.error;
    return "HTTP " + std::to_string(r.status);
}

std::string nocache() { return "?nocache=" + std::to_string(platform::ms_since_boot()); }

std::string text_of(nlohmann::json const& obj, char const* key) { return detail::manifest_text(obj, key); }

std::string first8(std::string const& s) { return s.substr(0, 8); }

bool is_hex64(std::string const& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

namespace detail {

std::vector<std::string> updater_argv(std::string const& updater_path, std::uint32_t pid, std::uint32_t extra_pid) {
    std::string pids = std::to_string(pid);
    if (extra_pid != 0) {
        pids += ',';
        pids += std::to_string(extra_pid);
    }
    return {updater_path, "--apply", "--wait-pids=" + pids};
}

}  // namespace detail

UpdateChecker::UpdateChecker(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

UpdateChecker::~UpdateChecker() { stop(); }

int UpdateChecker::request_deadline_ms(std::uint64_t expected_bytes) {
    std::uint64_t const ms = static_cast<std::uint64_t>(kRequestBase.count()) +
                             expected_bytes / kFloorBytesPerSecond * 1000 +
                             expected_bytes % kFloorBytesPerSecond * 1000 / kFloorBytesPerSecond;
    return static_cast<int>(std::min<std::uint64_t>(ms, std::numeric_limits<int>::max()));
}

void UpdateChecker::start() {
    if (running_.exchange(true)) return;
    stopping_ = false;
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        stop_ = false;
    }
    thread_ = std::thread([this] { thread_loop(); });
}

void UpdateChecker::stop() {
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        stop_ = true;
    }
    wake_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    running_ = false;
}

void UpdateChecker::trigger_check_now() {
    if (on_check_started) on_check_started();
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        check_now_ = true;
    }
    wake_cv_.notify_all();
}

bool UpdateChecker::has_pending_update() const {
    std::lock_guard<std::mutex> lock(info_mutex_);
    return pending_;
}

UpdateAvailableInfo UpdateChecker::last_info() const {
    std::lock_guard<std::mutex> lock(info_mutex_);
    return last_info_;
}

void UpdateChecker::thread_loop() {
    bool manual = false;
    for (;;) {
        std::string error;
        try {
            if (!do_check(error, manual)) uc_log("check failed: " + error);
        } catch (std::exception const& e) {
            // A manifest of unexpected shapes must not end the checker.
            uc_log(std::string("check failed: manifest: ") + e.what());
        }
        std::unique_lock<std::mutex> lock(wake_mutex_);
        clock_->wait_for(wake_cv_, lock, std::chrono::duration_cast<std::chrono::milliseconds>(kPeriod),
                         [this] { return stop_ || check_now_; });
        if (stop_) return;
        manual = check_now_;
        check_now_ = false;
    }
}

bool UpdateChecker::do_check(std::string& error, bool manual) {
    HttpClient http;
    http.set_stop_check([this] { return stopping_.load(); });
    HttpClient::Timeouts limits = HttpClient::kRequestTimeouts;
    limits.total_ms = request_deadline_ms(0);
    http.set_timeouts(limits, HttpClient::kUploadTimeouts);
    HttpResponse const resp =
        http.get(platform::storage_origin() + platform::release_folder() + "manifest.json" + nocache());
    if (!resp.ok) {
        error = "manifest fetch failed: " + failure_of(resp);
        return false;
    }
    nlohmann::json remote;
    try {
        remote = yonu::platform::parse_json(resp.body);
    } catch (nlohmann::json::parse_error const& e) {
        error = std::string("manifest parse: ") + e.what();
        return false;
    }
    nlohmann::json local = nlohmann::json::object();
    {
        std::string const text = read_file_w(local_manifest_path());
        if (!text.empty()) {
            try {
                local = yonu::platform::parse_json(text);
            } catch (nlohmann::json::parse_error const&) {
                local = nlohmann::json::object();
            }
        }
    }

    ManifestWalk const walk = walk_manifests(remote, local);
    if (!walk.error.empty()) {
        error = walk.error;
        return false;
    }
    UpdateAvailableInfo const& info = walk.info;
    if (walk.updater) {
        std::string const& hash = walk.updater->hash;
        std::string const local_hash = sha256_file(updater_exe_path());
        if (local_hash == hash) {
            uc_log("updater up-to-date.");
        } else {
            uc_log("updater hash differs (local=" + first8(local_hash) + " remote=" + first8(hash) + "), swapping.");
            if (!ensure_updater_up_to_date(hash, walk.updater->size, walk.updater->path))
                uc_log("updater swap failed.");
        }
    }

    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        last_info_ = info;
        pending_ = info.filesChanged > 0;
    }
    if (info.filesChanged == 0) {
        uc_log("no other diffs — already up to date.");
        if (manual && on_up_to_date) on_up_to_date();
        return true;
    }
    bool same_version = false;
    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        same_version = info.version == last_announced_version_;
        last_announced_version_ = info.version;
    }
    if (info.forceUpdate) {
        if (on_force_update)
            on_force_update(info);
        else if (on_update_available)
            on_update_available(info);
    } else if (!same_version || manual) {
        if (on_update_available) on_update_available(info);
    } else {
        uc_log("already announced version " + info.version + ", skipping fire.");
    }
    return true;
}

bool UpdateChecker::ensure_updater_up_to_date(std::string const& hash, std::uint64_t size, std::string const& path) {
    std::string const target = wide_to_utf8(updater_exe_path());
    std::string const fresh = wide_to_utf8(updater_exe_new_path());
    platform::remove_file(fresh);

    // Only a digest can vouch for the download: without one nothing would
    // ever be checked, so nothing is downloaded.
    if (!is_hex64(hash)) {
        uc_log("updater hash in the manifest is not a SHA-256 (" + first8(hash) + "), not downloading.");
        return false;
    }

    HttpClient http;
    http.set_stop_check([this] { return stopping_.load(); });
    HttpClient::Timeouts limits = HttpClient::kRequestTimeouts;
    limits.total_ms = request_deadline_ms(size > 0 ? size : HttpClient::kMaxBodyBytes);
    http.set_timeouts(limits, HttpClient::kUploadTimeouts);
    HttpResponse const resp = http.get(platform::storage_origin() + platform::release_folder() + path + nocache());
    if (!resp.ok) {
        uc_log("updater download failed: " + failure_of(resp));
        return false;
    }
    if (!write_file_atomic(fresh, resp.body)) return false;
    std::string const got = sha256_file(updater_exe_new_path());
    if (got != hash) {
        uc_log("updater hash mismatch after download (got " + first8(got) + ", expected " + first8(hash) + ")");
        platform::remove_file(fresh);
        return false;
    }
    // Executable only now that its digest matched.
    if (::chmod(fresh.c_str(), 0755) != 0 || std::rename(fresh.c_str(), target.c_str()) != 0) {
        uc_log("updater swap failed err=" + std::to_string(errno));
        return false;
    }
    uc_log("updater swap OK.");

    try {
        nlohmann::json doc = nlohmann::json::object();
        std::string const text = read_file_w(local_manifest_path());
        if (!text.empty()) {
            try {
                doc = yonu::platform::parse_json(text);
            } catch (nlohmann::json::parse_error const&) {
                doc = nlohmann::json::object();
            }
        }
        if (!doc.is_object()) doc = nlohmann::json::object();
        if (!doc.contains("files") || !doc["files"].is_array()) doc["files"] = nlohmann::json::array();
        bool found = false;
        for (auto& f : doc["files"]) {
            if (f.is_object() && detail::basename_equals_ci(text_of(f, "path"), detail::kUpdaterName)) {
                f["hash"] = hash;
                found = true;
                break;
            }
        }
        if (!found) doc["files"].push_back({{"path", path}, {"hash", hash}, {"size", size}, {"required", true}});
        write_file_atomic(wide_to_utf8(local_manifest_path()), doc.dump(2) + "\n");
    } catch (std::exception const&) {
        // The installed manifest stays as it was.
    }
    return true;
}

bool UpdateChecker::apply_update_and_exit(std::uint32_t extra_pid) {
    std::string const updater = wide_to_utf8(updater_exe_path());
    if (!platform::path_exists(updater)) {
        uc_log("updater not found at " + updater);
        return false;
    }
    platform::SpawnOptions options;
    options.argv = detail::updater_argv(updater, platform::current_pid(), extra_pid);
    options.working_dir = install_dir();
    options.stdin_mode = platform::StreamMode::Null;
    options.stdout_mode = platform::StreamMode::Null;
    options.stderr_mode = platform::StreamMode::Null;
    options.new_session = true;
    std::string err;
    if (platform::spawn_detached(options, &err) <= 0) {
        uc_log("CreateProcess(updater) failed err=" + std::to_string(errno));
        return false;
    }
    uc_log("updater spawned, exiting host process.");
    return true;
}

std::string UpdateChecker::installed_version() {
    std::string const text = read_file_w(local_manifest_path());
    if (text.empty()) return {};
    try {
        auto const doc = yonu::platform::parse_json(text);
        return text_of(doc, "version");
    } catch (nlohmann::json::parse_error const&) {
        return {};
    }
}

std::string UpdateChecker::sha256_file(std::wstring const& path) {
    return platform::sha256_file_hex(wide_to_utf8(path));
}

std::wstring UpdateChecker::exe_dir() { return exe_dir_w(); }

std::wstring UpdateChecker::local_manifest_path() { return utf8_to_wide(install_dir() + "/manifest.json"); }

std::wstring UpdateChecker::updater_exe_path() { return utf8_to_wide(install_dir() + "/" + detail::kUpdaterName); }

std::wstring UpdateChecker::updater_exe_new_path() { return updater_exe_path() + L".new"; }

void UpdateChecker::set_install_dir_for_tests(std::string const& dir) {
    std::lock_guard<std::mutex> lock(install_dir_mutex());
    install_dir_override() = dir;
}

}  // namespace yonu
