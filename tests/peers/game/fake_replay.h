#pragma once
// The game's replay interface as the fake game serves it beside the
// live-client data: "/replay/playback" (time running unless paused,
// "length" once the match has loaded, "seeking" after a seek), "/replay/render",
// "/replay/sequence", "/replay/recording" (writes a small video file into
// the "path" it is given, a Windows path under Wine, and reports "recording" for a while) and
// "/swagger/v3/openapi.json". Every POST body is recorded.
//
//   FakeGame game(fixture);
//   game.replay().load(600.0);          // "length" from now on
//   game.replay().set_recording_polls(3);
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace yonu::peers {

class FakeReplay {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };
    struct Post {
        std::string path;
        std::string body;
    };

    FakeReplay();

    // GET and POST of a "/replay/..." or "/swagger/..." path; nullopt for
    // other paths.
    std::optional<Answer> get(std::string const& path);
    std::optional<Answer> post(std::string const& path, std::string const& body);

    // "length" appears (with this value) after `after_polls` more GETs of
    // the playback, as the game loads the match; 0: at once.
    void load(double length, int after_polls = 0);
    // Playback state set directly (a running replay at `time`).
    void set_playback(double time, bool paused);
    // GETs of the playback that report "seeking" after each seek (default 1).
    void set_seek_polls(int polls);
    // Names "selectionName" accepts (others leave the selection empty);
    // empty list: every name is accepted.
    void set_selectable(std::vector<std::string> names);
    // GETs of "/replay/recording" that report "recording": true after a
    // start (default 2); -1: the recording never ends.
    void set_recording_polls(int polls);
    // The file the game writes into "path" (default "replay.webm", 64 bytes).
    void set_recording_file(std::string name, std::size_t size = 64);
    // Answer of POST "/replay/recording" instead of a start (0: start).
    void refuse_recording(int status, std::string body = "");
    // The Wine prefix the game runs in, through which "path" of a recording
    // maps to a folder (default: WINEPREFIX, else HOME + "/.wine", of this
    // process's environment).
    void set_wine_prefix(std::string prefix);
    // Answers every replay request with 404, as without EnableReplayApi.
    void set_disabled(bool disabled);

    std::vector<Post> posts() const;
    std::vector<Post> posts(std::string const& path) const;
    nlohmann::json render() const;
    double time() const;
    bool paused() const;

private:
    using Clock = std::chrono::steady_clock;
    double time_locked() const;

    mutable std::mutex mutex_;
    double time_ = 0.0;
    bool paused_ = true;
    Clock::time_point since_ = Clock::now();
    std::optional<double> length_;
    double pending_length_ = 0.0;
    int load_polls_ = -1;
    int seek_polls_ = 1;
    int seeking_left_ = 0;
    nlohmann::json render_;
    std::vector<std::string> selectable_;
    int recording_polls_ = 2;
    int recording_left_ = 0;
    bool recording_ = false;
    std::string recording_file_ = "replay.webm";
    std::size_t recording_size_ = 64;
    int refuse_status_ = 0;
    std::string refuse_body_;
    bool disabled_ = false;
    std::string wine_prefix_;
    std::vector<Post> posts_;
};

}  // namespace yonu::peers
