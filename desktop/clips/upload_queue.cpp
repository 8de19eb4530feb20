// The upload queue and its worker.
//
// Threads: one worker thread runs the loop, the job processor (presign,
// upload, finalize, re-cut) and the listener calls that follow its own
// changes; callers' threads (the application shell, the UI command
// dispatcher) enqueue, cancel, retry and read, and call the listener after
// their own changes. Everything lives in a Core shared between the queue
// object and its worker, so a worker that stop() had to leave behind (a
// slow request, a long re-cut) still finds its state after the queue is
// destroyed; stop() also takes the listener and the library away from it.
// The queue lock guards the settings, the list and the current id and is
// never held across network or FFmpeg work, nor while the listener runs.
#include "desktop/clips/upload_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "desktop/clips/clip_generator.h"
#include "desktop/clips/clip_plan.h"
#include "desktop/core/http_client.h"
#include "desktop/recording/recording_store.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "desktop/util/strings.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/service_addresses.h"
#include "platform/sha256.h"

namespace yonu {

using json = nlohmann::json;

namespace {

void log(const std::string& line) { dbg_log(line.c_str()); }

// Longest single wait of the worker; it looks at the clock again after each.
constexpr int64_t kMaxWaitMs = 60000;
// A retry time loaded from the file lies at most this far ahead (the longest
// back-off is four minutes); anything later is a damaged file.
constexpr int64_t kMaxLoadedDelayMs = 24LL * 3600 * 1000;
// Why a job waits: nobody is logged in, or another account is.
constexpr char kWaitingForLogin[] = "waiting for login";
constexpr char kWaitingForOwnLogin[] = "waiting for its account's login";

int64_t file_size_utf8(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(std::filesystem::path(path), ec);
    return ec ? 0 : static_cast<int64_t>(n);
}

void remove_if_set(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(path), ec);
}

bool is_pending(UploadState s) {
    return s == UploadState::queued || s == UploadState::uploading || s == UploadState::retrying;
}

std::string json_text(const json& j, int indent = -1) {
    return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string b01(bool b) { return b ? "1" : "0"; }

// An error text for storage and logs: the presigned URL reduced to host and
// path wherever the transport quoted it.
std::string redact(std::string text, const std::string& url) {
    if (url.empty()) return text;
    const std::string safe = loggable_url(url);
    for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + safe.size())) {
        text.replace(at, url.size(), safe);
    }
    return text;
}

UploadState state_from_word(const std::string& w) {
    if (w == "uploading") return UploadState::uploading;
    if (w == "retrying") return UploadState::retrying;
    if (w == "completed") return UploadState::completed;
    if (w == "failed") return UploadState::failed;
    if (w == "cancelled") return UploadState::cancelled;
    return UploadState::queued;
}

}  // namespace

// ---------------------------------------------------------------------------
// Free helpers

std::string mime_for_path(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return "video/mp4";
    std::string ext = path.substr(dot);
    for (auto& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext == ".webm" ? "video/webm" : "video/mp4";
}

bool read_json_file(const std::string& path, json& out) {
    if (path.empty()) return false;
    std::string text;
    if (!read_file(path, text)) return false;
    try {
        out = yonu::platform::parse_json(text);
    } catch (const json::exception&) {
        return false;
    }
    return true;
}

namespace {

// Base64url without padding, as signed tokens carry their parts; nullopt for
// any other character.
std::optional<std::string> base64url_decode(std::string_view text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        if (c >= '0' && c <= '9') v = c - '0' + 52;
        if (c == '-') v = 62;
        if (c == '_') v = 63;
        if (c == '=') break;
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// The subject a signed token (header.payload.signature) names, or "".
std::string token_subject(const std::string& token) {
    const size_t a = token.find('.');
    const size_t b = a == std::string::npos ? a : token.find('.', a + 1);
    if (b == std::string::npos) return {};
    const auto payload = base64url_decode(std::string_view(token).substr(a + 1, b - a - 1));
    if (!payload) return {};
    const json claims = platform::parse_json_or_discarded(*payload);
    if (!claims.is_object()) return {};
    const auto sub = claims.find("sub");
    if (sub == claims.end()) return {};
    if (sub->is_string()) return sub->get<std::string>();
    if (sub->is_number_integer()) return std::to_string(sub->get<int64_t>());
    return {};
}

constexpr char kSubjectKey[] = "sub_";
constexpr char kTokenKey[] = "tok_";

bool names_its_subject(const std::string& account) { return account.rfind(kSubjectKey, 0) == 0; }

}  // namespace

std::string upload_account_of(const std::string& token) {
    if (token.empty()) return {};
    const std::string subject = token_subject(token);
    if (!subject.empty()) return kSubjectKey + platform::sha256_hex("sub:" + subject).substr(0, 24);
    return kTokenKey + platform::sha256_hex("token:" + token).substr(0, 24);
}

std::string loggable_url(const std::string& url) {
    const size_t cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

json upload_job_to_json(const UploadJob& j) {
    json e = json{{"localId", j.localId},
                  {"matchId", j.matchId},
                  {"videoPath", j.videoPath},
                  {"sidecarPath", j.sidecarPath},
                  {"kind", j.kind},
                  {"parentRecordingId", j.parentRecordingId},
                  {"sizeBytes", j.sizeBytes},
                  {"durationMs", j.durationMs},
                  {"enqueuedAtMs", j.enqueuedAtMs},
                  {"nextAttemptAtMs", j.nextAttemptAtMs},
                  {"attempts", j.attempts},
                  {"state", UploadQueue::state_str(j.state)},
                  {"progressPct", j.progressPct},
                  {"lastError", j.lastError},
                  {"description", j.description},
                  {"cloudRecordingId", j.cloudRecordingId},
                  {"publicUrl", j.publicUrl},
                  {"putDone", j.putDone},
                  {"finishedAtMs", j.finishedAtMs}};
    // A job nobody owns yet is written as before owners existed.
    if (!j.account.empty()) e["account"] = j.account;
    return e;
}

namespace {

// A JSON number as an integer of type T, saturated at T's limits; a value
// that is not a number throws as nlohmann's get<T>() does.
template <typename T>
T saturated_int(const json& v) {
    constexpr T lo = std::numeric_limits<T>::min();
    constexpr T hi = std::numeric_limits<T>::max();
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(hi) ? hi : static_cast<T>(u);
    }
    if (v.is_number_integer()) return static_cast<T>(std::clamp<int64_t>(v.get<int64_t>(), lo, hi));
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!(d > static_cast<double>(lo))) return lo;  // also NaN
        if (d >= static_cast<double>(hi)) return hi;
        return static_cast<T>(d);
    }
    return v.get<T>();
}

}  // namespace

UploadJob upload_job_from_json(const json& e) {
    UploadJob j;
    if (!e.is_object()) return j;
    auto str = [&](const char* key, std::string& out) {
        if (e.contains(key)) out = e.at(key).get<std::string>();
    };
    // Numbers beyond the field's range (a hand-edited or damaged file) are
    // held at its ends instead of wrapping; other types still refuse the job.
    auto i64 = [&](const char* key, int64_t& out) {
        if (e.contains(key)) out = saturated_int<int64_t>(e.at(key));
    };
    auto i32 = [&](const char* key, int32_t& out) {
        if (e.contains(key)) out = saturated_int<int32_t>(e.at(key));
    };
    str("localId", j.localId);
    str("matchId", j.matchId);
    str("videoPath", j.videoPath);
    str("sidecarPath", j.sidecarPath);
    str("kind", j.kind);
    if (e.contains("parentRecordingId") && e["parentRecordingId"].is_string())
        j.parentRecordingId = e["parentRecordingId"].get<std::string>();
    i64("sizeBytes", j.sizeBytes);
    i64("durationMs", j.durationMs);
    i64("enqueuedAtMs", j.enqueuedAtMs);
    i64("nextAttemptAtMs", j.nextAttemptAtMs);
    i32("attempts", j.attempts);
    i32("progressPct", j.progressPct);
    if (e.contains("state")) j.state = state_from_word(e.at("state").get<std::string>());
    str("lastError", j.lastError);
    str("cloudRecordingId", j.cloudRecordingId);
    str("publicUrl", j.publicUrl);
    if (e.contains("description") && e["description"].is_string()) j.description = e["description"].get<std::string>();
    if (e.contains("putDone") && e["putDone"].is_boolean()) j.putDone = e["putDone"].get<bool>();
    if (e.contains("finishedAtMs") && e["finishedAtMs"].is_number())
        j.finishedAtMs = saturated_int<int64_t>(e["finishedAtMs"]);
    if (e.contains("account") && e["account"].is_string()) j.account = e["account"].get<std::string>();
    return j;
}

