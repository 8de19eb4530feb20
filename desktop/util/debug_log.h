#pragma once
// The desktop program's one diagnostic log, `yonu-debug.log` in the user's
// state folder (platform::yonu_state_dir), shared by every thread and every process of the program.
// Each call appends "[PID n] " + message + CR LF with a single write on a
// file opened for appending, so lines of concurrent writers never mix.
// Nothing is buffered; a failure drops the line silently. The file is
// bounded (platform/log_file.h): long lines are cut, floods are thinned and
// counted, and a full file is moved aside to "<name>.1".
#include <string>
#include <string_view>

#include "platform/log_file.h"

// Appends one line; a null message counts as empty. Never fails towards the caller.
// Secrets that URLs carry in their query are masked first (mask_url_secrets),
// then the message is made one plain line (escape_log_text).
void dbg_log(char const* message);
// The same for a line that outside parties can make the program write (a
// frame's requests, a page's console, a peer's replies), under the rate of
// its `source` ("pagina", "arquivo-local", ...): a flood from one source
// thins that source only, never the program's own lines (dbg_log).
void dbg_log_from(std::string_view source, char const* message);

namespace yonu {

// The sources of lines that outside parties can make the program write.
namespace log_source {
inline constexpr char kPage[] = "pagina";                 // frames and pages: console, refusals
inline constexpr char kLocalFiles[] = "arquivos-locais";  // the engine's requests for local files
inline constexpr char kLocalHttp[] = "http-local";        // the loopback video server's callers
}  // namespace log_source

// `text` with the value of every URL parameter that carries a secret (the
// loopback video server's "t", the engine's own "yonu-frames", and "token",
// "access_token", "refresh_token", "id_token", after '?', '&' or '#') replaced by "***". Everything else,
// a cut-off value included, is kept as it is.
std::string mask_url_secrets(std::string text);

// `text` as one line that shows what it holds: control characters (line
// breaks and tabs included) become "\n", "\r", "\t" or "\xNN", and the
// other line breaks (U+0085, U+2028, U+2029) and the direction controls
// (U+202A-202E, U+2066-2069) "\uNNNN". Much of what is logged comes from
// services, pages and peers; none of it may forge or reorder a line.
std::string escape_log_text(std::string const& text);

// Where dbg_log writes: $YONU_DEBUG_LOG when set and not empty (tests point
// child processes elsewhere this way), else the user's state folder +
// "/yonu-debug.log" (the folder is made when missing); empty when there is
// none.
std::string debug_log_path();

// The bounded writer behind dbg_log, shared by every writer of this
// program's debug log in this process.
platform::LogFile& debug_log_file();

// Redirects dbg_log of this process to `path` (empty: back to the default).
// For tests only.
void set_debug_log_path_for_tests(std::string const& path);

}  // namespace yonu
