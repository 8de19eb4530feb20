#pragma once
// Remote control of the League client from a paired phone.
//
// The service relays the phone's commands over a server-sent-events stream
// ("/remote/cmd/stream"); this object keeps that stream open, carries the
// commands out on the League client link, and reports the client's state
// back as small JSON documents posted to "/remote/state" through its post
// queue, each only when it changed. While a public match share runs it also
// posts trimmed live-game snapshots and hands the viewer counts the service
// sends back to a receiver.
//
// Threads: `sse_thread` (the stream, its events and the commands they
// carry), `poll_thread` (the state poll, once a second and at once on a
// kick), and the callers of the setters and of the state operations (the
// shell's UI thread, its phase handler, its champ-select poller, the
// coaching poll thread). `mutex_` guards the settings, the signatures and
// the last phase and is never held during a League client or network
// request; `wake_mutex_` guards the wake generation and the kick and is
// never held together with `mutex_`; `names_mutex_` guards the name cache
// alone. Every wait runs on the injected clock.
//
// A command runs only while a phone is paired and the user has the remote
// control switched on; any other command is refused with a log line.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "desktop/core/sse_client.h"
#include "desktop/league/lcu_service.h"
#include "desktop/reporting/post_queue.h"
#include "platform/clock.h"

namespace yonu {

class RemoteControlService {
public:
    using ShareViewersCallback = std::function<void(nlohmann::json const&)>;

    // Signature slots of the snapshot kinds, in this order.
    enum Slot : std::size_t {
        kSigChampSelect = 0,
        kSigLobby,
        kSigMatchmaking,
        kSigSearchState,
        kSigInvites,
        kSigSuggested,
        kSigQueues,
        kSigRunes,
        kSigCount,
    };

    // The figures of the stream loop and the state poll (milliseconds).
    static constexpr int kInitialBackoffMs = 3000;
    static constexpr int kMaxBackoffMs = 60000;
    static constexpr int kHealthyStreamMs = 5000;
    // The server's "retry" is honoured within these bounds: 1 ms would
    // reconnect in a busy loop, 2^31 ms would leave the phone unheard for weeks.
    static constexpr std::int64_t kMinRetryMs = 500;
    static constexpr std::int64_t kMaxRetryMs = 300000;
    static constexpr int kNoSettingsRecheckMs = 2000;
    static constexpr int kUnauthorizedWaitMs = 86400000;
    static constexpr int kPollPeriodMs = 1000;
    static constexpr std::int64_t kGameSnapshotSpacingMs = 2000;

    explicit RemoteControlService(std::shared_ptr<platform::Clock> clock = platform::real_clock());
    ~RemoteControlService();
    RemoteControlService(RemoteControlService const&) = delete;
    RemoteControlService& operator=(RemoteControlService const&) = delete;

    // ---- Lifecycle and settings ----
    void start();
    void stop();
    void set_lcu_service(LcuService* lcu);
    LcuService* lcu_ptr() const;
    void set_api_base(std::string const& api_base);
    void set_auth_token(std::string const& token);
    void set_share_viewers_callback(ShareViewersCallback cb);

    // ---- Command stream ----
    void handle_sse_event(SseEvent const& ev);
    void execute_cmd(std::string const& cmd, nlohmann::json const& payload);
    // Waits up to ms, ending early on stop, on a wake generation other than
    // *seen (when seen is set) or on a kick (when consume is set, which also
    // clears the kick). Returns whether the service is stopping.
    bool wait_wake(std::int64_t ms, unsigned long long const* seen, bool consume);
    // base_ms times a factor drawn uniformly from [0.7, 1.3), whole ms.
    static std::int64_t with_jitter(std::int64_t base_ms);
    void sse_loop_fn();

    // ---- State reports ----
    void post_state(std::string const& kind, nlohmann::json const& data);
    void post_state_simple(std::string const& kind);
    void post_state_gameflow(std::string const& phase_name);
    void enqueue_post(std::string body, std::string label);
    static bool sig_changed(std::string& stored, std::string const& fresh, bool force);
    // "null" for null, else the decimal 64-bit hash of the compact JSON text;
    // empty when the value cannot be serialised.
    static std::string sig_of(nlohmann::json const& value);
    void refresh_lobby(bool force);
    void refresh_matchmaking(bool force);
    void refresh_search_state(bool force);
    void refresh_invites(bool force);
    void refresh_suggested(bool force);
    void refresh_game_queues(bool force);
    void refresh_runes(bool force);
    void state_poll_fn();
    void on_gameflow_phase(GameflowPhase phase);
    void on_champ_select_tick(nlohmann::json const& session);
    void on_lcu_disconnected();
    void on_live_snapshot(nlohmann::json const& doc);
    std::string name_of(LcuService* link, long long summoner_id);
    void enrich_names(nlohmann::json& lobby);
    static nlohmann::json trim_live_snapshot(nlohmann::json const& doc);
    void emit_share_viewers(nlohmann::json const& counts);

    // ---- Observers ----
    bool is_running() const { return running_.load(); }
    bool is_paired() const { return paired_.load(); }
    bool is_enabled() const { return enabled_.load(); }
    bool is_share_active() const { return share_active_.load(); }
    std::string signature(Slot slot) const;
    GameflowPhase last_posted_phase() const;

private:
    void dbg(std::string const& message) const;
    void reset_sigs_locked();
    // A phone is paired and the user has the control on: only then does the
    // player's state (phases, lobby, draft, the client's going) leave.
    bool control_on() const { return paired_.load() && enabled_.load(); }
    // When the control is on and the League client connected: its phase,
    // told to the phone as the control comes on (mutex_ held).
    void post_current_phase_locked();
    void kick_poll();
    void enrich_invites(nlohmann::json& invites);
    void refresh(Slot slot, char const* kind, nlohmann::json (LcuService::*getter)(), bool force);
    std::int64_t steady_ms() const;

    std::shared_ptr<platform::Clock> clock_;

    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> paired_{false};
    std::atomic<bool> enabled_{true};
    std::atomic<bool> share_active_{false};
    ShareViewersCallback on_share_viewers_;
    std::atomic<std::int64_t> last_game_snapshot_ms_{0};
    std::thread sse_thread_;
    std::thread poll_thread_;
    PostQueue queue_;
    SseClient sse_;
    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    unsigned long long wake_gen_ = 0;
    bool kick_ = false;
    mutable std::mutex mutex_;
    mutable std::mutex names_mutex_;
    std::unordered_map<long long, std::string> name_cache_;
    std::string api_base_;
    std::string auth_token_;
    LcuService* lcu_ = nullptr;
    std::array<std::string, kSigCount> sigs_;
    GameflowPhase last_phase_ = GameflowPhase::None;
};

}  // namespace yonu
