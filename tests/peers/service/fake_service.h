#pragma once
// The service's recording API and its object storage, faked on one HTTPS
// loopback server: presign, presigned PUT (video and thumbnail), finalize,
// abort and the by-match look-up, with scripted failures.
//
//   yonu::peers::FakeService svc;
//   ASSERT_TRUE(svc.start());
//   queue.set_api_url(svc.api_base());     // trust svc.ca_file()
//   svc.script_finalize({422});            // first finalize answered 422
//
// The storage routes remember whether any request arrived with an
// Authorization header (the presigned PUT must never carry the bearer).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/peer_server.h"

namespace yonu::peers {

class FakeService {
public:
    FakeService();
    ~FakeService();

    bool start();
    void stop();
    // https://127.0.0.1:<port>/api
    std::string api_base() const;
    std::string ca_file() const;
    PeerServer& server() { return server_; }

    // Statuses for the next presign / PUT / finalize requests, in order; once
    // used up the requests succeed again.
    void script_presign(std::vector<int> statuses);
    void script_put(std::vector<int> statuses);
    void script_finalize(std::vector<int> statuses);
    // Replaces the presign reply body (not JSON-checked) for every later presign.
    void set_presign_body(std::string body);
    // The next video PUT waits this long before answering (after its body arrived).
    void delay_next_put(std::chrono::milliseconds d);
    // The next video PUT's answer is cut off mid-body.
    void drop_next_put();
    // Called on the server's thread with each request of the recording and
    // storage routes before it is answered: a run acts (a logout, another
    // login) at the very step it chooses.
    void on_recording_request(std::function<void(const RecordedRequest&)> hook);
    // GET /api/recordings/by-match/<id>: the cloud id to answer, else 404.
    void set_match_recording(const std::string& match_id, const std::string& recording_id);

    // The web application's origin (https://127.0.0.1:<port>).
    std::string web_origin() const;
    // The key-overlay export page at "/overlay/keys": it keeps the key events
    // of window.__yonuKeys, and for window.__yonuSetTime(t) draws each key
    // held at t as an opaque box of kKeyColor, 40 x 40 px at (48 x key index,
    // 0), and answers through its title "kex:t:<t>:<held keys>|box:100:40".
    // Modes: "" (that), "noanswer" (never answers), "same" (always the same
    // signature).
    static constexpr unsigned kKeyColor = 0xE02010;  // RGB
    void set_key_overlay_mode(std::string mode);

    // What arrived.
    std::vector<nlohmann::json> presign_bodies() const;
    std::vector<nlohmann::json> finalize_bodies() const;
    std::vector<std::string> finalized_ids() const;
    std::vector<std::string> aborted_ids() const;
    std::vector<std::string> by_match_paths() const;  // raw request paths
    int video_puts() const { return video_puts_.load(); }
    int thumb_puts() const { return thumb_puts_.load(); }
    std::uint64_t last_put_bytes() const { return last_put_bytes_.load(); }
    std::string last_put_content_type() const;
    // Requests to the storage routes that carried an Authorization header.
    int storage_requests_with_authorization() const { return storage_auth_.load(); }
    // API requests without the expected bearer (any bearer counts).
    int api_requests_without_bearer() const { return api_no_bearer_.load(); }
    // Waits until a video PUT body has arrived (counted before any delay).
    bool wait_for_video_put(int n, std::chrono::milliseconds timeout) const;

    // ---- Coaching (fake_service_coaching.cpp) ----
    // POST /api/coaching/c answers triggers of `kind` with `reply` ("" = every
    // kind without a reply of its own; by default {"insights":[]}).
    void set_coaching_reply(std::string const& kind, Reply reply);
    // The envelopes received, parsed (null when a body was not JSON), and the raw requests.
    std::vector<nlohmann::json> coaching_envelopes() const;
    std::vector<RecordedRequest> coaching_requests() const;
    // One reply per request, the last repeating: POST /api/coaching/played,
    // GET /api/coaching/completed-items, GET /api/matches/<id>/post-game-summary,
    // POST /api/invites/played.
    void script_played(std::vector<Reply> replies);
    void script_completed_items(std::vector<Reply> replies);
    void script_post_game_summary(std::vector<Reply> replies);
    void script_invites_played(std::vector<Reply> replies);
    // GET /voice/<name> answers `reply`; voice_url(name) is its https address.
    void set_voice_file(std::string const& name, Reply reply);
    std::string voice_url(std::string const& name) const;

