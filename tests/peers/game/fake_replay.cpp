#include "game/fake_replay.h"

#include <algorithm>
#include <fstream>

#include "platform/wine_path.h"

namespace yonu::peers {

using json = nlohmann::json;

FakeReplay::FakeReplay()
    : render_{{"cameraMode", "top"},
              {"cameraAttached", false},
              {"fieldOfView", 50.0},
              {"interfaceAll", true},
              {"selectionName", ""}} {}

double FakeReplay::time_locked() const {
    if (paused_) return time_;
    return time_ + std::chrono::duration<double>(Clock::now() - since_).count();
}

std::optional<FakeReplay::Answer> FakeReplay::get(std::string const& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool ours = path.rfind("/replay/", 0) == 0 || path == "/swagger/v3/openapi.json";
    if (!ours) return std::nullopt;
    if (disabled_) return Answer{404, R"({"errorCode":"RESOURCE_NOT_FOUND","httpStatus":404})"};
    if (path == "/replay/playback") {
        if (load_polls_ >= 0) {
            if (load_polls_ == 0) {
                length_ = pending_length_;
                load_polls_ = -1;
            } else {
                --load_polls_;
            }
        }
        json doc = {{"time", time_locked()}, {"paused", paused_}, {"seeking", seeking_left_ > 0}, {"speed", 1.0}};
        if (seeking_left_ > 0) --seeking_left_;
        if (length_) doc["length"] = *length_;
        return Answer{200, doc.dump()};
    }
    if (path == "/replay/render") return Answer{200, render_.dump()};
    if (path == "/replay/recording") {
        bool still = recording_ && (recording_polls_ < 0 || recording_left_ > 0);
        if (recording_ && recording_left_ > 0) --recording_left_;
        if (!still) recording_ = false;
        return Answer{200, json{{"recording", still}, {"codec", "webm"}, {"currentTime", time_locked()}}.dump()};
    }
    if (path == "/swagger/v3/openapi.json")
        return Answer{200, R"({"openapi":"3.0.0","info":{"title":"Game client","version":"1.0"},"paths":{}})"};
    return Answer{404, R"({"errorCode":"RESOURCE_NOT_FOUND","httpStatus":404})"};
}

std::optional<FakeReplay::Answer> FakeReplay::post(std::string const& path, std::string const& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path.rfind("/replay/", 0) != 0) return std::nullopt;
    posts_.push_back({path, body});
    if (disabled_) return Answer{404, R"({"errorCode":"RESOURCE_NOT_FOUND","httpStatus":404})"};
    json doc = json::parse(body, nullptr, false);
    if (!doc.is_object()) return Answer{400, R"({"errorCode":"BAD_REQUEST","message":"body is not an object"})"};
    if (path == "/replay/playback") {
        double now = time_locked();
        if (doc.contains("time") && doc["time"].is_number()) {
            now = std::max(0.0, doc["time"].get<double>());
            if (length_) now = std::min(now, *length_);
            seeking_left_ = seek_polls_;
        }
        if (doc.contains("paused") && doc["paused"].is_boolean()) paused_ = doc["paused"].get<bool>();
        time_ = now;
        since_ = Clock::now();
        json state = {{"time", time_}, {"paused", paused_}};
        return Answer{200, state.dump()};
    }
    if (path == "/replay/render") {
        for (auto const& [key, value] : doc.items()) {
            if (key == "selectionName" && value.is_string() && !selectable_.empty() &&
                std::find(selectable_.begin(), selectable_.end(), value.get<std::string>()) == selectable_.end()) {
                render_[key] = "";
                continue;
            }
            render_[key] = value;
        }
        return Answer{200, render_.dump()};
    }
    if (path == "/replay/sequence") return Answer{200, doc.dump()};
    if (path == "/replay/recording") {
        if (refuse_status_ != 0) return Answer{refuse_status_, refuse_body_};
        // The game runs under Wine: "path" is a Windows path of its prefix; one
        // it cannot map (a Linux path) leaves nothing written.
        std::string const prefix = wine_prefix_.empty() ? platform::wine_prefix_of_this_process() : wine_prefix_;
        std::string folder = platform::wine_unix_path_in(prefix, doc.value("path", ""));
        if (!folder.empty() && !recording_file_.empty()) {
            std::ofstream(folder + "/" + recording_file_, std::ios::binary) << std::string(recording_size_, 'v');
        }
        recording_ = doc.value("recording", false);
        recording_left_ = recording_polls_;
        return Answer{200, json{{"recording", recording_}, {"path", doc.value("path", "")}}.dump()};
    }
    return Answer{404, R"({"errorCode":"RESOURCE_NOT_FOUND","httpStatus":404})"};
}

void FakeReplay::set_wine_prefix(std::string prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    wine_prefix_ = std::move(prefix);
}

void FakeReplay::load(double length, int after_polls) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (after_polls <= 0) {
        length_ = length;
        load_polls_ = -1;
    } else {
        pending_length_ = length;
        load_polls_ = after_polls;
    }
}

void FakeReplay::set_playback(double time, bool paused) {
    std::lock_guard<std::mutex> lock(mutex_);
    time_ = time;
    paused_ = paused;
    since_ = Clock::now();
}

void FakeReplay::set_seek_polls(int polls) {
    std::lock_guard<std::mutex> lock(mutex_);
    seek_polls_ = polls;
}

void FakeReplay::set_selectable(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(mutex_);
    selectable_ = std::move(names);
}

void FakeReplay::set_recording_polls(int polls) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_polls_ = polls;
}

void FakeReplay::set_recording_file(std::string name, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_file_ = std::move(name);
    recording_size_ = size;
}

void FakeReplay::refuse_recording(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_status_ = status;
    refuse_body_ = std::move(body);
}

void FakeReplay::set_disabled(bool disabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    disabled_ = disabled;
}

std::vector<FakeReplay::Post> FakeReplay::posts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
}

std::vector<FakeReplay::Post> FakeReplay::posts(std::string const& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Post> out;
    for (auto const& p : posts_)
        if (p.path == path) out.push_back(p);
    return out;
}

json FakeReplay::render() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return render_;
}

double FakeReplay::time() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return time_locked();
}

bool FakeReplay::paused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
}

}  // namespace yonu::peers
