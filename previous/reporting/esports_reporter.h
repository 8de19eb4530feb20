#pragma once
// The earlier build's champ-select esports reporter: each event is posted
// once, on a thread of its own, to "/esports/events"; there is no queue, no
// retry and no order between events.
//
// Setters and post_event are safe from any thread. Each post's thread owns
// copies of everything it uses (its HTTP client included), so the reporter
// may go away while posts are still running; the shutdown ends them and
// waits for them, bounded, before the process ends.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace yonu {

class EsportsReporter {
public:
    EsportsReporter();
    ~EsportsReporter();

    void set_api_base(std::string const& base);
    void set_auth_token(std::string const& token);
    void set_match_id(std::string const& id);
    void set_reporter_riot_id(std::string const& game_name, std::string const& tag_line);
    bool has_match_id() const;

    // The event document: "v" 1, "matchId", "reporterRiotId", "role"
    // "primary", "ts" (now), "type", "data", "lcuSessionId".
    nlohmann::json event_document(std::string const& type, nlohmann::json const& data,
                                  std::string const& session_id) const;
    // Posts the event once on a detached thread of its own.
    void post_event(std::string const& type, nlohmann::json const& data, std::string const& session_id);

    // Posts still running in the whole process.
    static int posts_in_flight();
    // Shutdown: the posts still running end their requests at once.
    static void abort_posts();
    // Waits until none runs or `bound` passed; true when none runs.
    static bool wait_posts(std::chrono::milliseconds bound);

private:
    mutable std::mutex mutex_;
    std::string api_base_;
    std::string auth_token_;
    std::string match_id_;
    std::string game_name_;
    std::string tag_line_;
};

}  // namespace yonu
