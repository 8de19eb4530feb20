#pragma once
// The coaching service: coaching modes, the live-data poller, the trigger
// gate and the envelope exchange with the service, insights and the coach
// audio cache, played reports, completed items and post-game coaching. The
// live-game analysis runs inside it (its members and detectors are declared
// in the marked block below and live in coaching_analysis_*.cpp).
//
// Threads:
// - the polling thread (one per in-game run, started by `start_in_game`,
//   joined by `start_champ_select`, `stop` and the destructor) owns the
//   per-match analysis state and calls the live-snapshot, chart and build
//   callbacks;
// - the job worker (started by the first queued job, joined by `shutdown`
//   and the destructor) runs every request to the service in order, first in first
//   out, and calls the insight, native-audio and challenge callbacks;
// - the voice player's thread calls `insight_context_valid` and
//   `report_played`, which read only atomics and queue a job.
// Mode operations are serialised by `mode_mutex`, so two threads changing
// modes at once can never start a second poller or join one twice.
// Locks are never nested: every holder copies what it needs and releases
// the lock before calling out (HTTP, callbacks, logging).
//
// Every sleep, wait and clock read goes through `clock`, so tests run the
// service's periods at full speed with a fake clock.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/coaching/coaching_item_catalogue.h"
#include "desktop/coaching/coaching_match_state.h"
#include "desktop/core/http_client.h"
#include "platform/clock.h"

namespace yonu {

class LcuService;

// One voice piece of an insight.
struct CoachingAudioSegment {
    std::string ref;
    std::string path;  // cached file, empty when not cached
    int32_t durationMs = 0;
};

// One coach line from the service's reply to a trigger envelope.
struct CoachingInsight {
    std::string id;
    std::string text;
    std::string audioRef;
    std::string audioPath;
    std::string dedupKey;
    std::string kind;
    int32_t deathsAtCreation = 0;
    int32_t audioDurationMs = 0;
    int32_t priority = 0;
    int32_t cooldownSec = 0;
    int64_t expiresAtMs = 0;
    nlohmann::json ui = nlohmann::json::object();
    std::vector<CoachingAudioSegment> segments;
};

// What tests (and nothing else) change about the service's surroundings.
struct CoachingOptions {
    // null: the real clock.
    std::shared_ptr<platform::Clock> clock;
    // The game's live-client-data origin; empty: platform::live_client_origin(),
    // read at each start of polling.
    std::string live_origin;
    // Largest live-data document or voice file accepted.
    std::size_t max_body_bytes = std::size_t{8} * 1024 * 1024;
    // Tests only. Sees every trigger at the gate's entry; a value it returns
    // is the gate's answer (the gate and the post are skipped).
    std::function<std::optional<bool>(nlohmann::json const& trigger, nlohmann::json const& context)> trigger_tap;
    // Tests only. Receives each trigger the gate lets through, instead of its post.
    std::function<void(nlohmann::json const& trigger, nlohmann::json const& context)> trigger_sent;
};

class CoachingService : public CoachingMatchState {
public:
    struct PreGameLp {
        bool valid = false;
        std::string tier;
        std::string division;
        int32_t lp = 0;
    };

    using Job = std::function<void()>;
    using InsightCallback = std::function<void(std::vector<CoachingInsight> const&)>;
    using JsonCallback = std::function<void(nlohmann::json)>;
    using NativeAudioCallback = std::function<void(CoachingInsight const&)>;
    // Queue type in; tier, division and league points out; true when known.
    using RankedLookup = std::function<bool(std::string const&, std::string&, std::string&, int&)>;

    CoachingService();
    explicit CoachingService(CoachingOptions options);
    ~CoachingService();
    CoachingService(CoachingService const&) = delete;
    CoachingService& operator=(CoachingService const&) = delete;

