// Runs the voice-activity detector on the session's PulseAudio for the
// seconds given (default 10), with the shell's voice programs and the
// microphone off, then prints how many cycles' callbacks came. Driven by
// voice_proc_reads.sh, which counts its reads of /proc.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "desktop/input/audio_activity.h"

int main(int argc, char** argv) {
    int const seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    int changes = 0;
    {
        yonu::AudioActivity a;
        a.start(false, "", yonu::default_voice_programs(), [&](bool, bool) { ++changes; });
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        a.stop();
    }
    std::printf("state changes: %d\n", changes);
    return 0;
}
