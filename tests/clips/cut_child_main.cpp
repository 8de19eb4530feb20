// A cut in a process of its own, for the tests that kill one midway:
//   clips_cut_child clip|montage <recording> <clips folder> <ffmpeg>
// Exits 0 when the cut made its video.
#include <cstdio>
#include <string>

#include "desktop/clips/clip_generator.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s clip|montage recording folder ffmpeg\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    yonu::ClipGenerated made;
    if (kind == "clip") {
        yonu::ClipCutInput in;
        in.videoPath = argv[2];
        in.outDir = argv[3];
        in.ffmpegPath = argv[4];
        in.startMs = 1000;
        in.endMs = 5000;
        in.gameId = 5;
        made = yonu::ClipGenerator::cut_single(in);
    } else {
        yonu::MontageCutInput in;
        in.videoPath = argv[2];
        in.outDir = argv[3];
        in.ffmpegPath = argv[4];
        in.segments = {{500, 3000}, {3500, 6000}};
        in.gameId = 5;
        made = yonu::ClipGenerator::cut_montage(in);
    }
    return made.videoPath.empty() ? 1 : 0;
}
