#pragma once
// The reporter account's operations as the shell creates, drives and stops
// them (g_app.reporter_ops). UI thread.
#include <string>

namespace yonu {

// Start-up: creates them and gives them the API base, the League client
// link, the version, the configured collector command and the
// reporter-lobby handler.
void create_reporter_ops(std::string const& api_base);
// Login and logout: the new token, then started for a non-empty token and
// stopped for an empty one.
void reporter_ops_take_token(std::string const& token);
// Shutdown (before the link goes).
void stop_reporter_ops();

}  // namespace yonu
