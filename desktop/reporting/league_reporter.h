#pragma once
// Tells the service, once per match of the queues that count (420, 440,
// 710), that the logged-in user played it: an attendance record posted to
// "/league/attendance" through the "League" queue.
//
// Threads: the shell calls it on the UI thread; the lock makes every
// operation safe from any thread. The queue's worker posts.
#include <memory>
#include <mutex>
#include <string>

#include "desktop/reporting/post_queue.h"
#include "platform/clock.h"

namespace yonu {

class LeagueReporter {
public:
    static PostQueue::Policy queue_policy() { return {8, 2, {5}}; }

    explicit LeagueReporter(std::shared_ptr<platform::Clock> clock = platform::real_clock());
    ~LeagueReporter();
    LeagueReporter(LeagueReporter const&) = delete;
    LeagueReporter& operator=(LeagueReporter const&) = delete;

    void set_api_base(std::string const& api_base);
    void set_auth_token(std::string const& token);
    void set_client_version(std::string const& version);
    // Queues the record of this match unless the queue does not count, the
    // ids are missing, nobody is logged in or it is the last match queued.
    void on_end_of_game(long long game_id, std::string const& platform_id, int queue_id,
                        std::string const& phase_source);

private:
    std::string auth_token_;
    std::string client_version_;
    std::string last_match_key_;
    std::mutex mutex_;
    PostQueue queue_;
};

}  // namespace yonu
