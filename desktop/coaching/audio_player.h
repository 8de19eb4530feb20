#pragma once
// The coach voice player: a small priority queue of voice lines played one
// at a time on a thread of its own through the audio backend's string
// commands (one device alias, opened and closed around each file).
//
// Threads: `enqueue`, `set_volume` and `clear_queue` from any thread (the
// coaching service's worker, the UI thread); the playback thread owns the
// device, the gap between lines and runs each job's `stillValid` and
// `onPlayed`; `start` and the destructor on the UI thread. `queue_mutex`
// guards the queue and the seen ids and is never held while a file plays or
// a job's callables run. Every time and sleep comes from the injected clock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_backend.h"
#include "platform/clock.h"

namespace yonu {

struct AudioJob {
    std::string id;
    std::vector<std::string> paths;  // MP3 files to play in order (UTF-8)
    std::string path;                // the first file
    int32_t priority = 0;            // above 69: urgent
    int64_t expiresAtMs = 0;         // Unix ms; 0 = never
    int64_t enqueuedMs = 0;          // Unix ms; set by enqueue when 0
    std::function<bool()> stillValid;
    std::function<void()> onPlayed;  // when playback of the job begins
};

class AudioPlayer {
public:
    struct PrioCmp {
        bool operator()(AudioJob const& a, AudioJob const& b) const { return a.priority < b.priority; }
    };

    static constexpr std::size_t kMaxQueued = 10;
    static constexpr std::size_t kMaxSegments = 8;
    static constexpr int32_t kUrgentAbove = 69;
    static constexpr int64_t kGapMs = 6000;
    static constexpr int64_t kStaleMs = 8000;

    // The system audio backend and the real clock.
    AudioPlayer();
    AudioPlayer(std::shared_ptr<platform::AudioBackend> backend, std::shared_ptr<platform::Clock> clock);
    ~AudioPlayer();
    AudioPlayer(AudioPlayer const&) = delete;
    AudioPlayer& operator=(AudioPlayer const&) = delete;

    void start();
    // 0..100 (clamped); applies from the next file opened.
    void set_volume(int volume_percent);
    int volume_percent() const { return volume.load(); }
    // At most kMaxSegments files of a job are played; the rest are dropped.
    void enqueue(AudioJob const& job);
    // Drops the queued lines and cuts the one playing short (the match ended,
    // the coach was turned off).
    void clear_queue();
    void stop();
    // The playback thread is waiting for a job (nothing playing, no gap running).
    bool idle() const { return idle_.load(); }

private:
    enum class Gap { elapsed, stopped, urgent_waiting };
    // Waits until the clock reaches the deadline, unless the player stops or
    // an urgent line arrives first.
    Gap wait_for_gap(int64_t deadline_ms);
    bool play_blocking(std::string const& path);
    void worker_loop();
    int64_t now_ms() const;

    std::shared_ptr<platform::AudioBackend> backend_;
    std::shared_ptr<platform::Clock> clock_;

    std::atomic<int32_t> volume{80};
    std::atomic<bool> running{false};
    std::thread player_thread;
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::priority_queue<AudioJob, std::vector<AudioJob>, PrioCmp> queue;
    std::set<std::string> seen_ids;
    std::atomic<bool> idle_{false};
    // Raised by clear_queue: the line playing stops at the next poll.
    std::atomic<std::uint64_t> cleared_{0};
    // The clearing a popped job came after (playback thread only; taken under queue_mutex).
    std::uint64_t job_generation_ = 0;
};

}  // namespace yonu
