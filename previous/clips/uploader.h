#pragma once
// The earlier build's single-shot uploader: one whole recording with its
// events and metadata in one multipart POST to the service.
//
// One caller thread: the busy check and the start of a worker are not one
// step. The worker runs the upload, clears busy and then calls the
// completion (on the worker thread); a refusal is answered on the caller's
// thread. The destructor waits for a running upload.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace yonu::previous {

struct UploadResult {
    bool ok = false;
    std::string recordingId;
    std::string error;
};

class Uploader {
public:
    using Completion = std::function<void(UploadResult const&)>;

    Uploader() = default;
    ~Uploader();
    Uploader(Uploader const&) = delete;
    Uploader& operator=(Uploader const&) = delete;

    // The earlier build never sets the API base; tests and a later caller do.
    void set_api_base(std::string const& base);
    void set_auth_token(std::string const& token);
    bool busy() const { return busy_.load(); }

    void upload_async(std::string const& video_path, nlohmann::json const& events, nlohmann::json const& metadata,
                      Completion done);
    UploadResult upload_sync(std::string const& video_path, nlohmann::json const& events,
                             nlohmann::json const& metadata);

private:
    mutable std::mutex mutex_;  // the two texts: the worker copies them
    std::string api_base_;
    std::string auth_token_;
    std::atomic<bool> busy_{false};
    std::thread worker_;
};

}  // namespace yonu::previous
