// The match and clip sidecars: read from the recordings folder by the
// library scan, and a clip's events placed from its parent match's sidecar.
// The input holds the clip's sidecar, a NUL, the match's.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "desktop/clips/upload_queue.h"
#include "desktop/recording/recording_store.h"
#include "desktop/util/debug_log.h"
#include "fuzz_support.h"

namespace {

// A folder with one video, removed when the run ends. It lives in memory
// where the system offers a memory-backed folder: every input rewrites the
// sidecar, and truncating a file on disk costs more than the scan itself.
struct Scratch {
    Scratch() {
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
        dir = (base / ("yonu-fuzz-sidecar-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/match.mp4") << "not a video";
        yonu::set_debug_log_path_for_tests("/dev/null");
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

std::string const& scratch_dir() {
    static Scratch const scratch;
    return scratch.dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string all = yonu::fuzz::text(data, size);
    std::size_t nul = all.find('\0');
    std::string clip = all.substr(0, nul);
    std::string parent = nul == std::string::npos ? std::string("{}") : all.substr(nul + 1);

    std::string const& dir = scratch_dir();
    {
        // One plain write: a stream's buffer would be the largest allocation of the input.
        int fd = ::open((dir + "/match.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        yonu::fuzz::check(fd >= 0, "the sidecar can be written");
        yonu::fuzz::check(::write(fd, clip.data(), clip.size()) == static_cast<ssize_t>(clip.size()),
                          "the sidecar is written whole");
        ::close(fd);
    }
    std::vector<yonu::LocalRecording> found;
    yonu::recording_store_detail::scan_dir(dir, "match", found);
    yonu::fuzz::check(found.size() == 1, "the video is listed whatever its sidecar holds");

    auto a = nlohmann::json::parse(clip, nullptr, false);
    auto b = nlohmann::json::parse(parent, nullptr, false);
    if (a.is_discarded() || b.is_discarded()) return 0;
    auto events = yonu::clip_events_from_parent(a, b);
    if (events) yonu::fuzz::check(events->is_array(), "placed events are a list");
    return 0;
}
