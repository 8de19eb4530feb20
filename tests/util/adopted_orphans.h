#pragma once
// Programs started detached end up with whoever reaps orphans: on a machine
// whose reaper collects them at once (a shell or a small init as PID 1, as
// in many containers), a program that exits at once is gone before anyone
// can learn how it ended. For its life this object makes the test's process
// the one that adopts them; it never reaps them, so how they ended stays
// readable in /proc. The zombies go with the test's process.
#include <sys/prctl.h>

namespace yonu::testing {

class AdoptedOrphans {
public:
    AdoptedOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
    ~AdoptedOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
    AdoptedOrphans(AdoptedOrphans const&) = delete;
    AdoptedOrphans& operator=(AdoptedOrphans const&) = delete;
};

}  // namespace yonu::testing
