// The coach voice player: queue, gap and staleness rules, urgent lines, and
// the playback of one file through the audio backend's commands.
#include "desktop/coaching/audio_player.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "desktop/util/debug_log.h"
#include "desktop/util/strings.h"
#include "platform/files.h"

namespace yonu {
namespace {

using std::chrono::milliseconds;

constexpr wchar_t kCloseCommand[] = L"close _yonuCoachAudio";
constexpr milliseconds kPollInterval{80};
constexpr milliseconds kGapStep{50};
constexpr auto kPlaybackDeadline = std::chrono::seconds(60);

void log_line(std::string const& line) { dbg_log(line.c_str()); }

}  // namespace

AudioPlayer::AudioPlayer() : AudioPlayer(platform::system_audio_backend(), platform::real_clock()) {}

AudioPlayer::AudioPlayer(std::shared_ptr<platform::AudioBackend> backend, std::shared_ptr<platform::Clock> clock)
    : backend_(std::move(backend)), clock_(clock ? std::move(clock) : platform::real_clock()) {}

AudioPlayer::~AudioPlayer() { stop(); }

int64_t AudioPlayer::now_ms() const {
    return std::chrono::duration_cast<milliseconds>(clock_->system_now().time_since_epoch()).count();
}

void AudioPlayer::start() {
    if (running.exchange(true)) return;
    player_thread = std::thread(&AudioPlayer::worker_loop, this);
}

void AudioPlayer::set_volume(int volume_percent) { volume.store(std::clamp(volume_percent, 0, 100)); }

void AudioPlayer::enqueue(AudioJob const& job) {
    if (job.paths.empty() && job.path.empty()) return;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (!seen_ids.insert(job.id).second) return;
        AudioJob copy = job;
        if (copy.paths.empty()) copy.paths = {copy.path};
        if (copy.paths.size() > kMaxSegments) {
            log_line("[AudioPlayer] id=" + copy.id.substr(0, 64) + ": " + std::to_string(copy.paths.size()) +
                     " segmentos, tocando " + std::to_string(kMaxSegments));
            copy.paths.resize(kMaxSegments);
        }
        if (copy.path.empty()) copy.path = copy.paths.front();
        if (copy.enqueuedMs == 0) copy.enqueuedMs = now_ms();
        queue.push(std::move(copy));
        if (queue.size() > kMaxQueued) {
            std::vector<AudioJob> keep;
            while (keep.size() < kMaxQueued) {
                keep.push_back(queue.top());
                queue.pop();
            }
            queue = {};
            for (auto& j : keep) queue.push(std::move(j));
        }
    }
    queue_cv.notify_one();
}

void AudioPlayer::clear_queue() {
    std::lock_guard<std::mutex> lock(queue_mutex);
    queue = {};
    seen_ids.clear();
    ++cleared_;
}

void AudioPlayer::stop() {
    if (!running.exchange(false)) return;
    queue_cv.notify_all();
    if (player_thread.joinable()) player_thread.join();
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        queue = {};
        seen_ids.clear();
    }
    backend_->send_string(kCloseCommand, nullptr, 0);
}

void AudioPlayer::worker_loop() {
    int64_t last_played_end_ms = 0;
    while (running.load()) {
        AudioJob job;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            idle_ = true;
            queue_cv.wait(lock, [this] { return !running.load() || !queue.empty(); });
            idle_ = false;
            if (!running.load()) return;
            job = queue.top();
            queue.pop();
            job_generation_ = cleared_.load();
        }
        if (job.expiresAtMs > 0 && job.expiresAtMs < now_ms()) {
            log_line("[AudioPlayer] skip expired id=" + job.id);
            continue;
        }
        if (job.stillValid && !job.stillValid()) {
            log_line("[AudioPlayer] context drop id=" + job.id);
            continue;
        }
        if (job.priority <= kUrgentAbove) {
            int64_t const age = now_ms() - job.enqueuedMs;
            if (job.enqueuedMs > 0 && age > kStaleMs) {
                char line[180];
                std::snprintf(line, sizeof line, "[AudioPlayer] stale drop id=%s prio=%d age=%" PRId64 "ms",
                              job.id.c_str(), job.priority, age);
                dbg_log(line);
                continue;
            }
            if (last_played_end_ms > 0) {
                Gap const gap = wait_for_gap(last_played_end_ms + kGapMs);
                if (gap == Gap::stopped) continue;
                if (gap == Gap::urgent_waiting) {
                    // The urgent line goes first; this one is tested again when its turn comes.
                    {
                        std::lock_guard<std::mutex> lock(queue_mutex);
                        if (running.load()) queue.push(std::move(job));
                    }
                    queue_cv.notify_one();
                    continue;
                }
            }
        }
        if (job.onPlayed) job.onPlayed();
        for (auto const& p : job.paths) {
            if (p.empty()) continue;
            if (!running.load() || cleared_.load() != job_generation_) break;
            play_blocking(p);
        }
        last_played_end_ms = now_ms();
    }
}

AudioPlayer::Gap AudioPlayer::wait_for_gap(int64_t deadline_ms) {
    for (;;) {
        if (!running.load()) return Gap::stopped;
        int64_t const now = now_ms();
        if (now >= deadline_ms) return Gap::elapsed;
        clock_->sleep_for(std::min(milliseconds(deadline_ms - now), kGapStep));
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (!queue.empty() && queue.top().priority > kUrgentAbove) return Gap::urgent_waiting;
    }
}

bool AudioPlayer::play_blocking(std::string const& path) {
    std::wstring const wide = utf8_to_wide(path);
    if (wide.empty()) return false;
    if (!platform::path_exists(path)) {
        log_line("[AudioPlayer] file not on disk yet, skipping: " + path);
        return false;
    }
    unsigned long err =
        backend_->send_string(L"open \"" + wide + L"\" type mpegvideo alias _yonuCoachAudio", nullptr, 0);
    if (err != 0) {
        std::wstring text;
        backend_->error_string(err, text, 256);
        log_line("[AudioPlayer] open failed: " + wide_to_utf8(text) + " path=" + path);
        return false;
    }
    wchar_t volume_cmd[64];
    std::swprintf(volume_cmd, 64, L"setaudio _yonuCoachAudio volume to %d", volume.load() * 10);
    backend_->send_string(volume_cmd, nullptr, 0);
    if (backend_->send_string(L"play _yonuCoachAudio", nullptr, 0) != 0) {
        backend_->send_string(kCloseCommand, nullptr, 0);
        log_line("[AudioPlayer] play command failed");
        return false;
    }
    auto const start = clock_->now();
    while (running.load() && cleared_.load() == job_generation_) {
        std::wstring mode;
        backend_->send_string(L"status _yonuCoachAudio mode", &mode, 64);
        if (mode != L"playing") break;
        if (clock_->now() - start > kPlaybackDeadline) {
            log_line("[AudioPlayer] playback deadline 60s — forcing close");
            break;
        }
        clock_->sleep_for(kPollInterval);
    }
    backend_->send_string(kCloseCommand, nullptr, 0);
    return true;
}

}  // namespace yonu
