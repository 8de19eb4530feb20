#pragma once
// The coaching service as the program runs it: created once, on the main
// window's first opening, and its six outputs connected to the main page,
// the overlay, the challenge toast, remote control and the coach voice
// player.
//
// Threads: the receivers run on the coaching service's threads; they only
// read their argument, serialise and post window work to the UI thread (the
// voice receiver queues on the voice player, which locks itself).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/coaching/audio_player.h"
#include "desktop/coaching/coaching_service.h"

namespace yonu {

class CoachingLink;

// Creates the coaching service when there is none yet, gives it the API
// base, the League client link, the account and the coach settings, and
// connects its outputs. UI thread.
void create_coaching_service();

// Connects the six outputs of `service`, in the order the service expects
// them wired. The voice receiver keeps its own weak link to `service`: the
// service's threads never read the `g_app` slot that the UI thread resets.
void connect_coaching_outputs(std::shared_ptr<CoachingService> const& service);

// The six receivers, as the service calls them on its threads.
void on_coaching_chart(nlohmann::json chart);
void on_coaching_build(nlohmann::json build);
void on_coaching_challenge(nlohmann::json const& challenge);
void on_coaching_live_snapshot(nlohmann::json const& snapshot);
void on_coaching_voice(CoachingInsight const& insight, std::weak_ptr<CoachingService> const& service);
void on_coaching_insights(std::vector<CoachingInsight> const& batch);

// Who opens the challenge toast (null: the browser host's toast); tests
// record it instead.
using ChallengeToastShower = std::function<void(std::string const& url)>;
void set_challenge_toast_shower(ChallengeToastShower shower);

// The challenge toast's URL for a challenge update; nothing for a status
// other than "ACTIVE" or "COMPLETED", or a document that is not an object or
// has a member of the wrong type.
std::optional<std::string> challenge_toast_url(nlohmann::json const& challenge);

// The coach voice player's job for one insight of `service` (which the job
// asks, as it is when the job plays, whether the line still holds).
AudioJob voice_job_for(CoachingInsight const& insight, std::weak_ptr<CoachingService> service);

// The dispatcher's view of the program's coaching service and voice player
// (the slots of `g_app`, read at each call).
CoachingLink& app_coaching_link();

}  // namespace yonu