    // ---- Setters (any thread) ----------------------------------------------
    void set_api_base_url(std::string const& url);
    void set_match_id(std::string const& id);
    void set_session_id(std::string const& id);
    void set_auth_token(std::string const& token);
    void set_self_team(std::string const& team);
    void set_self_champ(std::string const& champ);
    void set_self_champion_id(int id);
    void set_self_puuid(std::string const& puuid);
    void set_self_riot_id(std::string const& game_name, std::string const& tag_line);
    void set_self_role(std::string const& role);
    void set_categories(std::map<std::string, bool> categories);
    void set_categories(std::unordered_map<std::string, bool> const& categories);

    void set_insight_callback(InsightCallback cb);
    void set_chart_callback(JsonCallback cb);
    void set_build_callback(JsonCallback cb);
    void set_challenge_callback(JsonCallback cb);
    void set_native_audio_callback(NativeAudioCallback cb);
    void set_live_snapshot_callback(JsonCallback cb);

    // ---- Modes ------------------------------------------------------------
    void start_champ_select();
    void start_in_game();
    void stop();
    // Ends the poller and the job worker for good (queued jobs are dropped,
    // a request in flight ends at once) and returns once both have ended;
    // later jobs are refused. The destructor does the same. After it no
    // callback of the service runs any more.
    void shutdown();

    // ---- Trigger gate and envelopes ----------------------------------------
    bool is_kind_blocked(std::string const& kind) const;
    // True when the trigger was queued for sending, false when the gate dropped it.
    bool post_envelope_async(nlohmann::json trigger, nlohmann::json context);
    void post_envelope(nlohmann::json const& trigger, nlohmann::json const& context);
    HttpClient::Headers api_headers() const;
    // The one door of the service's requests to the service API (worker
    // only): sent with the account's bearer token, or dropped (status 0,
    // nothing sent) when the token is gone or is no longer the one the job
    // was queued under (a logout or another account since).
    HttpResponse api_get(std::string const& url);
    HttpResponse api_post(std::string const& url, std::string const& body, HttpClient::Headers headers);
    void dispatch_trigger(nlohmann::json const& trigger);
    void dispatch_global_trigger(nlohmann::json const& trigger);

    // ---- Post-game ---------------------------------------------------------
    void capture_pre_game_ranked_snapshot(std::string const& queue_type, std::string const& tier,
                                          std::string const& division, int lp);
    void on_post_game(std::string const& match_id, int queue_id, RankedLookup lookup);

    // ---- Insights and the coach audio cache --------------------------------
    void on_insight_batch(nlohmann::json const& reply, std::string const& kind);
    bool insight_context_valid(std::string const& kind, int deaths_at_creation) const;
    void set_voice(std::string const& voice);
    std::string audio_cache_path(std::string const& voice, std::string const& ref) const;
    bool audio_cache_has(std::string const& voice, std::string const& ref) const;
    bool download_audio_to_cache(std::string const& voice, std::string const& ref, std::string const& url);
    void load_audio_cache_index();
    // Removes the oldest cached lines (never `keep`) until the cache is back under its size limit.
    void prune_audio_cache(std::string const& keep);
    void set_audio_cache_dir(std::string const& dir);

    // ---- Played reports and completed items --------------------------------
    void report_played(std::string const& insight_id);
    void fetch_completed_items();
    // Loads what the running patch's items cost (worker): from memory when
    // the patch is the one loaded, else from the cache folder, else from the
    // League client's item list (then cached); the built-in table otherwise.
    void fetch_item_catalogue();
    void set_item_catalogue(std::shared_ptr<ItemCatalogue const> catalogue);

    // ---- Snapshot pipeline (the analysis completes both) -------------------
    void process_snapshot(nlohmann::json const& snapshot);
    void reset_game_state();

    // ---- Job machinery ------------------------------------------------------
    void enqueue_job(Job job);
    // True when the full time passed; false as soon as the service is being destroyed.
    bool worker_sleep(int64_t ms);
    // Unix time in milliseconds from the service's clock.
    int64_t now_ms() const;
    // Whether the coach stays mute for this snapshot (spectating, replay, another player).
    bool assistindo(nlohmann::json const& snapshot);

    // Copies of the shared settings, for code running on the service's threads.
    std::string api_base_copy() const;
    std::string voice_copy() const;

