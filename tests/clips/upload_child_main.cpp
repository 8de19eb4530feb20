// A desktop program stand-in for the restart test: runs an upload queue on
// the given queue file until it is killed.
//   clips_upload_child <queue file> <api base> <token> <ca file> [<video to enqueue>]
#include <chrono>
#include <cstdio>
#include <thread>

#include "desktop/clips/upload_queue.h"
#include "platform/http.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s queue api token ca [video]\n", argv[0]);
        return 2;
    }
    yonu::platform::set_default_ca_file(argv[4]);
    yonu::UploadQueue q;
    q.set_queue_file(argv[1]);
    q.set_api_url(argv[2]);
    q.set_auth_token(argv[3]);
    q.start();
    if (argc > 5) {
        yonu::UploadJob job;
        job.videoPath = argv[5];
        job.matchId = "BR1_900";
        const std::string id = q.enqueue(job);
        std::printf("%s\n", id.c_str());
        std::fflush(stdout);
    }
    // Killed by the test; the bound keeps a lost child from lingering.
    for (int i = 0; i < 120; ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
    q.stop();
    return 0;
}