bool parse_queue_text(const std::string& text, std::vector<UploadJob>& jobs, std::string& error) {
    jobs.clear();
    try {
        const json doc = yonu::platform::parse_json(text);
        if (!doc.is_array()) return true;
        for (const auto& e : doc) jobs.push_back(upload_job_from_json(e));
    } catch (const json::exception& ex) {
        error = ex.what();
        return false;
    }
    return true;
}

namespace {

std::optional<json> place_clip_events(const json& clip, const json& parent);

}  // namespace

std::optional<json> clip_events_from_parent(const json& clip, const json& parent) {
    // A sidecar holding the wrong type where a number belongs is unusable,
    // not a reason to fail the upload.
    try {
        return place_clip_events(clip, parent);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

namespace {

std::optional<json> place_clip_events(const json& clip, const json& parent) {
    if (!parent.is_object() || !parent.contains("events") || !parent["events"].is_array()) {
        return std::nullopt;
    }
    // Offsets far beyond any recording are clamped so that sums cannot overflow.
    constexpr int64_t kMaxOffsetMs = int64_t{1} << 50;
    const int64_t offset = std::clamp<int64_t>(
        parent.contains("timelineOffsetMs") ? saturated_int<int64_t>(parent["timelineOffsetMs"]) : 0, -kMaxOffsetMs,
        kMaxOffsetMs);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    const bool ranges_from_segments =
        clip.value("montage", false) && clip.contains("segments") && clip["segments"].is_array();
    if (ranges_from_segments) {
        for (const auto& s : clip["segments"]) {
            if (!s.is_object()) continue;
            const int64_t a = s.value<int64_t>("startMs", 0);
            const int64_t b = s.value<int64_t>("endMs", 0);
            if (a < b) ranges.emplace_back(a, b);
        }
        if (ranges.empty()) return std::nullopt;
    } else {
        const int64_t a = clip.value<int64_t>("startMs", 0);
        const int64_t b = clip.value<int64_t>("endMs", 0);
        if (a >= b) return std::nullopt;
        ranges.emplace_back(a, b);
    }
    json out = json::array();
    int64_t acc = 0;
    for (const auto& [start, end] : ranges) {
        for (const auto& ev : parent["events"]) {
            if (!ev.is_object() || !ev.contains("videoOffsetMs") || !ev["videoOffsetMs"].is_number()) {
                continue;
            }
            const int64_t t =
                offset + std::clamp<int64_t>(saturated_int<int64_t>(ev["videoOffsetMs"]), -kMaxOffsetMs, kMaxOffsetMs);
            if (t < start || t > end) continue;
            json copy = ev;
            copy["videoOffsetMs"] = t - start + acc;
            copy["parentOffsetMs"] = t;
            out.push_back(std::move(copy));
        }
        acc += end - start;
    }
    // A trimmed montage goes up as the part of it within its range, which is
    // on the montage's own timeline: only the events there, placed on it.
    if (!ranges_from_segments) return out;
    const auto trim_start = clip.find("startMs");
    const auto trim_end = clip.find("endMs");
    if (trim_start == clip.end() || trim_end == clip.end() || !trim_start->is_number_integer() ||
        !trim_end->is_number_integer())
        return out;
    const int64_t from = trim_start->get<int64_t>();
    const int64_t to = trim_end->get<int64_t>();
    if (from < 0 || to <= from || (from == 0 && to >= acc)) return out;
    json trimmed = json::array();
    for (auto& ev : out) {
        const int64_t t = ev["videoOffsetMs"].get<int64_t>();
        if (t < from || t > to) continue;
        ev["videoOffsetMs"] = t - from;
        trimmed.push_back(std::move(ev));
    }
    return trimmed;
}

}  // namespace

// ---------------------------------------------------------------------------
// Core

struct UploadQueue::Core : std::enable_shared_from_this<UploadQueue::Core> {
    Core(std::shared_ptr<platform::Clock> c, UploadQueueOptions o) : clock(std::move(c)), options(std::move(o)) {}

    std::shared_ptr<platform::Clock> clock;
    const UploadQueueOptions options;

    std::string api_url;
    std::string auth_token;
    // The account of the token (upload_account_of), and which login this
    // is: a login, a logout and an account change count it up, a renewal of
    // the same login's token does not. An attempt works for one login only.
    std::string account;
    std::atomic<uint64_t> login_serial{0};
    std::string queue_file;
    std::string ffmpeg_path;
    std::shared_ptr<RecordingStore> store;
    Listener listener;
    mutable std::mutex mu;
    std::condition_variable work_cv;
    std::vector<UploadJob> jobs;
    // Per job, the keys of its entry in the queue file that this queue does
    // not write (another build's, or the extended ones when this queue does
    // not keep them), put back as they were at every save. A key that
    // speaks of the job's upload or its end goes once this queue changed that.
    struct ForeignKeys {
        json keys;
        std::string cloud_id;
        UploadState state = UploadState::queued;
    };
    std::map<std::string, ForeignKeys> foreign_keys;
    std::string current_id;
    // Recordings of cancelled jobs the service is still to be told about:
    // the worker sends the aborts, never the thread that cancelled.
    struct PendingAbort {
        std::string recording_id;
        std::string account;
    };
    std::vector<PendingAbort> pending_aborts;
    std::atomic<bool> cancel_current{false};
    std::atomic<bool> running{false};
    std::atomic<bool> stop_flag{false};
    // A worker left behind by stop() must not come back to life when a later
    // start() clears the stop flag: each worker runs only for its generation.
    std::atomic<uint64_t> generation{0};
    std::thread worker;
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool worker_done = false;

    int64_t now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->system_now().time_since_epoch()).count();
    }

    UploadJob* find_locked(const std::string& id) {
        for (auto& j : jobs) {
            if (j.localId == id) return &j;
        }
        return nullptr;
    }

    // -- list maintenance (queue lock held) ----------------------------------

    void prune_locked() {
        const int64_t t = now();
        std::erase_if(jobs, [&](const UploadJob& j) {
            if (!current_id.empty() && j.localId == current_id) return false;
            const int64_t ref = options.record_finish_time && j.finishedAtMs > 0 ? j.finishedAtMs : j.enqueuedAtMs;
            if (ref <= 0) return false;
            if (j.state == UploadState::completed) return t - ref > 604800000LL;
            if (j.state == UploadState::cancelled) return t - ref > 86400000LL;
            return false;
        });
    }

    void save_locked() {
        if (queue_file.empty()) return;
        json arr = json::array();
        for (const auto& j : jobs) {
            json e = upload_job_to_json(j);
            if (!options.extended_queue_file) {
                for (const char* key : kExtendedQueueFileKeys) e.erase(key);
            }
            if (auto kept = foreign_keys.find(j.localId); kept != foreign_keys.end()) {
                for (const auto& [key, value] : kept->second.keys.items()) {
                    if (e.contains(key)) continue;
                    if (key == "putDone" && j.cloudRecordingId != kept->second.cloud_id) continue;
                    if (key == "finishedAtMs" && j.state != kept->second.state) continue;
                    e[key] = value;
                }
            }
            arr.push_back(std::move(e));
        }
        if (options.atomic_queue_file) {
            if (!write_file_atomic(queue_file, json_text(arr, 2))) {
                log("[UploadQ] save failed " + queue_file);
            }
            return;
        }
        // A full disk or a file-size limit cuts the text short: the good
        // file stays rather than being replaced by the piece that fit.
        switch (platform::write_replace(queue_file, json_text(arr, 2), 0666)) {
            case platform::AtomicWriteResult::Ok:
                break;
            case platform::AtomicWriteResult::OpenFailed:
                log("[UploadQ] save: ofstream failed " + queue_file);
                break;
            case platform::AtomicWriteResult::WriteFailed:
                log("[UploadQ] save: write failed \xE2\x80\x94 kept " + queue_file);
                break;
            case platform::AtomicWriteResult::RenameFailed:
                log("[UploadQ] save: rename failed " + queue_file);
                break;
        }
    }

    // A login, a logout or another account (queue lock held).
    void take_login_locked(const std::string& token) {
        if (token != auth_token) {
            auth_token = token;
            account = upload_account_of(token);
            ++login_serial;
        }
        if (token.empty()) return;
        const int64_t t = now();
        for (auto& j : jobs) {
            if (j.state != UploadState::retrying) continue;
            const bool waits = j.lastError == kWaitingForLogin || j.lastError == kWaitingForOwnLogin;
            if (waits && (j.account.empty() || j.account == account)) j.nextAttemptAtMs = t;
        }
    }

    void mark_finished(UploadJob& job, int64_t t) const {
        if (options.record_finish_time) job.finishedAtMs = t;
    }

    // The keys of each entry of the file that a save would not write.
    void remember_foreign_keys(const json& doc) {
        foreign_keys.clear();
        if (!doc.is_array()) return;
        UploadJob owned;
        owned.account = "-";
        json written = upload_job_to_json(owned);
        if (!options.extended_queue_file) {
            for (const char* key : kExtendedQueueFileKeys) written.erase(key);
        }
        for (const auto& entry : doc) {
            if (!entry.is_object()) continue;
            auto id = entry.find("localId");
            if (id == entry.end() || !id->is_string()) continue;
            ForeignKeys kept;
            kept.keys = json::object();
            for (const auto& [key, value] : entry.items()) {
                if (!written.contains(key)) kept.keys[key] = value;
            }
            if (kept.keys.empty()) continue;
            const UploadJob job = upload_job_from_json(entry);
            kept.cloud_id = job.cloudRecordingId;
            kept.state = job.state;
            foreign_keys[id->get<std::string>()] = std::move(kept);
        }
    }

    void load_locked() {
        jobs.clear();
        foreign_keys.clear();
        std::string text;
        if (queue_file.empty() || !read_file(queue_file, text)) return;
        std::string error;
        const bool parsed = parse_queue_text(text, jobs, error);
        if (parsed) remember_foreign_keys(platform::parse_json_or_discarded(text));
        if (!options.extended_queue_file) {
            // Keys this queue does not keep are not acted on either.
            for (auto& j : jobs) {
                j.description.clear();
                j.putDone = false;
                j.finishedAtMs = 0;
            }
        }
        if (!parsed) {
            log("[UploadQ] load: parse error " + error);
        } else {
            json doc = yonu::platform::parse_json_or_discarded(text);
            if (doc.is_array() || text.empty()) return;
        }
        // Whatever could not be read is kept aside before start() writes the
        // cleaned list over it, so nothing the user queued disappears unseen.
        const std::string bad = queue_file + ".bad";
        if (write_file_atomic(bad, text)) log("[UploadQ] load: original kept as " + bad);
    }

    // -- notifications ------------------------------------------------------

    void notify() {
        Listener l;
        std::vector<UploadJob> copy;
        {
            std::lock_guard<std::mutex> lk(mu);
            l = listener;
            copy = jobs;
        }
        if (l) l(copy);
    }

    bool is_cancelled(const std::string& id) const {
        std::lock_guard<std::mutex> lk(mu);
        for (const auto& j : jobs) {
            if (j.localId == id) return j.state == UploadState::cancelled;
        }
        return false;
    }

    bool should_stop_current() const { return stop_flag.load() || cancel_current.load(); }

    void publish_progress(const UploadJob& job, bool save) {
        {
            std::lock_guard<std::mutex> lk(mu);
            if (UploadJob* e = find_locked(job.localId); e && e->state != UploadState::cancelled) {
                e->progressPct = job.progressPct;
                e->sizeBytes = job.sizeBytes;
                e->cloudRecordingId = job.cloudRecordingId;
                e->publicUrl = job.publicUrl;
                e->putDone = job.putDone;
                e->parentRecordingId = job.parentRecordingId;
                e->account = job.account;
            }
            if (save) save_locked();
        }
        notify();
    }

    void apply_outcome(UploadJob& job, Outcome outcome) {
        const int64_t t = now();
        switch (outcome) {
            case Outcome::done:
                job.state = UploadState::completed;
                job.progressPct = 100;
                job.lastError.clear();
                mark_finished(job, t);
                break;
            case Outcome::cancelled:
                job.state = UploadState::cancelled;
                if (job.lastError.empty()) job.lastError = "cancelled by user";
                mark_finished(job, t);
                break;
            case Outcome::failed: {
                static constexpr int64_t kDelays[] = {30000, 60000, 120000, 240000};
                job.progressPct = 0;
                if (job.attempts < std::numeric_limits<int32_t>::max()) job.attempts += 1;
                if (job.attempts >= 5) {
                    job.state = UploadState::failed;
                    mark_finished(job, t);
                } else {
                    job.state = UploadState::retrying;
                    job.nextAttemptAtMs = t + kDelays[std::max(job.attempts, 1) - 1];
                }
                break;
            }
            case Outcome::deferred:
                job.state = UploadState::retrying;
                job.progressPct = 0;
                job.nextAttemptAtMs = t + 30000;
                break;
            case Outcome::requeued:
                job.state = UploadState::queued;
                job.progressPct = 0;
                job.nextAttemptAtMs = t;
                break;
        }
    }

    // -- requests ------------------------------------------------------------

    // The login an attempt works for.
    struct Login {
        uint64_t serial = 0;
        std::string account;
    };

    bool login_ended(const Login& login) const { return login_serial.load() != login.serial; }

    // The API base and the current token while the attempt's login lasts (a
    // renewed token included); empty texts once it ended, so that nothing
    // of the job is ever sent without its account's token.
    std::pair<std::string, std::string> api_and_token(const Login& login) const {
        std::lock_guard<std::mutex> lk(mu);
        if (login_serial.load() != login.serial || auth_token.empty()) return {api_url, ""};
        return {api_url, auth_token};
    }

    // A client with the queue's whole-request limits. A cancellable one also
    // ends when the current job is cancelled; every request of the worker
    // ends when the queue stops (its thread's stop scope).
    void setup_client(HttpClient& http, const std::string& token, bool cancellable, const Login* login = nullptr) {
        HttpClient::Timeouts ordinary = HttpClient::kRequestTimeouts;
        ordinary.total_ms = options.request_deadline_ms;
        HttpClient::Timeouts upload = HttpClient::kUploadTimeouts;
        upload.total_ms = options.upload_deadline_ms;
        http.set_timeouts(ordinary, upload);
        if (!token.empty()) http.set_auth_token(token);
        if (cancellable) {
            http.set_stop_check([this, serial = login ? std::optional<uint64_t>(login->serial) : std::nullopt] {
                return cancel_current.load() || (serial && login_serial.load() != *serial);
            });
        }
    }

    bool do_presign(UploadJob& job, const Login& login, std::string& upload_url, std::string& recording_id,
                    std::string& public_url, std::string& thumb_url, std::string& error) {
        thumb_url.clear();
        const auto [api, token] = api_and_token(login);
        if (api.empty() || token.empty()) {
            error = "api_url or auth_token not set";
            return false;
        }
        const std::string ctype = mime_for_path(job.videoPath);
        json body{{"matchId", job.matchId},
                  {"sizeBytes", job.sizeBytes},
                  {"contentType", ctype},
                  {"kind", job.kind.empty() ? std::string("match") : job.kind}};
        if (!job.parentRecordingId.empty()) body["parentRecordingId"] = job.parentRecordingId;
        if (job.durationMs > 0) body["durationMs"] = job.durationMs;
        const std::string url = api + "/recordings/presign";
        log("[UploadQ] presign POST " + url + " kind=" + (job.kind == "clip" ? "clip" : "match") + " ctype=" + ctype +
            " size=" + std::to_string(job.sizeBytes) + " match=" + job.matchId +
            (job.parentRecordingId.empty() ? "" : " parent=" + job.parentRecordingId));
        HttpClient http;
        setup_client(http, token, true, &login);
        const HttpResponse r = http.post(url, json_text(body), {{"Content-Type", "application/json"}});
        log("[UploadQ] presign resp status=" + std::to_string(r.status) + " success=" + b01(r.ok) +
            " bodyLen=" + std::to_string(r.body.size()));
        if (!r.ok || r.status < 200 || r.status > 299) {
            // The reply body is the service's to word and may quote the upload
            // slot; it stays out of the job and the log.
            error = "HTTP " + std::to_string(r.status) + " " + r.error;
            return false;
        }
        try {
            const json reply = yonu::platform::parse_json(r.body);
            if (!reply.is_object() || !reply.contains("uploadUrl") || !reply.contains("recordingId")) {
                error = "presign response missing fields";
                return false;
            }
            upload_url = reply["uploadUrl"].get<std::string>();
            recording_id = reply["recordingId"].get<std::string>();
            public_url = reply.contains("publicUrl") ? reply["publicUrl"].get<std::string>() : "";
            if (reply.contains("thumbnailUploadUrl") && reply["thumbnailUploadUrl"].is_string()) {
                thumb_url = reply["thumbnailUploadUrl"].get<std::string>();
            }
        } catch (const json::exception& e) {
            error = std::string("parse: ") + e.what();
            return false;
        }
        return true;
    }

    // The older way: the whole file read into memory and sent in one request.
    bool do_put_whole(const std::string& url, const std::string& ctype, const std::string& path, int64_t expected,
                      std::string& error) {
        std::string bytes;
        if (!read_file(path, bytes)) {
            error = "could not read " + path;
            return false;
        }
        if (static_cast<int64_t>(bytes.size()) != expected) {
            log("[UploadQ] size mismatch: expected=" + std::to_string(expected) +
                " actual=" + std::to_string(bytes.size()));
        }
        log("[UploadQ] put PUT " + loggable_url(url) + " ctype=" + ctype + " size=" + std::to_string(bytes.size()) +
            " file=" + path);
        HttpClient http;
        setup_client(http, "", false);
        // The whole file goes in one request: its limit grows with the file.
        HttpClient::Timeouts whole = HttpClient::kRequestTimeouts;
        whole.total_ms =
            HttpClient::upload_deadline_ms(HttpClient::Timeouts{0, 0, 0, 0, options.upload_deadline_ms}, bytes.size());
        http.set_timeouts(whole, HttpClient::kUploadTimeouts);
        const HttpResponse r = http.put(url, bytes, {{"Content-Type", ctype}});
        log("[UploadQ] put resp status=" + std::to_string(r.status) + " success=" + b01(r.ok) +
            (r.error.empty() ? "" : " err=" + redact(r.error, url)));
        if (!r.ok || r.status < 200 || r.status > 299) {
            error = "HTTP " + std::to_string(r.status) + " " + redact(r.error, url);
            return false;
        }
        return true;
    }

    bool do_put(const std::string& url, const std::string& ctype, const std::string& path,
                const std::function<void(unsigned long long, unsigned long long)>& progress, const Login& login,
                std::string& error, bool& cancelled) {
        cancelled = false;
        // The presigned address carries its signature in the query: the log
        // keeps host and path only.
        log("[UploadQ] put PUT " + loggable_url(url) + " ctype=" + ctype +
            " size=" + std::to_string(file_size_utf8(path)) + " file=" + path);
        // The storage host gets no bearer token: a client of its own, without one.
        HttpClient http;
        setup_client(http, "", false);
        auto self = shared_from_this();
        const HttpResponse r = http.put_file(url, path, ctype, progress, [self, login] {
            // The slot is the account's: a logout or another account
            // ends the upload as a cancel would.
            return self->should_stop_current() || self->login_ended(login);
        });
        log("[UploadQ] put resp status=" + std::to_string(r.status) + " success=" + b01(r.ok) +
            (r.cancelled ? " cancelled" : "") + (r.error.empty() ? "" : " err=" + redact(r.error, url)));
        if (r.cancelled) {
            cancelled = true;
            error = "cancelled";
            return false;
        }
        if (!r.ok || r.status < 200 || r.status > 299) {
            error = "HTTP " + std::to_string(r.status) + " " + redact(r.error, url);
            return false;
        }
        return true;
    }

    bool do_finalize(const std::string& recording_id, const UploadJob& job, const Login& login, std::string& error,
                     int32_t* status_out) {
        if (status_out) *status_out = 0;
        const auto [api, token] = api_and_token(login);
        if (api.empty() || token.empty()) {
            error = "api_url or auth_token not set";
            return false;
        }
        std::shared_ptr<RecordingStore> lib;
        {
            std::lock_guard<std::mutex> lk(mu);
            lib = store;
        }
        json events = json::array();
        int64_t duration = job.durationMs;
        int64_t game_id = 0;
        std::string platform_id;
        json side;
        if (read_json_file(job.sidecarPath, side)) {
            if (side.is_object() && side.contains("events") && side["events"].is_array()) {
                events = side["events"];
            }
            if (job.kind == "clip" && lib) {
                if (auto mapped = clip_events_for(side, *lib)) events = std::move(*mapped);
            }
            if (side.is_object()) {
                if (side.contains("durationMs") && side["durationMs"].is_number())
                    duration = side["durationMs"].get<int64_t>();
                if (side.contains("gameId") && side["gameId"].is_number()) game_id = side["gameId"].get<int64_t>();
                if (side.contains("platformId") && side["platformId"].is_string())
                    platform_id = side["platformId"].get<std::string>();
            }
        }
        json body{{"eventsJson", events}};
        if (duration > 0) body["durationMs"] = duration;
        if (game_id > 0) body["gameId"] = game_id;
        if (!platform_id.empty()) body["platformId"] = platform_id;
        if (!job.description.empty()) body["description"] = job.description;
        const std::string url = api + "/recordings/" + percent_encode(recording_id) + "/finalize";
        log("[UploadQ] finalize POST " + url + " events=" + std::to_string(events.size()) +
            " durationMs=" + std::to_string(duration) + (game_id > 0 ? " gameId=" + std::to_string(game_id) : ""));
        HttpClient http;
        setup_client(http, token, true);
        const HttpResponse r = http.post(url, json_text(body), {{"Content-Type", "application/json"}});
        if (status_out) *status_out = r.status;
        log("[UploadQ] finalize resp status=" + std::to_string(r.status) + " success=" + b01(r.ok) +
            " bodyLen=" + std::to_string(r.body.size()));
        if (!r.ok || r.status < 200 || r.status > 299) {
            error = "HTTP " + std::to_string(r.status) + " " + r.error;
            return false;
        }
        return true;
    }

    std::optional<json> clip_events_for(const json& clip, RecordingStore& lib) {
        if (!clip.is_object()) return std::nullopt;
        const int64_t parent_game = clip.value<int64_t>("parentGameId", 0);
        if (parent_game <= 0) return std::nullopt;
        const LocalRecording parent = lib.find_match_by_game_id(parent_game);
        json parent_side;
        if (parent.sidecarPath.empty() || !read_json_file(parent.sidecarPath, parent_side)) {
            return std::nullopt;
        }
        auto mapped = clip_events_from_parent(clip, parent_side);
        if (mapped) log("[UploadQ] clip events from parent: " + std::to_string(mapped->size()));
        return mapped;
    }

    // The recording is told off under its own account's login only (a job
    // of no account yet is the logged-in one's, as when it is taken up).
    void abort_server(const std::string& recording_id, const std::string& owner) {
        if (recording_id.empty()) return;
        std::string api, token;
        {
            std::lock_guard<std::mutex> lk(mu);
            api = api_url;
            if (owner.empty() || owner == account) token = auth_token;
        }
        if (api.empty() || token.empty()) {
            log("[UploadQ] abort " + recording_id + " not sent: its account is not logged in");
            return;
        }
        // Not cancellable: it is what a cancel sends.
        HttpClient http;
        setup_client(http, token, false);
        const HttpResponse r = http.post(api + "/recordings/" + percent_encode(recording_id) + "/abort", "{}",
                                         {{"Content-Type", "application/json"}});
        log("[UploadQ] abort " + recording_id + " status=" + std::to_string(r.status));
    }

    std::string resolve_parent_recording_id(const std::string& match_id, const Login& login) {
        if (match_id.empty()) return {};
        {
            std::lock_guard<std::mutex> lk(mu);
            for (const auto& j : jobs) {
                if (j.kind == "match" && j.matchId == match_id && !j.cloudRecordingId.empty() &&
                    j.account == login.account) {
                    return j.cloudRecordingId;
                }
            }
        }
        const auto [api, token] = api_and_token(login);
        if (api.empty() || token.empty()) return {};
        HttpClient http;
        setup_client(http, token, true, &login);
        // The match id is outside input: encoded, it stays one path segment.
        const HttpResponse r = http.get(api + "/recordings/by-match/" + percent_encode(match_id));
        if (r.ok && r.status == 200) {
            try {
                const json reply = yonu::platform::parse_json(r.body);
                if (reply.is_object() && reply.contains("id") && reply["id"].is_string()) {
                    return reply["id"].get<std::string>();
                }
            } catch (const json::exception&) {}
            return {};
        }
        log("[UploadQ] by-match lookup failed status=" + std::to_string(r.status));
        return {};
    }

    // -- re-cut --------------------------------------------------------------

    // The length of a montage: the sum of its segments, 0 when unknown.
    static int64_t montage_length(const json& side) {
        auto it = side.find("segments");
        if (it == side.end() || !it->is_array()) return 0;
        int64_t total = 0;
        for (const auto& seg : *it) {
            if (!seg.is_object()) continue;
            auto s = seg.find("startMs");
            auto e = seg.find("endMs");
            if (s == seg.end() || e == seg.end() || !s->is_number_integer() || !e->is_number_integer()) continue;
            const int64_t a = s->get<int64_t>();
            const int64_t b = e->get<int64_t>();
            if (a >= 0 && b > a && b - a < (int64_t{1} << 40)) total += b - a;
        }
        return total;
    }

    // An adjusted clip ("needsRecut") is cut again from its parent recording
    // so that what is uploaded matches its sidecar. When that cannot be done
    // `reason` says why and nothing may be uploaded: the whole clip would
    // publish what the user cut away. `permanent` when no later attempt can
    // do better (the range or the parent is gone for good).
    void recut(const UploadJob& job, const std::string& ffmpeg, RecordingStore& lib, std::string& recut_file,
               std::string& reason, bool& permanent) {
        json side;
        if (!read_json_file(job.sidecarPath, side) || !side.is_object()) return;
        if (!side.value("needsRecut", false)) return;
        permanent = true;
        const int64_t parent_game = side.value<int64_t>("parentGameId", 0);
        const int64_t start = side.value<int64_t>("startMs", 0);
        const int64_t end = side.value<int64_t>("endMs", 0);
        if (!(parent_game > 0 && start + 500 < end)) {
            reason = "invalid bounds";
            log("[UploadQ] recut skip: invalid bounds parentGameId=" + std::to_string(parent_game) +
                " start=" + std::to_string(start) + " end=" + std::to_string(end));
            return;
        }
        // A montage's range is on its own timeline, which is not the match's:
        // it is cut out of the montage itself (whose sound is already mixed
        // and whose keys are already burned in).
        const auto montage_it = side.find("montage");
        const bool montage = montage_it != side.end() && montage_it->is_boolean() && montage_it->get<bool>();
        LocalRecording parent;
        if (montage) {
            parent.path = job.videoPath;
            parent.durationMs = montage_length(side);
            if (!file_exists(parent.path)) {
                reason = "montage video missing";
                log("[UploadQ] recut: montage sumiu " + parent.path);
                return;
            }
            log("[UploadQ] recut starting montage=" + parent.path + " range=" + std::to_string(start) + ".." +
                std::to_string(end) + "ms");
        } else {
            parent = lib.find_match_by_game_id(parent_game);
            if (parent.path.empty() || !file_exists(parent.path)) {
                reason = "parent match unavailable (already rotated)";
                log("[UploadQ] recut: parent rotated parentGameId=" + std::to_string(parent_game));
                return;
            }
            log("[UploadQ] recut starting parent=" + parent.path + " range=" + std::to_string(start) + ".." +
                std::to_string(end) + "ms");
        }
        if (!clamp_clip_range(start, end, parent.durationMs).ok) {
            reason = "range too short for a cut";
            log("[UploadQ] recut: o trecho e curto demais para o corte (" + std::to_string(start) + ".." +
                std::to_string(end) + "ms)");
            return;
        }
        permanent = false;
        if (options.recut) {
            const std::string out = options.recut(UploadRecutRequest{ffmpeg, parent.path, job.videoPath, start, end});
            if (!out.empty()) {
                log("[UploadQ] re-cut ok " + out);
                recut_file = out;
            } else {
                reason = "ffmpeg re-cut failed";
            }
            return;
        }
        ClipCutInput in;
        in.videoPath = parent.path;
        in.outDir = lib.tmp_dir();
        if (in.outDir.empty()) {
            reason = "scratch folder unusable";
            log("[UploadQ] recut: clips/_tmp nao e uma pasta de verdade (um link?); corte nao feito");
            return;
        }
        in.ffmpegPath = ffmpeg;
        in.startMs = start;
        in.endMs = end;
        in.durationMs = parent.durationMs;
        in.gameId = parent_game;
        in.outputName = std::filesystem::path(job.videoPath).stem().string() + ".recut";
        in.videoOnly = true;
        if (montage) {
            // Nothing else applies: the montage holds one mixed sound and its keys.
        } else if (side.contains("remixTracks") && side["remixTracks"].is_array()) {
            for (const auto& t : side["remixTracks"]) {
                if (t.is_number_integer()) in.remixTracks.push_back(t.get<int32_t>());
            }
        }
        in.remixSeparate = !montage && side.value("remixSeparate", false);
        if (!montage && side.value("burnKeys", false)) {
            json parent_side;
            if (read_json_file(parent.sidecarPath, parent_side) && parent_side.is_object() &&
                parent_side.contains("inputKeys") && parent_side["inputKeys"].is_array() &&
                !parent_side["inputKeys"].empty()) {
                in.burnKeys = true;
                in.webUrl = platform::web_origin();
                in.inputKeys = parent_side["inputKeys"];
                in.keysX = side.value("keysX", 2.0);
                in.keysY = side.value("keysY", 66.0);
            } else {
                log("[UploadQ] recut sem a trilha de teclas do pai; sai sem elas");
            }
        }
        const ClipGenerated out = ClipGenerator::cut_single(in);
        if (!out.videoPath.empty()) {
            log("[UploadQ] re-cut ok " + out.videoPath);
            recut_file = out.videoPath;
        } else {
            reason = "ffmpeg re-cut failed";
        }
    }

    // -- one attempt ---------------------------------------------------------

    Outcome process_job(UploadJob& job) {
        if (is_cancelled(job.localId)) return Outcome::cancelled;
        Login login;
        std::string api, token;
        {
            std::lock_guard<std::mutex> lk(mu);
            api = api_url;
            token = auth_token;
            login.serial = login_serial.load();
            login.account = account;
        }
        if (api.empty() || token.empty()) {
            job.lastError = kWaitingForLogin;
            log("[UploadQ] deferred " + job.localId + ": apiUrl=" + b01(!api.empty()) +
                " token=" + b01(!token.empty()));
            return Outcome::deferred;
        }
        if (job.account.empty()) {
            job.account = login.account;
            log("[UploadQ] " + job.localId + " had no account: now the logged-in one's");
            publish_progress(job, true);
        } else if (job.account != login.account) {
            // Another account's recording never reaches this library; it
            // waits, visibly, for its own account's login.
            job.lastError = kWaitingForOwnLogin;
            log("[UploadQ] held " + job.localId + ": queued by another account");
            return Outcome::deferred;
        }
        // The login ended during the attempt: nothing more is sent, and the
        // job is taken up again by whoever is logged in next (if it is theirs).
        auto left_login = [&] {
            job.lastError = kWaitingForLogin;
            log("[UploadQ] " + job.localId + ": login ended during the attempt, nothing more sent");
            return Outcome::requeued;
        };

        auto finalize_failed = [&](int32_t status) {
            return status >= 400 && status <= 499 && status != 408 && status != 429;
        };

        if (job.putDone && !job.cloudRecordingId.empty()) {
            job.progressPct = 85;
            publish_progress(job, false);
            std::string err;
            int32_t status = 0;
            if (do_finalize(job.cloudRecordingId, job, login, err, &status)) return Outcome::done;
            // A request the stop cut short is no failed attempt.
            if (stop_flag.load()) return Outcome::requeued;
            if (login_ended(login)) return left_login();
            job.lastError = "finalize: " + err;
            if (finalize_failed(status)) {
                log("[UploadQ] finalize rejected (" + std::to_string(status) +
                    ") \xE2\x80\x94 dropping cloud id, will re-presign");
                job.putDone = false;
                job.cloudRecordingId.clear();
                job.publicUrl.clear();
            }
            return Outcome::failed;
        }

        if (job.kind == "clip" && job.parentRecordingId.empty()) {
            const std::string parent = resolve_parent_recording_id(job.matchId, login);
            if (!parent.empty()) {
                job.parentRecordingId = parent;
                log("[UploadQ] resolved parent " + parent + " for match=" + job.matchId);
            }
        }

        std::string recut_file;
        {
            std::string ffmpeg;
            std::shared_ptr<RecordingStore> lib;
            {
                std::lock_guard<std::mutex> lk(mu);
                ffmpeg = ffmpeg_path;
                lib = store;
            }
            if (job.kind == "clip" && !ffmpeg.empty() && lib) {
                std::string reason;
                bool permanent = false;
                recut(job, ffmpeg, *lib, recut_file, reason, permanent);
                if (!reason.empty() && recut_file.empty()) {
                    job.lastError = "recut failed: " + reason;
                    log("[UploadQ] " + job.localId + ": o clipe ajustado nao foi cortado de novo (" + reason +
                        "); nada enviado");
                    // What cannot be cut ever ends the job now instead of after its retries.
                    if (permanent) job.attempts = std::max(job.attempts, int32_t{4});
                    return Outcome::failed;
                }
            }
        }
        auto stop_outcome = [&] { return stop_flag.load() ? Outcome::requeued : Outcome::cancelled; };
        auto cloud_reset = [&](bool abort) {
            if (abort) abort_server(job.cloudRecordingId, job.account);
            job.cloudRecordingId.clear();
            job.publicUrl.clear();
            job.putDone = false;
        };

        if (should_stop_current()) {
            remove_if_set(recut_file);
            return stop_outcome();
        }
        if (login_ended(login)) {
            remove_if_set(recut_file);
            return left_login();
        }

        const std::string upload_file = recut_file.empty() ? job.videoPath : recut_file;
        const int64_t size = file_size_utf8(upload_file);
        if (size < 1) {
            job.lastError = "could not stat " + upload_file;
            remove_if_set(recut_file);
            return Outcome::failed;
        }
        const std::string ctype = mime_for_path(upload_file);
        job.sizeBytes = size;
        job.progressPct = 5;
        publish_progress(job, false);

        UploadJob presign_job = job;
        presign_job.videoPath = upload_file;
        presign_job.sizeBytes = size;
        std::string upload_url, recording_id, public_url, thumb_url, err;
        if (!do_presign(presign_job, login, upload_url, recording_id, public_url, thumb_url, err)) {
            remove_if_set(recut_file);
            if (stop_flag.load()) return Outcome::requeued;
            if (login_ended(login)) return left_login();
            job.lastError = "presign: " + err;
            return Outcome::failed;
        }
        job.cloudRecordingId = recording_id;
        job.publicUrl = public_url;
        job.putDone = false;
        job.progressPct = 15;
        publish_progress(job, true);

        if (should_stop_current()) {
            cloud_reset(!stop_flag.load());
            remove_if_set(recut_file);
            return stop_outcome();
        }
        if (login_ended(login)) {
            // The slot cannot be given back without the account's token.
            cloud_reset(false);
            remove_if_set(recut_file);
            return left_login();
        }

        bool published_once = false;
        int64_t last_publish = 0;
        auto on_progress = [&](unsigned long long sent, unsigned long long total) {
            int32_t p = 15;
            if (total > 0) {
                p = static_cast<int32_t>(std::clamp<unsigned long long>(15 + sent * 60 / total, 15, 75));
            }
            const int64_t t = now();
            if (p != job.progressPct && (!published_once || t - last_publish >= 500)) {
                published_once = true;
                last_publish = t;
                job.progressPct = p;
                publish_progress(job, false);
            }
        };
        bool cancelled = false;
        const bool put_ok = options.streamed_put
                                ? do_put(upload_url, ctype, upload_file, on_progress, login, err, cancelled)
                                : do_put_whole(upload_url, ctype, upload_file, job.sizeBytes, err);
        if (!put_ok) {
            remove_if_set(recut_file);
            if (stop_flag.load() || (cancelled && !login_ended(login))) {
                cloud_reset(!stop_flag.load());
                return stop_outcome();
            }
            if (login_ended(login)) {
                cloud_reset(false);
                return left_login();
            }
            job.lastError = "put: " + err;
            cloud_reset(true);
            return Outcome::failed;
        }
        if (options.finalize_only_resume) job.putDone = true;
        job.progressPct = 75;
        publish_progress(job, true);

        if (options.thumbnail_put && job.kind == "clip" && !thumb_url.empty() && !should_stop_current() &&
            !login_ended(login)) {
            std::filesystem::path thumb(job.videoPath);
            thumb.replace_extension(".jpg");
            const std::string thumb_path = thumb.string();
            if (file_exists(thumb_path)) {
                std::string terr;
                bool tcancel = false;
                if (do_put(thumb_url, "image/jpeg", thumb_path, nullptr, login, terr, tcancel)) {
                    log("[UploadQ] thumb uploaded " + thumb_path);
                } else {
                    log("[UploadQ] thumb upload failed (best-effort): " + terr);
                }
            } else {
                log("[UploadQ] thumb file missing: " + thumb_path);
            }
        }

        job.progressPct = 85;
        publish_progress(job, false);

        if (should_stop_current()) {
            remove_if_set(recut_file);
            if (stop_flag.load()) return Outcome::requeued;
            cloud_reset(true);
            return Outcome::cancelled;
        }
        if (login_ended(login)) {
            // Uploaded: the account's next login only finalizes it.
            remove_if_set(recut_file);
            if (!job.putDone) cloud_reset(false);
            return left_login();
        }

        int32_t status = 0;
        if (do_finalize(recording_id, job, login, err, &status)) {
            remove_if_set(recut_file);
            return Outcome::done;
        }
        remove_if_set(recut_file);
        if (stop_flag.load()) return Outcome::requeued;
        if (login_ended(login)) {
            if (!job.putDone) cloud_reset(false);
            return left_login();
        }
        job.lastError = "finalize: " + err;
        if (finalize_failed(status)) cloud_reset(false);
        return Outcome::failed;
    }

    // -- worker --------------------------------------------------------------

    bool keep_running(uint64_t gen) const { return !stop_flag.load() && generation.load() == gen; }

    // Sends the aborts cancels left for the worker (queue lock not held).
    void send_pending_aborts(uint64_t gen) {
        for (;;) {
            PendingAbort next;
            {
                std::lock_guard<std::mutex> lk(mu);
                if (pending_aborts.empty() || !keep_running(gen)) return;
                next = pending_aborts.front();
                pending_aborts.erase(pending_aborts.begin());
            }
            abort_server(next.recording_id, next.account);
        }
    }

    void worker_main(uint64_t gen) {
        log("[UploadQ] worker started");
        // Every request of this thread ends at once when the queue stops, so
        // that stop() never leaves it on the network.
        const HttpClient::ThreadStopScope stop_scope([this, gen] { return !keep_running(gen); });
        while (keep_running(gen)) {
            send_pending_aborts(gen);
            std::unique_lock<std::mutex> lk(mu);
            if (!pending_aborts.empty()) continue;
            const int64_t t = now();
            UploadJob* picked = nullptr;
            std::optional<int64_t> deadline;
            for (auto& j : jobs) {
                if (j.state != UploadState::queued && j.state != UploadState::retrying) continue;
                if (j.nextAttemptAtMs <= t) {
                    picked = &j;
                    break;
                }
                if (!deadline || j.nextAttemptAtMs < *deadline) deadline = j.nextAttemptAtMs;
            }

            if (picked) {
                picked->state = UploadState::uploading;
                UploadJob job = *picked;
                current_id = job.localId;
                cancel_current.store(false);
                save_locked();
                lk.unlock();
                log("[UploadQ] picked " + job.localId + " kind=" + job.kind + " match=" + job.matchId +
                    " attempts=" + std::to_string(job.attempts) + " size=" + std::to_string(job.sizeBytes) +
                    (job.putDone ? " (finalize only)" : "") + " path=" + job.videoPath);
                notify();

                Outcome outcome = Outcome::failed;
                try {
                    outcome = process_job(job);
                } catch (const std::exception& e) {
                    job.lastError = std::string("exception: ") + e.what();
                    log("[UploadQ] EXCEPTION in process_job " + job.localId + ": " + e.what());
                    outcome = Outcome::failed;
                }
                apply_outcome(job, outcome);
                log("[UploadQ] outcome " + job.localId + " state=" + state_str(job.state) + " attempts=" +
                    std::to_string(job.attempts) + (job.lastError.empty() ? "" : " err=" + job.lastError) +
                    (job.state == UploadState::retrying ? " retryAt=" + std::to_string(job.nextAttemptAtMs) : ""));
                std::string to_abort, to_abort_account;
                lk.lock();
                if (UploadJob* e = find_locked(job.localId)) {
                    if (e->state == UploadState::cancelled && job.state != UploadState::cancelled) {
                        // The user cancelled while the attempt ran: the cancel wins.
                        e->cloudRecordingId.clear();
                        e->publicUrl.clear();
                        e->putDone = false;
                        to_abort = job.cloudRecordingId;
                        to_abort_account = job.account;
                    } else {
                        *e = job;
                    }
                }
                if (current_id == job.localId) current_id.clear();  // a newer worker may have its own
                prune_locked();
                save_locked();
                lk.unlock();
                if (!to_abort.empty()) abort_server(to_abort, to_abort_account);
                notify();
                continue;
            }

            if (!deadline) {
                work_cv.wait(lk, [&] {
                    if (!keep_running(gen) || !pending_aborts.empty()) return true;
                    return std::any_of(jobs.begin(), jobs.end(), [](const UploadJob& j) {
                        return j.state == UploadState::queued || j.state == UploadState::retrying;
                    });
                });
            } else {
                // A job that becomes due sooner (a new one, a retry asked for)
                // ends the wait early.
                const auto sooner = [&] {
                    return !keep_running(gen) || !pending_aborts.empty() ||
                           std::any_of(jobs.begin(), jobs.end(), [&](const UploadJob& j) {
                               return (j.state == UploadState::queued || j.state == UploadState::retrying) &&
                                      j.nextAttemptAtMs < *deadline;
                           });
                };
                while (keep_running(gen)) {
                    const int64_t n = now();
                    if (n >= *deadline) break;
                    // Waits come in bounded steps: a time far ahead must neither
                    // overflow the wait nor make it return at once.
                    if (clock->wait_for(work_cv, lk, std::chrono::milliseconds(std::min(*deadline - n, kMaxWaitMs)),
                                        sooner))
                        break;
                }
            }
        }
        log("[UploadQ] worker exiting");
        if (generation.load() != gen) return;  // a newer worker owns the done flag
        {
            std::lock_guard<std::mutex> lk(done_mu);
            worker_done = true;
        }
        done_cv.notify_all();
    }
};