    // ---- Service members ---------------------------------------------------
    std::shared_ptr<platform::Clock> clock;

    // Job machinery (job_mutex).
    std::thread worker_thread;
    std::mutex job_mutex;
    std::condition_variable job_cv;
    std::deque<Job> job_queue;
    bool stopping = false;
    // On a worker thread, while a job runs: the token count it was queued
    // under. Requests made outside a job use the current token.
    static thread_local std::optional<std::uint64_t> job_token_serial;

    HttpClient live_client;  // certificate checks off (loopback only), capped bodies
    HttpClient api_client;

    // Guarded by identity_mutex: identity, API base, the local player as the
    // setters give it, the gate marks, the pre-game standing, the server
    // windows, the lesson snapshot and the completed-item set.
    mutable std::mutex identity_mutex;
    std::string api_base;
    std::string session_id;
    std::string match_id;
    std::string auth_token;
    // Counts the changes of auth_token; each job carries the count of its
    // queueing, so a job of an earlier account never speaks for this one.
    std::uint64_t token_serial = 0;
    std::string voice;
    std::string self_puuid;
    std::string self_game_name;
    std::string self_tag_line;
    // The local player as the setters (and the analysis, when it resolves it
    // from the live data) last stored it. The polling thread copies it into
    // the fields below at each snapshot.
    struct SelfPlayer {
        std::string team;
        std::string champ;
        std::string role;
        int32_t champion_id = 0;
    };
    SelfPlayer self_shared;

    // The local player for the snapshot being analysed: the polling thread's
    // own copy of `self_shared` (the analysis writes it back through the setters).
    std::string self_team;
    std::string self_champ;
    int32_t self_champion_id = 0;
    std::string self_role;

    std::string audio_cache_dir;
    // The League client link. The shell owns it and may destroy it while a
    // post-game job runs: the job locks this handle before each use.
    std::weak_ptr<LcuService> lcu;

    // Post-game state (pre_game_lp under identity_mutex).
    std::map<std::string, PreGameLp> pre_game_lp;
    std::string last_post_game_match;  // post_game_mutex
    std::mutex post_game_mutex;

    // Modes and polling.
    std::mutex mode_mutex;  // serialises start_champ_select / start_in_game / stop / destruction
    std::atomic<int32_t> mode{0};
    std::atomic<bool> polling{false};
    std::thread polling_thread;
    std::mutex poll_wait_mutex;  // only for the poller's pauses, so a stop cuts them short
    std::condition_variable poll_wait_cv;

    // Callbacks (callbacks_mutex).
    std::mutex callbacks_mutex;
    InsightCallback on_insight;
    JsonCallback on_chart;
    JsonCallback on_build;
    JsonCallback on_challenge;
    NativeAudioCallback on_native_audio;
    JsonCallback on_live_snapshot;

    // Categories (categories_mutex); an absent category counts as on.
    std::map<std::string, bool> categories;
    mutable std::mutex categories_mutex;

    // Trigger gate (identity_mutex).
    int32_t last_trigger_prio = 0;
    int64_t last_trigger_ms = 0;
    std::map<std::string, int64_t> family_last_sent;

    // Coach audio cache index and insight dedup.
    std::set<std::string> audio_index;
    mutable std::mutex audio_index_mutex;
    std::map<std::string, int64_t> insight_dedup;  // key -> monotonic ms until which it is suppressed
    std::mutex dedup_mutex;

    // Completed-item ids from the service (identity_mutex); empty: the built-in list.
    std::set<int32_t> completed_item_ids;
    // The running patch's item costs (identity_mutex); null: the built-in table.
    std::shared_ptr<ItemCatalogue const> item_catalogue;
    // The polling thread's copy of it for the snapshot being analysed.
    std::shared_ptr<ItemCatalogue const> item_catalogue_now;

    // Polling thread only.
    int32_t live_fail_count = 0;
    bool mute_logged = false;
    // The lesson outlived the reset after a run of failed polls.
    bool lesson_kept_after_reset = false;

