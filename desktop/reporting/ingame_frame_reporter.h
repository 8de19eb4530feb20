#pragma once
// While a reported match is played, samples the game's live client data
// about once a second, turns each new sample into a compact frame of the
// reporting player (game time, champion, stats, gold, items, score) and
// posts the frames in batches of three through the "Frames" queue.
//
// Threads: start and stop run on the UI thread; the sampler thread reads the
// game's endpoint and fills the buffer. The lock guards the buffer and the
// texts, and every flush happens under it, so a batch is never split
// between the sampler and stop(). The sampler's pause runs on the injected
// clock and ends at once on stop().
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/reporting/post_queue.h"
#include "platform/clock.h"

namespace yonu {

// One frame from the whole live-client-data document, or nothing when the
// document has no game time, no champion stats, a game time not past
// `last_game_time`, or no entry for the active player. Moves
// `last_game_time` forward when the time is new. Throws the JSON library's
// errors for values of unexpected types.
std::optional<nlohmann::json> build_ingame_frame(nlohmann::json const& doc, double& last_game_time);

class IngameFrameReporter {
public:
    static PostQueue::Policy queue_policy() { return {64, 2, {2}}; }
    static constexpr std::size_t kBatchFrames = 3;
    static constexpr std::chrono::milliseconds kSamplePause{1000};

    explicit IngameFrameReporter(std::shared_ptr<platform::Clock> clock = platform::real_clock());
    ~IngameFrameReporter();
    IngameFrameReporter(IngameFrameReporter const&) = delete;
    IngameFrameReporter& operator=(IngameFrameReporter const&) = delete;

    void set_api_base(std::string const& api_base);
    void set_auth_token(std::string const& token);
    // Nothing unless all three are non-empty and it is not running.
    void start(std::string const& match_id, std::string const& game_name, std::string const& tag_line);
    // Joins the sampler and sends the frames left as a last, shorter batch.
    void stop();
    bool running() const { return running_.load(); }

private:
    void sampler_fn();
    void flush_locked();

    std::shared_ptr<platform::Clock> clock_;
    std::string match_id_;
    std::string reporter_game_name_;
    std::string reporter_tag_line_;
    nlohmann::json frames_ = nlohmann::json::array();
    double last_game_time_ = -1.0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> running_{false};
    std::thread sampler_;
    PostQueue queue_;
};

}  // namespace yonu