// ---------------------------------------------------------------------------
// UploadQueue

UploadQueue::UploadQueue(std::shared_ptr<platform::Clock> clock, UploadQueueOptions options)
    : core_(std::make_shared<Core>(clock ? std::move(clock) : platform::real_clock(), std::move(options))) {}

UploadQueue::~UploadQueue() { stop(); }

void UploadQueue::set_api_url(const std::string& url) {
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->api_url = url;
}

void UploadQueue::set_queue_file(const std::string& path) {
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->queue_file = path;
}

void UploadQueue::set_store(std::shared_ptr<RecordingStore> store) {
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->store = std::move(store);
}

void UploadQueue::set_ffmpeg_path(const std::string& path) {
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->ffmpeg_path = path;
}

void UploadQueue::set_listener(Listener listener) {
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->listener = std::move(listener);
}

void UploadQueue::set_auth_token(const std::string& token) {
    {
        std::lock_guard<std::mutex> lk(core_->mu);
        core_->take_login_locked(token);
    }
    core_->work_cv.notify_all();
}

void UploadQueue::renew_auth_token(const std::string& token) {
    {
        std::lock_guard<std::mutex> lk(core_->mu);
        Core& c = *core_;
        const std::string renewed = upload_account_of(token);
        const bool another_account = names_its_subject(c.account) && names_its_subject(renewed) && renewed != c.account;
        if (c.auth_token.empty() || token.empty() || another_account) {
            c.take_login_locked(token);
        } else if (token != c.auth_token) {
            // The login goes on: its jobs, and the attempt under way, with it.
            for (auto& j : c.jobs) {
                if (j.account == c.account) j.account = renewed;
            }
            c.auth_token = token;
            c.account = renewed;
            c.save_locked();
        }
    }
    core_->work_cv.notify_all();
}