    // ==== Coaching analysis: per-match state =================================
    // Written on the polling thread. The analysis's own members (and the
    // nested types it needs) are added at the end of this block; each one
    // gets its reset in reset_game_state.
    bool needs_seed = true;
    double last_game_time = -1.0;
    std::atomic<double> current_game_time{-1.0};
    std::atomic<bool> self_dead{false};
    std::atomic<int32_t> self_death_count{0};
    std::atomic<int64_t> self_last_damage_ms{0};
    double self_last_health = -1.0;
    double self_last_damage_time = -1e9;
    // Server settings for the analysis (identity_mutex).
    double first_item_bench_sec = -1.0;
    double lane_kill_window_from = 0.0;
    double lane_kill_window_to = 0.0;
    double gank_window_from = 0.0;
    double gank_window_to = 0.0;
    nlohmann::json lesson_snapshot;  // identity_mutex

    // Everything the analysis has said and counted in a match, kept through
    // a reset so that a reconnect into the same match (same players, game
    // time going on) carries on with it: cooldowns, once-only lines,
    // counters and the lesson. Polling thread (and start_in_game before it).
    struct CarriedMatch {
        double game_time = -1.0;
        CoachingMatchState state;
        double first_item_bench_sec = -1.0;
        double lane_kill_window_from = 0.0;
        double lane_kill_window_to = 0.0;
        double gank_window_from = 0.0;
        double gank_window_to = 0.0;
        std::map<std::string, int64_t> insight_dedup;
    };
    std::optional<CarriedMatch> carried_match;
    // Takes the carried match back when this snapshot is the same match;
    // what the snapshot shows (deaths, events, items) is seeded from it as
    // for any match joined late.
    void resume_carried_match(nlohmann::json const& players, nlohmann::json const& events,
                              nlohmann::json const& active_player, double game_time);

    // The analysis's per-match members live in CoachingMatchState (reset as a
    // whole); its steps and detectors, in the order process_snapshot runs them.
    void analyse_snapshot(nlohmann::json const& snapshot, nlohmann::json const& players, nlohmann::json const& events,
                          nlohmann::json const& active_player, double game_time);
    void resolve_self(nlohmann::json const& players, nlohmann::json const& active_player);
    void seed_match_state(nlohmann::json const& players, nlohmann::json const& events,
                          nlohmann::json const& active_player, double game_time);
    void send_team_composition(nlohmann::json const& players, double game_time);
    void visibility_baseline(nlohmann::json const& players, double game_time);
    void track_self_state(nlohmann::json const& active_player, nlohmann::json const& players, double game_time);
    static std::string canonical_player_hash(nlohmann::json const& player);
    // The local player's entry: by the active player's names, else by
    // champion and team; null when not listed.
    nlohmann::json const* find_self(nlohmann::json const& players) const;
    // The first player on that champion on the local team (`ally`) or on the
    // other one; any team when the local team is unknown.
    nlohmann::json const* find_champ_on_side(nlohmann::json const& players, std::string const& champ, bool ally) const;
    // Whether the player of that key (and champion) is the enemy jungler.
    bool is_enemy_jungler(std::string const& key, std::string const& champ) const;
    std::string effective_pre_game_tier() const;
    int tier_bucket() const;

    nlohmann::json build_game_state(nlohmann::json const& players, nlohmann::json const& active_player, double t) const;
    // Items count at their full shop cost: the catalogue's when given and
    // known, else the built-in table's, never below the price as sent; a
    // stack counts once per unit.
    static int32_t estimate_effective_gold(nlohmann::json const& player, double t,
                                           ItemCatalogue const* catalogue = nullptr);
    // The same with the catalogue of the snapshot being analysed.
    int32_t effective_gold(nlohmann::json const& player, double t) const {
        return estimate_effective_gold(player, t, item_catalogue_now.get());
    }

    void detect_combat_events(nlohmann::json const& events, nlohmann::json const& players, double game_time);
    void drain_pending_multikill(double game_time);
    void drain_combat_buffer(double game_time, nlohmann::json const& players, nlohmann::json const& active_player);

