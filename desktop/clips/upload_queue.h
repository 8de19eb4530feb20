#pragma once
// The persistent upload queue: match recordings and clips waiting to reach
// the service, kept in upload-queue.json so they survive restarts, and
// worked off one at a time by a single worker thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"

namespace yonu {

class RecordingStore;

enum class UploadState : int32_t {
    queued = 0,
    uploading = 1,
    retrying = 2,
    completed = 3,
    failed = 4,
    cancelled = 5,
};

struct UploadJob {
    std::string localId;  // "ul_" + 16 lowercase hex digits
    std::string matchId;  // platform id + "_" + game id
    std::string videoPath;
    std::string sidecarPath;
    std::string kind;               // "match" or "clip"
    std::string parentRecordingId;  // a clip's parent on the service
    int64_t sizeBytes = 0;
    int64_t durationMs = 0;
    int64_t enqueuedAtMs = 0;
    int64_t nextAttemptAtMs = 0;
    int32_t attempts = 0;
    UploadState state = UploadState::queued;
    int32_t progressPct = 0;
    std::string lastError;
    std::string description;
    std::string cloudRecordingId;
    std::string publicUrl;
    bool putDone = false;  // only finalize remains
    int64_t finishedAtMs = 0;
    // The account that queued the job (upload_account_of its login's token):
    // only that account's login uploads it. Empty for a job queued while
    // nobody was logged in, or read from a file written before jobs had
    // owners: the first login that takes it up makes it its own.
    std::string account;
};

// What a caller's own clip maker needs to cut a clip again from its parent
// match: it returns the new file, or an empty path when the cut failed (and
// leaves nothing behind then).
struct UploadRecutRequest {
    std::string ffmpegPath;
    std::string parentPath;
    std::string clipPath;  // the clip being re-cut, whose name the new file may take
    int64_t startMs = 0;
    int64_t endMs = 0;
};

// How the queue works; the defaults are the desktop's. The earlier build
// sets the older ways.
struct UploadQueueOptions {
    // Streams the file from disk, reporting progress and stopping when the
    // job is cancelled; otherwise the whole file is read into memory and sent
    // in one PUT with neither.
    bool streamed_put = true;
    // A job whose PUT went through is resumed by finalizing it only.
    bool finalize_only_resume = true;
    // Jobs record when they finished, and finished jobs are kept for a week
    // from then rather than from when they were queued.
    bool record_finish_time = true;
    // A clip's thumbnail is sent after its video.
    bool thumbnail_put = true;
    // The queue file holds "description", "putDone" and "finishedAtMs" too.
    bool extended_queue_file = true;
    // The queue file is saved as every settings file is (an in-place write
    // when the rename cannot be done); otherwise only through a fresh
    // temporary and a rename, each failed step logged and the old file kept.
    bool atomic_queue_file = true;
    // start() empties the recordings library's scratch folder.
    bool clear_scratch_at_start = true;
    // Whole-request limits besides the transport's no-progress ones, so that
    // a peer trickling a byte now and then cannot hold the worker and every
    // job behind it: each service request (presign, finalize, abort, parent
    // look-up) ends after request_deadline_ms; a file upload after
    // upload_deadline_ms plus a second per 32 KiB of the file.
    int request_deadline_ms = 30000;
    int upload_deadline_ms = 120000;
    // Cuts a clip that asks for it again from its parent; unset, the
    // desktop's clip generator does it in the library's scratch folder.
    std::function<std::string(const UploadRecutRequest&)> recut;
};

class UploadQueue {
public:
    enum class Outcome : int32_t { done = 0, cancelled = 1, failed = 2, deferred = 3, requeued = 4 };
    using Listener = std::function<void(const std::vector<UploadJob>&)>;

    // The clock drives the worker's waits, the retry times and the stop
    // time-out; tests hand in a fake one.
    explicit UploadQueue(std::shared_ptr<platform::Clock> clock = platform::real_clock(),
                         UploadQueueOptions options = {});
    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    void set_api_url(const std::string& url);
    void set_queue_file(const std::string& path);
    // Shared: a worker left behind by stop() may still be re-cutting a clip
    // with it.
    void set_store(std::shared_ptr<RecordingStore> store);
    void set_ffmpeg_path(const std::string& path);
    void set_listener(Listener listener);
    // A login, a logout (empty) or another account: every request of an
    // attempt begun under the old token is the last one the attempt makes,
    // and only the jobs of the new token's account (or of no account yet)
    // are taken up; those waiting for that login become due at once.
    void set_auth_token(const std::string& token);
    // The same login's new token (the page renewing it): the jobs of the
    // old token's account go on under the new one, unless both tokens name
    // their account and the names differ, which is another account's login.
    void renew_auth_token(const std::string& token);

    void start();
    void stop();

    std::string enqueue(const UploadJob& job);
    bool cancel(const std::string& localId);
    bool retry(const std::string& localId);
    std::vector<UploadJob> snapshot() const;
    std::set<std::string> pending_video_paths() const;

    static std::string state_str(UploadState s);
    static int64_t now_ms();
    static std::string make_local_id();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The key of the account a bearer token speaks for, as jobs record it: the
// token's subject when it is a signed token that names one, else the token
// itself; a digest either way, so the queue file holds nothing that logs in.
// Empty for an empty token.
std::string upload_account_of(const std::string& token);

// "video/webm" for a ".webm" path in any letter case, else "video/mp4".
std::string mime_for_path(const std::string& path);

// False for an empty path, an unreadable file or invalid JSON.
bool read_json_file(const std::string& path, nlohmann::json& out);

// The queue file's form of one job and back. job_from_json throws
// nlohmann::json exceptions for a key holding the wrong type.
nlohmann::json upload_job_to_json(const UploadJob& job);
// The keys a queue file without the extended form leaves out.
inline constexpr const char* kExtendedQueueFileKeys[] = {"description", "putDone", "finishedAtMs"};
UploadJob upload_job_from_json(const nlohmann::json& element);

// Reads a queue file's text: the jobs up to the first bad element. Returns
// false, with the parser's message, when the text or an element was bad.
bool parse_queue_text(const std::string& text, std::vector<UploadJob>& jobs, std::string& error);

// The parent match's events placed on a clip's (or montage's) own timeline,
// or nothing when the clip's ranges or the parent's events are unusable.
std::optional<nlohmann::json> clip_events_from_parent(const nlohmann::json& clipSidecar,
                                                      const nlohmann::json& parentSidecar);

// scheme://host[:port]/path of a URL, without its query: what a log may
// show of a presigned address.
std::string loggable_url(const std::string& url);

}  // namespace yonu
