#pragma once
// A scripted audio backend: records every command string, answers "status"
// queries from a script (then a default), and fails chosen verbs with a code.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/util/strings.h"
#include "platform/audio/audio_backend.h"

namespace yonu::testing {

class FakeAudioBackend final : public platform::AudioBackend {
public:
    unsigned long send_string(std::wstring const& command, std::wstring* reply, std::size_t capacity) override {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(wide_to_utf8(command));
        std::string const verb = commands_.back().substr(0, commands_.back().find(' '));
        if (auto it = errors_.find(verb); it != errors_.end()) return it->second;
        if (verb == "status" && reply) {
            std::string r = default_status_;
            if (!status_script_.empty()) {
                r = status_script_.front();
                status_script_.pop_front();
            }
            *reply = utf8_to_wide(r).substr(0, capacity ? capacity - 1 : 0);
        }
        return 0;
    }
    bool error_string(unsigned long code, std::wstring& text, std::size_t) override {
        text = L"fake error " + std::to_wstring(code);
        return true;
    }

    void fail(std::string const& verb, unsigned long code) {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_[verb] = code;
    }
    void set_default_status(std::string s) {
        std::lock_guard<std::mutex> lock(mutex_);
        default_status_ = std::move(s);
    }
    void script_status(std::vector<std::string> replies) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_script_.assign(replies.begin(), replies.end());
    }
    std::vector<std::string> commands() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }
    int count(std::string const& prefix) const {
        int n = 0;
        for (auto const& c : commands())
            if (c.rfind(prefix, 0) == 0) ++n;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::map<std::string, unsigned long> errors_;
    std::deque<std::string> status_script_;
    std::string default_status_ = "stopped";
};

}  // namespace yonu::testing