void UploadQueue::start() {
    Core& c = *core_;
    if (c.running.exchange(true)) return;
    std::string scratch;
    {
        std::lock_guard<std::mutex> lk(c.mu);
        c.load_locked();
        const int64_t t = c.now();
        // A worker that stop() left behind may still be uploading its job;
        // that job stays in its hands rather than being sent a second time.
        const bool left_behind = !c.current_id.empty();
        std::set<std::string> seen;
        for (auto& j : c.jobs) {
            // Every job needs its own id, or two of them answer to one.
            if (j.localId.empty() || !seen.insert(j.localId).second) {
                const std::string old = j.localId;
                j.localId = make_local_id();
                seen.insert(j.localId);
                log("[UploadQ] load: id \"" + old + "\" repeated or empty, now " + j.localId);
            }
            j.nextAttemptAtMs = std::clamp<int64_t>(j.nextAttemptAtMs, 0, t + kMaxLoadedDelayMs);
            if (j.state == UploadState::uploading && !(left_behind && j.localId == c.current_id)) {
                j.state = UploadState::queued;
                j.progressPct = 0;
            }
        }
        c.prune_locked();
        c.save_locked();
        if (c.store && c.options.clear_scratch_at_start) scratch = c.store->tmp_dir();
    }
    if (!scratch.empty()) {
        std::error_code ec;
        if (std::filesystem::symlink_status(scratch, ec).type() == std::filesystem::file_type::directory) {
            for (const auto& e : std::filesystem::directory_iterator(scratch, ec)) {
                std::error_code ec2;
                if (e.symlink_status(ec2).type() == std::filesystem::file_type::regular)
                    std::filesystem::remove(e.path(), ec2);
            }
        }
    }
    c.stop_flag.store(false);
    {
        std::lock_guard<std::mutex> lk(c.done_mu);
        c.worker_done = false;
    }
    const uint64_t gen = ++c.generation;
    c.worker = std::thread([core = core_, gen] { core->worker_main(gen); });
    c.notify();
}