    void detect_objective_killed(nlohmann::json const& events, nlohmann::json const& players,
                                 nlohmann::json const& active_player, bool emit);
    void detect_objective_soon(nlohmann::json const& players, nlohmann::json const& active_player, double t);
    void handle_structure_event(nlohmann::json const& event);
    std::string current_objective_hint(double t) const;

    void detect_lane_opponent_intro(nlohmann::json const& players, double t);
    void detect_trade(nlohmann::json const& active_player, nlohmann::json const& players, double t);
    void detect_streaks(nlohmann::json const& active_player, nlohmann::json const& players, double t);
    void detect_cs_check(nlohmann::json const& players, double t);
    void detect_enemy_level6(nlohmann::json const& players, double t);
    void detect_recall_suggestion(nlohmann::json const& active_player, double t);
    void detect_lane_kill_imminent(nlohmann::json const& players, double t);

    void detect_visibility(nlohmann::json const& players, double t);
    void detect_map_dark(nlohmann::json const& players, double t);
    void detect_ward_tick(nlohmann::json const& players, double t);
    void detect_minimap_tick(nlohmann::json const& players, double t);
    void detect_enemy_death_respawn(nlohmann::json const& players, double t);
    void detect_enemy_jungler_profile(nlohmann::json const& players, double t);
    void detect_enemy_jungler_gank_imminent(double t);

    void detect_item_completed(nlohmann::json const& players, double t);
    void detect_first_item_late(nlohmann::json const& active_player, double t);
    void detect_trinket_swap(nlohmann::json const& active_player, nlohmann::json const& players);
    void update_build_suggestion(nlohmann::json const& active_player, nlohmann::json const& players, double t);

    void refresh_lesson_snapshot(nlohmann::json const& players, double t);
    void detect_live_game_profile(double t, nlohmann::json const& players, nlohmann::json const& active_player,
                                  nlohmann::json const& game_data);
    void update_advantage_chart(nlohmann::json const& active_player, nlohmann::json const& players, double t);
    // ==== end of the coaching analysis block ================================

private:
    void polling_loop(std::string const& origin);
    void worker_loop();
    // Pauses the poller; returns early when polling is switched off.
    void poll_pause(std::chrono::milliseconds d);
    void stop_polling_locked();
    struct PostGameJob;
    void run_post_game_job(PostGameJob const& job);

    CoachingOptions options_;
    std::atomic<bool> origin_refusal_logged_{false};
};

// Integer used only to compare ranked standings (tier base + division step).
int ranked_rank(std::string const& tier, std::string const& division);
// League points on one ladder: 100 per division step below Master, one
// continuous count from Master up (Diamond I 100 = Master 0).
int64_t ranked_ladder_points(std::string const& tier, std::string const& division, int lp);
// "GOLD", "II" -> "Gold II"; "MASTER", "" -> "Master".
std::string ranked_display(std::string const& tier, std::string const& division);

// The gate's tables: the category, priority (0..2) and rate-limit family of
// a trigger kind (family: MINIMAP_TICK depends on its reason).
std::string coaching_kind_category(std::string const& kind);
int coaching_kind_priority(std::string const& kind);
std::string coaching_trigger_family(std::string const& kind, nlohmann::json const& trigger);
int64_t coaching_family_gap_ms(std::string const& family);

// A voice id or ref usable as a cache file name: 1 to 128 characters of
// [A-Za-z0-9._-] not starting with ".".
bool is_safe_cache_name(std::string const& name);

// Earlier versions cached the voice lines in `old_dir` (the data folder's
// "coaching-audio"). Once `new_dir`, another folder, holds the cache, what
// they wrote there is removed: "<voice>/<ref>.mp3" and the temporaries of a
// write cut short, then the folders left empty. Anything else stays, with
// the folders that hold it; links are never followed. Returns the number of
// files removed.
int remove_old_audio_cache(std::string const& old_dir, std::string const& new_dir);

}  // namespace yonu
