#pragma once
// The release manifest: the remote one the service publishes and the local
// manifest.json the updater writes into the install folder. The desktop
// program reads both, so Generate's layout is fixed.
#include <cstdint>
#include <string>
#include <vector>

namespace yonu {

struct FileEntry {
    std::string path;  // relative to the install folder, "/" or "\" as separator
    std::string hash;  // SHA-256 in hexadecimal
    std::uint64_t size = 0;
    bool required = true;

    bool operator==(FileEntry const&) const = default;
};

struct ManifestInfo {
    std::string version;
    std::int32_t versionCode = 0;
    std::string releaseDate;
    std::string releaseNotes;
    std::string minVersion;
    std::vector<FileEntry> files;

    bool operator==(ManifestInfo const&) const = default;
};

class ManifestParser {
public:
    // Never fails: malformed or unusable text gives the empty record.
    static ManifestInfo Parse(std::string const& text);
    static std::string Generate(ManifestInfo const& info);
    static std::string EscapeJsonString(std::string const& text);
};

}  // namespace yonu