void UploadQueue::stop() {
    Core& c = *core_;
    if (!c.running.exchange(false)) return;
    c.stop_flag.store(true);
    {
        // Taking the lock orders the flag before the worker's next wait.
        std::lock_guard<std::mutex> lk(c.mu);
    }
    c.work_cv.notify_all();
    if (!c.worker.joinable()) return;
    bool finished = false;
    {
        // Real time on purpose: this bounds a shutdown, and a worker that is
        // merely busy must get its two seconds whatever clock drives the jobs.
        std::unique_lock<std::mutex> lk(c.done_mu);
        finished = c.done_cv.wait_for(lk, std::chrono::milliseconds(2000), [&] { return c.worker_done; });
    }
    {
        std::lock_guard<std::mutex> lk(c.mu);
        for (const auto& a : c.pending_aborts)
            log("[UploadQ] abort " + a.recording_id + " still to send: queue stopped");
    }
    if (finished) {
        c.worker.join();
        return;
    }
    log("[UploadQ] worker did not finish in 2s \xE2\x80\x94 detaching");
    c.worker.detach();
    // The worker keeps the core alive, and a job it is working on keeps its
    // own reference to the store; the caller's listener it must not reach
    // any more.
    std::lock_guard<std::mutex> lk(c.mu);
    c.listener = nullptr;
    c.store = nullptr;
}

