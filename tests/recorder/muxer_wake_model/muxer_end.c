/* The end of libobs' muxer helper, reduced to its writer thread's lost
 * wake-up and played in the one order that loses it: the writer reads the
 * "shutting down" flag (not raised yet), the main thread raises it and
 * signals the writer's event, and the writer clears the event as it goes
 * back to sleep. Built under the helper's own name (obs-ffmpeg-mux), with
 * the helper's calls into libobs. Prints "joined" once the writer has seen
 * the flag and the main thread has joined it; without a wake-up that is
 * never. */
#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>
#include <stdio.h>
#include <util/threading.h>

static os_event_t* data_ready;
static pthread_mutex_t buffer_lock = PTHREAD_MUTEX_INITIALIZER;
static volatile bool shutdown_requested;
static sem_t flag_read, signalled;

static void* writer(void* unused) {
    (void)unused;
    bool first = true;
    for (;;) {
        os_event_wait(data_ready);
        /* Read before the lock, as the helper's writer reads it. */
        const bool shutting_down = shutdown_requested;
        if (first) {
            first = false;
            sem_post(&flag_read);
            sem_wait(&signalled);
        }
        pthread_mutex_lock(&buffer_lock);
        /* Nothing left to write: back to sleep. */
        os_event_reset(data_ready);
        pthread_mutex_unlock(&buffer_lock);
        if (shutting_down) break;
    }
    return NULL;
}

int main(void) {
    if (os_event_init(&data_ready, OS_EVENT_TYPE_AUTO) != 0) return 1;
    sem_init(&flag_read, 0, 0);
    sem_init(&signalled, 0, 0);
    pthread_t thread;
    if (pthread_create(&thread, NULL, writer, NULL) != 0) return 1;
    /* The file's last bytes, then the end of the input. */
    os_event_signal(data_ready);
    sem_wait(&flag_read);
    shutdown_requested = true;
    pthread_mutex_lock(&buffer_lock);
    os_event_signal(data_ready);
    pthread_mutex_unlock(&buffer_lock);
    sem_post(&signalled);
    pthread_join(thread, NULL);
    puts("joined");
    fflush(stdout);
    os_event_destroy(data_ready);
    return 0;
}
