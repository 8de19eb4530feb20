#pragma once
// The recorder control's log line in the earlier build: the message goes to
// the debugger output, then "[PID n] message\r\n" is appended to the debug
// log. The line is formatted into 512 bytes: a longer one is cut at 511 bytes
// and then has no line end. Any thread; a failed write is silent.
#include <string>

namespace yonu::previous {

void rec_log(char const* message);
inline void rec_log(std::string const& message) { rec_log(message.c_str()); }

}  // namespace yonu::previous
