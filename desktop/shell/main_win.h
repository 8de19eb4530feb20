#pragma once
// The desktop program's entry point and its shutdown.
#include <chrono>

namespace yonu {

// The program: start-up, main loop, shutdown; the process's exit code.
int yonu_main(int argc, char** argv);

// The shutdown in its fixed order once the main loop ended; 0.
int shutdown_program();

// The shutdown's bounded waits (tests shorten them).
struct ShutdownTiming {
    std::chrono::milliseconds finalize_wait{30000};
    std::chrono::milliseconds browser_close_wait{3000};
    std::chrono::milliseconds worker_wait{3000};
};
void set_shutdown_timing(ShutdownTiming timing);

}  // namespace yonu
