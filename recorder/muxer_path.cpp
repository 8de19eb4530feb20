#include "recorder/muxer_path.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

namespace yonu::rec {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> g_counter{0};

// A private folder (0700, a name nobody can guess) in a place whose own path
// is shell-safe.
std::string make_private_dir() {
    std::vector<std::string> bases;
    for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        // Only an absolute path: a relative one is to be ignored.
        const char* v = std::getenv(var);
        if (v && *v == '/') bases.emplace_back(v);
    }
    bases.emplace_back("/tmp");
    for (const auto& base : bases) {
        if (!safe_in_double_quotes(base)) continue;
        std::string pattern = base + "/yonu-mux-XXXXXX";
        if (mkdtemp(pattern.data())) return pattern;
    }
    return {};
}

}  // namespace

bool safe_in_double_quotes(const std::string& text) { return text.find_first_of("$`\\\"\n") == std::string::npos; }

std::optional<MuxerPath> MuxerPath::prepare(const std::string& path, std::string& error) {
    MuxerPath p;
    if (safe_in_double_quotes(path)) {
        p.muxer_path_ = path;
        return p;
    }
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::current_path();
    std::string name = target.filename().string();
    if (!safe_in_double_quotes(name)) {
        p.final_file_ = path;
        name = "yonu-recording-" + std::to_string(getpid()) + "-" + std::to_string(++g_counter) + ".mp4";
        p.temp_file_ = (folder / name).string();
    }
    if (safe_in_double_quotes(folder.string())) {
        p.muxer_path_ = (folder / name).string();
        return p;
    }
    p.link_dir_ = make_private_dir();
    if (p.link_dir_.empty()) {
        error = "no private folder for the output path";
        return std::nullopt;
    }
    std::error_code ec;
    fs::create_directory_symlink(fs::absolute(folder, ec), fs::path(p.link_dir_) / "out", ec);
    if (ec) {
        error = "cannot link the output folder: " + ec.message();
        return std::nullopt;  // the destructor removes the private folder
    }
    p.muxer_path_ = p.link_dir_ + "/out/" + name;
    return p;
}

MuxerPath::MuxerPath(MuxerPath&& other) noexcept { *this = std::move(other); }

MuxerPath& MuxerPath::operator=(MuxerPath&& other) noexcept {
    if (this != &other) {
        finish();
        muxer_path_ = std::move(other.muxer_path_);
        link_dir_ = std::exchange(other.link_dir_, {});
        temp_file_ = std::exchange(other.temp_file_, {});
        final_file_ = std::exchange(other.final_file_, {});
    }
    return *this;
}

MuxerPath::~MuxerPath() { finish(); }

void MuxerPath::finish() {
    std::error_code ec;
    if (!temp_file_.empty() && fs::exists(temp_file_, ec)) fs::rename(temp_file_, final_file_, ec);
    temp_file_.clear();
    if (!link_dir_.empty()) {
        fs::remove(fs::path(link_dir_) / "out", ec);  // the link only, never what it points at
        fs::remove(link_dir_, ec);
        link_dir_.clear();
    }
}

}  // namespace yonu::rec
