#pragma once
// How a cut's files reach the clips folder without touching anyone else's.
//
// A cut first claims a base name: the wanted one, else the first of
// "<base>_2", "<base>_3", ... that no file of the folder uses. The claim is
// the working video "<base>.webm.part", created exclusively, so two cuts
// (threads or processes) never share a name and FFmpeg never writes over a
// file it did not make. The clip shows under "<base>.webm" only when the
// encode succeeded: the working file is renamed into place, never over
// anything. Each cut deletes only the files it made itself.
//
// Identical requests arriving while one runs (a double click) share that
// cut: the later callers wait for it and get its result instead of starting
// a second FFmpeg into the same clip.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/recording/recording_store.h"

namespace yonu {

// The names a cut uses while it runs, next to its final ones.
struct ClipSlot {
    std::string base;       // the claimed base name
    std::string videoPart;  // "<dir>/<base>.webm.part", created empty by the claim
    std::string thumbPart;  // "<dir>/<base>.part.jpg"
};

// Suffixes of the files a single clip ends up with or uses on the way; the
// working ones are the library's list, so that what a killed cut leaves is
// known there as this program's own.
inline const std::vector<std::string>& clip_file_suffixes() {
    static const std::vector<std::string> k = [] {
        std::vector<std::string> all = {".webm", ".json", ".jpg", ".json.tmp", ".recut.mp4"};
        const auto& working = recording_store_detail::clip_working_suffixes();
        all.insert(all.end(), working.begin(), working.end());
        return all;
    }();
    return k;
}

// A video-only cut writes no sidecar or thumbnail, so only the names it
// does write must be free.
inline const std::vector<std::string>& video_only_clip_suffixes() {
    static const std::vector<std::string> k = [] {
        std::vector<std::string> all = {".webm"};
        for (const auto& s : recording_store_detail::clip_working_suffixes())
            if (s != ".part.jpg") all.push_back(s);
        return all;
    }();
    return k;
}

// "<base>" for n 1, else "<base>_<n>".
std::string numbered_base(const std::string& base, int n);

// Claims a free base name in `dir` (which must exist): none of
// `base + suffix` exists for the given suffixes and the working video was
// created by this call. No value when no name up to "<base>_999" was free.
std::optional<ClipSlot> claim_clip_slot(const std::string& dir, const std::string& base,
                                        const std::vector<std::string>& suffixes = clip_file_suffixes());

// Moves a finished working file to its final name; false (nothing moved)
// when that name was taken meanwhile or the move failed. `error`, when
// given, is EEXIST for a taken name, else the errno of the failed move.
bool publish_clip_file(const std::string& part, const std::string& final_path, int* error = nullptr);

// Why a publication failed, for the log: "nome tomado durante o corte" when
// the name was taken, else the system's own words for the error.
std::string publish_failure_reason(int error);

// Runs one cut per key at a time; a call with the key of a cut still
// running waits for it and returns its result.
template <class Result>
class SameCutGate {
public:
    Result run(const std::string& key, const std::function<Result()>& cut, const std::function<void()>& on_join) {
        std::shared_ptr<Slot> slot;
        bool owner = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto& s = running_[key];
            if (!s) {
                s = std::make_shared<Slot>();
                owner = true;
            }
            slot = s;
        }
        if (!owner) {
            if (on_join) on_join();
            std::unique_lock<std::mutex> lock(slot->mutex);
            slot->done_cv.wait(lock, [&] { return slot->done; });
            return slot->result;
        }
        Result result{};
        try {
            result = cut();
        } catch (...) {
            finish(key, slot, Result{});
            throw;
        }
        finish(key, slot, result);
        return result;
    }

private:
    struct Slot {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        Result result{};
    };

    void finish(const std::string& key, const std::shared_ptr<Slot>& slot, const Result& result) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_.erase(key);
        }
        {
            std::lock_guard<std::mutex> lock(slot->mutex);
            slot->result = result;
            slot->done = true;
        }
        slot->done_cv.notify_all();
    }

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Slot>> running_;
};

}  // namespace yonu
