#pragma once
// The one place where the plug-in ids of the engine (the Windows ones, kept in
// the code and the logs) meet the plug-ins this platform has.

#include <string>

namespace yonu::rec {

struct ObsTypeMapping {
    const char* engine_id;
    const char* platform_id;  // nullptr: no plug-in offers it here
};

// The platform's id for an engine id; ids missing from the table are the
// same on every platform. Returns "" when the platform has no such type.
std::string platform_type_id(const std::string& engine_id);

}  // namespace yonu::rec
