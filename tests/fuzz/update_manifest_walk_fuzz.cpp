// The update checker's walk of the release's manifest against the installed
// one, both through the JSON door (the input: the release's text, a NUL,
// the installed text). It never throws; a release it accepts has a list of
// objects for files; against an empty installation every file but the
// updater that names a hash counts as changed, and the download size holds
// each of their sizes (it never wraps); against itself a release whose
// paths are all different has nothing to download.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "desktop/shell/update_manifest.h"
#include "fuzz_support.h"
#include "platform/json_text.h"

namespace {

nlohmann::json manifest(std::string const& text) {
    nlohmann::json doc = yonu::platform::parse_json_or_discarded(text);
    return doc.is_discarded() ? nlohmann::json::object() : doc;
}

yonu::ManifestWalk walk(nlohmann::json const& remote, nlohmann::json const& local) {
    try {
        return yonu::walk_manifests(remote, local);
    } catch (...) {
        yonu::fuzz::check(false, "the walk never throws");
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string const all = yonu::fuzz::text(data, size);
    std::size_t const nul = all.find('\0');
    nlohmann::json const remote = manifest(all.substr(0, nul));
    nlohmann::json const local = nul == std::string::npos ? nlohmann::json::object() : manifest(all.substr(nul + 1));

    yonu::ManifestWalk const given = walk(remote, local);
    if (!given.error.empty()) return 0;
    yonu::fuzz::check(remote.is_object() && remote["files"].is_array(), "an accepted release lists its files");

    std::size_t others = 0;
    std::size_t hashed = 0;
    bool named_updater = false;
    std::set<std::string> paths;
    bool unique = true;
    for (auto const& f : remote["files"]) {
        yonu::fuzz::check(f.is_object(), "an accepted release's files are objects");
        std::string const path = yonu::detail::manifest_text(f, "path");
        if (yonu::detail::basename_equals_ci(path, yonu::detail::kUpdaterName)) {
            named_updater = true;
            continue;
        }
        ++others;
        if (!yonu::detail::manifest_text(f, "hash").empty()) ++hashed;
        unique = paths.insert(path).second && unique;
    }
    yonu::fuzz::check(given.updater.has_value() == named_updater, "the updater's entry is found when listed");
    yonu::fuzz::check(given.info.filesChanged >= 0 && static_cast<std::size_t>(given.info.filesChanged) <= others,
                      "no more changes than files besides the updater");

    yonu::ManifestWalk const fresh = walk(remote, nlohmann::json::object());
    if (fresh.error.empty()) {
        yonu::fuzz::check(static_cast<std::size_t>(fresh.info.filesChanged) == hashed,
                          "against no installation every hashed file changes");
        for (auto const& f : remote["files"]) {
            if (yonu::detail::basename_equals_ci(yonu::detail::manifest_text(f, "path"), yonu::detail::kUpdaterName) ||
                yonu::detail::manifest_text(f, "hash").empty())
                continue;
            yonu::fuzz::check(fresh.info.downloadSize >= yonu::detail::manifest_size(f),
                              "the download size holds each changed file's (never wraps)");
        }
    }
    if (unique) {
        yonu::ManifestWalk const same = walk(remote, remote);
        yonu::fuzz::check(same.error.empty(), "a release is never foreign to itself");
        yonu::fuzz::check(same.info.filesChanged == 0 && same.info.downloadSize == 0,
                          "a release against itself has nothing to download");
    }
    return 0;
}
