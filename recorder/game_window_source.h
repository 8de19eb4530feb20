#pragma once
// Our libobs source for the game-window capture (see game_window_source.cpp).

#include <cstdint>
#include <memory>

struct obs_source;
struct video_output;

namespace yonu::rec {

inline constexpr const char* kGameWindowSourceId = "yonu_game_window_capture";

// Registers the source type; once libobs is up.
void register_game_window_source();

// The game window's picture taken straight from the X server into a video
// output of its own, for a recording that neither scales the picture nor
// lays anything over it: libobs' canvas, its colour conversion and its
// read-back (each a pass over every pixel, on the processor under software
// rendering) are left out. The picture is the one the capture source shows
// on the canvas: the window's client area at the top left, padded with
// black to the output size or, larger, scaled down to fit inside it, black while the window is missing or
// minimised, the pointer drawn when the source shows it. Frames
// follow libobs' clock; a frame taken late is repeated, as libobs repeats a
// frame it rendered late.
class GameWindowVideo {
public:
    // nullptr when `capture` is not our game-window capture or the X server
    // cannot share images with this process.
    static std::unique_ptr<GameWindowVideo> start(obs_source* capture, std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t fps_num, std::uint32_t fps_den);
    ~GameWindowVideo();
    GameWindowVideo(const GameWindowVideo&) = delete;
    GameWindowVideo& operator=(const GameWindowVideo&) = delete;

    video_output* video() const;
    // Frames the encoder could not take in time, and frames repeated because
    // the capture came late.
    std::uint32_t skipped_frames() const;
    std::uint32_t lagged_frames() const;

    struct Impl;

private:
    explicit GameWindowVideo(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace yonu::rec
