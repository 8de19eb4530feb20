#pragma once
// The release's manifest against the installed one, as the update checker
// walks them: the release is refused when its file list is not a list of
// objects or when it is another platform's release; otherwise the walk gives
// what the release announces, how many of its files differ from the
// installed ones and how many bytes they carry, and the updater's own entry
// (which the checker keeps current apart and never counts as a change).
// Nothing here reads files or the network.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace yonu {

struct UpdateAvailableInfo {
    std::string currentVersion;
    std::string version;
    std::string releaseNotes;
    std::string releaseDate;
    bool forceUpdate = false;
    std::uint64_t downloadSize = 0;
    std::int32_t filesChanged = 0;
};

struct UpdaterEntry {
    std::string path;
    std::string hash;
    std::uint64_t size = 0;
};

struct ManifestWalk {
    // Why the release is refused; empty when it is not.
    std::string error;
    UpdateAvailableInfo info;
    // The release's first entry named like the updater, if any.
    std::optional<UpdaterEntry> updater;
};

// `remote` is the release's manifest, `local` the installed one (anything
// but an object with a "files" list reads as an installation of no files).
// The download size stops at the largest 64-bit count rather than wrap.
ManifestWalk walk_manifests(nlohmann::json const& remote, nlohmann::json const& local);

namespace detail {
// The updater's file name in a manifest's paths.
inline constexpr char kUpdaterName[] = "yonu_updater";
// Base name (after the last "\" or "/") equals `name`, ASCII case-insensitive.
bool basename_equals_ci(std::string const& path, std::string const& name);
// A member as text (empty unless a string) and as a size (0 unless a
// non-negative integer).
std::string manifest_text(nlohmann::json const& obj, char const* key);
std::uint64_t manifest_size(nlohmann::json const& obj);
}  // namespace detail

}  // namespace yonu
