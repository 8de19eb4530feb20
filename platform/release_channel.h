#pragma once
// Where this platform's releases are published, and whether a release
// manifest is one of them. The Windows build publishes its own manifest, of
// ".exe" and ".dll" files; taken here as the release, it would replace
// nothing that runs and delete the programs that do. No logging, no
// exceptions.
#include <string>
#include <vector>

namespace yonu::platform {

// The folder of the object storage that holds this platform's manifest and
// files: "/yonu/updates/linux-x86_64/" (the machine's architecture), with
// its leading and trailing "/".
std::string release_folder();

// Why a release manifest listing `remote_paths` is not this platform's
// release, or empty when it is. `installed_paths` is what the installed
// manifest lists. A manifest is refused when it names a Windows program or
// library (".exe", ".dll", any letter case), or when it leaves out one of
// this platform's programs ("yonu", "yonu-recorder") that the installed
// release holds: the update would delete it. Paths may use "/" or "\".
std::string foreign_release_reason(std::vector<std::string> const& remote_paths,
                                   std::vector<std::string> const& installed_paths);

}  // namespace yonu::platform
