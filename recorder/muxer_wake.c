/* libyonu-muxer-wake.so: loaded into libobs' muxer helper (obs-ffmpeg-mux),
 * which the engine starts with LD_PRELOAD naming this library (muxer_wake.h).
 *
 * The helper hands the file's bytes to a writer thread and, at the end of
 * its input, raises a "shutting down" flag, signals the writer's event and
 * waits for the writer to exit. The writer reads that flag before it takes
 * the buffer's lock and clears the event as it goes back to sleep: a flag
 * raised and signalled between the two is lost. The writer then sleeps for
 * good with the file's last bytes (its trailer among them) unwritten, the
 * helper never exits, and libobs, which waits for the helper's exit before
 * it lets the output stop, never stops the recording. On a loaded machine
 * this ended between one short recording in fifty and one in twenty.
 *
 * Here each wait of the helper also ends after a short time, as a spurious
 * wake-up would: the writer looks at the flag again, writes what it holds
 * and exits. Every wait of the helper sits in a loop that looks again, so an
 * early return costs one look. In any other program (the shell the helper
 * is started through) the library changes nothing. */
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

typedef struct os_event_data os_event_t;

int os_event_wait(os_event_t* event);

enum { kLookAgainMs = 100 };

static int (*g_wait)(os_event_t*);
static int (*g_timed_wait)(os_event_t*, unsigned long);
static int g_in_helper;

__attribute__((constructor)) static void find_libobs(void) {
    g_wait = (int (*)(os_event_t*))dlsym(RTLD_NEXT, "os_event_wait");
    g_timed_wait = (int (*)(os_event_t*, unsigned long))dlsym(RTLD_NEXT, "os_event_timedwait");
    g_in_helper = strcmp(program_invocation_short_name, "obs-ffmpeg-mux") == 0;
}

__attribute__((visibility("default"))) int os_event_wait(os_event_t* event) {
    if (!g_in_helper || !g_timed_wait) return g_wait ? g_wait(event) : EINVAL;
    const int result = g_timed_wait(event, kLookAgainMs);
    return result == ETIMEDOUT ? 0 : result;
}
