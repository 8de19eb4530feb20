#pragma once
// Reports a broadcast match's champ select to the service as small events
// ("session.start", "phase.change", "subphase.change", "timer.update",
// "hover.changed", "pick.completed", "roster.changed", "ban.hover",
// "ban.completed"), found by comparing each champ-select snapshot with the
// previous one, and posted through the "Esports" queue.
//
// Threads: every operation is safe from any thread and takes the reporter's
// lock for its own reads and writes. The shell's champ-select poller calls
// on_session_update; the UI thread sets the match id, token and Riot ID.
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/league/champ_select_converter.h"
#include "desktop/reporting/post_queue.h"
#include "platform/clock.h"

namespace yonu {

class EsportsReporter {
public:
    static PostQueue::Policy queue_policy() { return {128, 3, {1, 2, 4}}; }

    explicit EsportsReporter(std::shared_ptr<platform::Clock> clock = platform::real_clock(),
                             PostQueue::Delivery delivery = {});
    ~EsportsReporter();
    EsportsReporter(EsportsReporter const&) = delete;
    EsportsReporter& operator=(EsportsReporter const&) = delete;

    void set_api_base(std::string const& api_base);
    void set_auth_token(std::string const& token);
    // A new id arms a full report on the next update and a new
    // "session.start"; the same id again changes nothing; an empty id
    // turns reporting off.
    void set_match_id(std::string const& match_id);
    void set_reporter_riot_id(std::string const& game_name, std::string const& tag_line);

    bool has_match_id() const;
    std::string match_id() const;
    std::string reporter_game_name() const;
    std::string reporter_tag_line() const;

    // Queues the events of what changed from `prev` to `next`, in a fixed
    // order; nothing unless match id, token, API base and Riot ID are set.
    void on_session_update(ChampSelectDto const& prev, ChampSelectDto const& next);
    // Builds the event document (timestamped now) and queues it; checks nothing.
    void post_event(std::string const& type, nlohmann::json const& data, std::string const& session_id);

private:
    void post_picks(char const* side, ChampSelectTeam const& base, ChampSelectTeam const& next,
                    std::string const& session_id);
    void post_bans(char const* side, ChampSelectTeam const& base, ChampSelectTeam const& next,
                   std::string const& session_id);

    std::shared_ptr<platform::Clock> clock_;
    std::string api_base_;
    std::string auth_token_;
    std::string match_id_;
    std::string reporter_game_name_;
    std::string reporter_tag_line_;
    mutable std::mutex mutex_;
    std::string last_status_;
    std::string last_session_id_;
    bool reset_pending_ = false;
    PostQueue queue_;
};

}  // namespace yonu