std::string UploadQueue::enqueue(const UploadJob& in) {
    Core& c = *core_;
    if (in.videoPath.empty() || !file_exists(in.videoPath)) {
        log("[UploadQ] enqueue rejected: missing video_path " + in.videoPath);
        return "";
    }
    UploadJob job = in;
    if (job.localId.empty()) job.localId = make_local_id();
    if (job.kind.empty()) job.kind = "match";
    const int64_t t = c.now();
    job.enqueuedAtMs = t;
    job.nextAttemptAtMs = t;
    job.attempts = 0;
    job.state = UploadState::queued;
    job.progressPct = 0;
    job.lastError.clear();
    job.cloudRecordingId.clear();
    job.publicUrl.clear();
    job.putDone = false;
    job.finishedAtMs = 0;
    if (job.sizeBytes < 1) job.sizeBytes = file_size_utf8(job.videoPath);
    {
        std::lock_guard<std::mutex> lk(c.mu);
        for (const auto& j : c.jobs) {
            if (j.videoPath == job.videoPath && is_pending(j.state)) return j.localId;
        }
        // The job is the logged-in account's (nobody's while logged out).
        job.account = c.account;
        c.jobs.push_back(job);
        c.save_locked();
    }
    c.work_cv.notify_all();
    c.notify();
    log("[UploadQ] enqueued " + job.localId + " match=" + job.matchId + " path=" + job.videoPath);
    return job.localId;
}

