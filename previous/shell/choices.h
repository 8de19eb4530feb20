#pragma once
// The earlier build's choices of the desktop's shared classes: each names
// what this program does differently, and the classes keep the desktop's
// behaviour by default.
#include "desktop/league/lcu_service.h"

namespace yonu {

// The League client link reads the port and token from the client's command
// line only, never asks for the region, and stopping waits for its thread.
inline LcuOptions previous_lcu_options() {
    LcuOptions o;
    o.lockfile_fallback = false;
    o.region_lookup = false;
    o.join_without_time_limit = true;
    return o;
}

}  // namespace yonu