    // ---- Reporting (fake_service_reporting.cpp) ----
    // One reply per request, the last repeating; by default 200 {} (the
    // should-stream check: {"stream":false}; the room check: {"abrir":false}).
    void script_esports_events(std::vector<Reply> replies);
    void script_ingame_frames(std::vector<Reply> replies);
    void script_attendance(std::vector<Reply> replies);
    void script_should_stream(std::vector<Reply> replies);  // GET /api/esports/should-stream/<riot id>
    void script_sala_check(std::vector<Reply> replies);
    // An error answer whose body is `bytes` long ("E" then digits, no newline).
    static Reply error_with_body(int status, std::size_t bytes = 500);
    // Bodies received, parsed (null when not JSON), oldest first.
    std::vector<nlohmann::json> esports_events() const;
    std::vector<nlohmann::json> ingame_frame_batches() const;
    std::vector<nlohmann::json> attendance_records() const;
    std::vector<nlohmann::json> sala_check_bodies() const;
    // The raw requests (path as sent, still percent-encoded).
    std::vector<RecordedRequest> should_stream_requests() const;
    std::vector<RecordedRequest> sala_check_requests() const;

    // ---- Reporter account (fake_service_reporter.cpp) ----
    // GET /api/esports/reporter/command/<riot id> answers `reply` (default {}).
    void set_reporter_command(Reply reply);
    // POST /api/esports/reporter/spectate/<riot id>: one status per request,
    // the last repeating (default 200).
    void script_reporter_spectate(std::vector<int> statuses);
    // Requests to /api/esports/reporter/<kind>/... ("command", "ack",
    // "state", "spectate"), and the bodies of the POSTs among them, parsed.
    std::vector<RecordedRequest> reporter_requests(std::string const& kind) const;
    std::vector<nlohmann::json> reporter_bodies(std::string const& kind) const;

    // ---- Remote control (fake_service_remote.cpp) ----
    // GET /api/remote/cmd/stream: one reply per connection, in order, the
    // last repeating; by default a stream that stays open and says nothing.
    void script_remote_stream(std::vector<Reply> replies);
    // One event block ("id" and "retry" lines only when given).
    static std::string sse_block(std::string const& event, std::string const& data = "", std::string const& id = "",
                                 int retry_ms = 0);
    // A 200 event stream of these blocks that then stays open (hold_open), or
    // ends cleanly `close_after` after the blocks were written, or at once.
    static Reply remote_stream(std::vector<std::string> blocks, bool hold_open = false,
                               std::chrono::milliseconds close_after = std::chrono::milliseconds(0));
    // The stream connections as they arrived (headers recorded).
    std::vector<RecordedRequest> remote_stream_requests() const;
    // POST /api/remote/state bodies, parsed (null when not JSON), oldest first.
    std::vector<nlohmann::json> remote_states() const;
    std::vector<RecordedRequest> remote_state_requests() const;

private:
    void install_reporting_routes();
    void install_remote_routes();
    Reply handle(const RecordedRequest& req);
    void install_coaching_routes();
    void install_reporter_routes();
    int take(std::vector<int>& script);

    PeerServer server_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<int> presign_script_, put_script_, finalize_script_;
    std::string presign_body_;
    std::chrono::milliseconds next_put_delay_{0};
    bool drop_next_put_ = false;
    std::map<std::string, std::string> by_match_;
    std::function<void(const RecordedRequest&)> recording_hook_;  // mu_
    std::vector<nlohmann::json> presigns_, finalizes_;
    std::vector<std::string> finalized_ids_, aborted_ids_, by_match_paths_;
    std::string last_put_ctype_;
    std::string key_overlay_mode_;
    int next_recording_ = 1;
    std::atomic<int> video_puts_{0}, thumb_puts_{0}, storage_auth_{0}, api_no_bearer_{0};
    std::atomic<std::uint64_t> last_put_bytes_{0};
    std::map<std::string, Reply> coaching_replies_;  // mu_
    std::map<std::string, Reply> voice_files_;       // mu_
    Reply reporter_command_;                         // mu_
    std::vector<int> reporter_spectate_;             // mu_
    std::size_t reporter_spectate_pos_ = 0;          // mu_
};

}  // namespace yonu::peers
