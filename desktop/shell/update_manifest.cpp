#include "desktop/shell/update_manifest.h"

#include <limits>
#include <string_view>
#include <vector>

#include "platform/release_channel.h"

namespace yonu {

namespace detail {

bool basename_equals_ci(std::string const& path, std::string const& name) {
    auto const pos = path.find_last_of("\\/");
    std::string_view const base =
        pos == std::string::npos ? std::string_view(path) : std::string_view(path).substr(pos + 1);
    if (base.size() != name.size()) return false;
    auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < base.size(); ++i)
        if (lower(base[i]) != lower(name[i])) return false;
    return true;
}

std::string manifest_text(nlohmann::json const& obj, char const* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t manifest_size(nlohmann::json const& obj) {
    if (!obj.is_object()) return 0;
    auto it = obj.find("size");
    if (it == obj.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        return v > 0 ? static_cast<std::uint64_t>(v) : 0;
    }
    return 0;
}

}  // namespace detail

namespace {

bool flag(nlohmann::json const& obj, char const* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

ManifestWalk walk_manifests(nlohmann::json const& remote, nlohmann::json const& local) {
    using detail::manifest_size;
    using detail::manifest_text;
    ManifestWalk walk;
    if (!remote.is_object() || !remote.contains("files") || !remote["files"].is_array()) {
        walk.error = "manifest: missing files[]";
        return walk;
    }
    nlohmann::json const& files = remote["files"];
    for (auto const& f : files) {
        if (!f.is_object()) {
            walk.error = "manifest: files[] element is not an object";
            return walk;
        }
    }
    nlohmann::json const* local_files = nullptr;
    if (local.is_object()) {
        auto it = local.find("files");
        if (it != local.end() && it->is_array()) local_files = &*it;
    }

    // Another platform's release is refused before anything of it is
    // downloaded or announced.
    {
        std::vector<std::string> remote_paths, installed_paths;
        for (auto const& f : files) remote_paths.push_back(manifest_text(f, "path"));
        if (local_files)
            for (auto const& f : *local_files) installed_paths.push_back(manifest_text(f, "path"));
        std::string const foreign = platform::foreign_release_reason(remote_paths, installed_paths);
        if (!foreign.empty()) {
            walk.error = "manifest is not this platform's release: it " + foreign;
            return walk;
        }
    }

    UpdateAvailableInfo& info = walk.info;
    info.version = manifest_text(remote, "version");
    info.releaseNotes = manifest_text(remote, "releaseNotes");
    info.releaseDate = manifest_text(remote, "releaseDate");
    info.forceUpdate = flag(remote, "forceUpdate");
    info.currentVersion = manifest_text(local, "version");

    for (auto const& f : files) {
        std::string const path = manifest_text(f, "path");
        if (detail::basename_equals_ci(path, detail::kUpdaterName)) {
            if (!walk.updater) walk.updater = UpdaterEntry{path, manifest_text(f, "hash"), manifest_size(f)};
            continue;
        }
        std::string const hash = manifest_text(f, "hash");
        std::string installed;
        if (local_files) {
            for (auto const& l : *local_files) {
                if (manifest_text(l, "path") == path) {
                    installed = manifest_text(l, "hash");
                    break;
                }
            }
        }
        if (hash != installed) {
            std::uint64_t const size = manifest_size(f);
            std::uint64_t const room = std::numeric_limits<std::uint64_t>::max() - info.downloadSize;
            info.downloadSize += size < room ? size : room;
            if (info.filesChanged < std::numeric_limits<std::int32_t>::max()) info.filesChanged += 1;
        }
    }
    return walk;
}

}  // namespace yonu
