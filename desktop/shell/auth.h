#pragma once
// The service account the program works for: how a token enters the program
// and reaches every service (apply_auth_token), how logging in and out
// switches the League client link on and off, and the link of the Riot ID
// the League client reports to the account, which may hand the program new
// tokens.
//
// UI thread, except the link worker, which works on copies and posts back.
#include <cstdint>
#include <string>

#include "desktop/core/http_client.h"

namespace yonu {

// `via`: "config.json", "web bridge", "auto-switch" or "auto-link".
// An empty token is a logout, a changed token from the Riot ID link
// ("auto-switch", "auto-link") another account: either ends the whole
// session of the old token before the call returns. Any other token put in
// place of one (the page's, which may be a renewal) ends the old token's
// remote control (stream, pairing, share) before the new one is used.
void apply_auth_token(std::string const& token, char const* via);

// Counts the sessions, ended by logouts and account changes and opened by
// logins (any thread): work queued for the UI thread under one session is
// dropped in the next.
std::uint64_t auth_session();

// The link trigger for a Riot ID the phase handler just stored.
void link_riot_id_if_new(std::string const& riot_id);
// Starts the detached link worker with a copy of the current token.
void try_link_riot_account(std::string const& game_name, std::string const& tag_line);

// What the worker decided from the service's reply.
struct LinkOutcome {
    enum class Kind { Failed, Unreadable, Nothing, Apply } kind = Kind::Nothing;
    std::string access_token;
    std::string refresh_token;
    bool switched = false;
};
LinkOutcome interpret_link_reply(HttpResponse const& reply);
// The worker's body (its own thread): request, decision, posting. What it
// posts back is applied only while the login of `token` and `session` (the
// auth_session() it was started in) lasts.
void run_link_worker(std::string const& token, std::string const& game_name, std::string const& tag_line,
                     std::uint64_t session);

}  // namespace yonu
