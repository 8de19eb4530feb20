#pragma once
// The collector package as the object storage serves it: a manifest at
// "/yonu/coletor/manifest.json" and zips built here, crafted entries
// included (paths leaving the folder, links), for the installation tests.
//
//   FakeUpdateOrigin origin; origin.start();
//   std::string zip = build_zip(collector_package_entries());
//   serve_collector_package(origin, "1.2.0", zip);
#include <string>
#include <vector>

#include "update_origin/fake_update_origin.h"

namespace yonu::peers {

struct ZipEntry {
    enum class Kind { file, folder, symlink, hardlink };
    std::string path;
    std::string content;  // a file's bytes, or a link's target
    Kind kind = Kind::file;
    int mode = 0755;
};

// A zip holding the entries in order, paths written exactly as given.
std::string build_zip(std::vector<ZipEntry> const& entries);

// A complete package: "python/python.exe", a shell script that prints each
// argument as "arg[...]" and its working folder as "cwd[...]" (then stays
// running for `linger_seconds`), and "app/broadcast.py".
std::vector<ZipEntry> collector_package_entries(int linger_seconds = 30);

// Serves the zip at "/yonu/coletor/pacotes/<versao>.zip" and a manifest
// naming it with its digest (or `sha256` when not empty).
void serve_collector_package(FakeUpdateOrigin& origin, std::string const& versao, std::string const& zip,
                             std::string const& sha256 = "");
// Serves this manifest text (status given) instead.
void serve_collector_manifest(FakeUpdateOrigin& origin, std::string const& text, int status = 200);
std::string collector_package_path(std::string const& versao);

}  // namespace yonu::peers