bool UploadQueue::cancel(const std::string& id) {
    Core& c = *core_;
    std::string cloud;
    bool current = false;
    {
        std::lock_guard<std::mutex> lk(c.mu);
        UploadJob* j = c.find_locked(id);
        if (!j) return false;
        cloud = j->cloudRecordingId;
        current = !c.current_id.empty() && c.current_id == id;
        j->state = UploadState::cancelled;
        j->lastError = "cancelled by user";
        c.mark_finished(*j, c.now());
        if (current) c.cancel_current.store(true);
        // The caller is often the UI thread: the service hears of it from the
        // worker, whatever the network does.
        if (!current && !cloud.empty()) c.pending_aborts.push_back({cloud, j->account});
        c.save_locked();
    }
    c.work_cv.notify_all();
    c.notify();
    return true;
}

bool UploadQueue::retry(const std::string& id) {
    Core& c = *core_;
    {
        std::lock_guard<std::mutex> lk(c.mu);
        if (UploadJob* j = c.find_locked(id)) {
            if (j->state != UploadState::failed) return false;
            j->attempts = 0;
            j->state = UploadState::queued;
            j->progressPct = 0;
            j->finishedAtMs = 0;
            j->lastError.clear();
            j->nextAttemptAtMs = c.now();
            c.save_locked();
        }
    }
    c.work_cv.notify_all();
    c.notify();
    return true;
}

std::vector<UploadJob> UploadQueue::snapshot() const {
    std::lock_guard<std::mutex> lk(core_->mu);
    return core_->jobs;
}

std::set<std::string> UploadQueue::pending_video_paths() const {
    std::lock_guard<std::mutex> lk(core_->mu);
    std::set<std::string> out;
    for (const auto& j : core_->jobs) {
        if (is_pending(j.state)) out.insert(j.videoPath);
    }
    return out;
}

std::string UploadQueue::state_str(UploadState s) {
    switch (s) {
        case UploadState::queued:
            return "queued";
        case UploadState::uploading:
            return "uploading";
        case UploadState::retrying:
            return "retrying";
        case UploadState::completed:
            return "completed";
        case UploadState::failed:
            return "failed";
        case UploadState::cancelled:
            return "cancelled";
    }
    return "unknown";
}

int64_t UploadQueue::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string UploadQueue::make_local_id() {
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    uint64_t v;
    {
        std::lock_guard<std::mutex> lk(mu);
        v = gen();
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "ul_%016llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace yonu
