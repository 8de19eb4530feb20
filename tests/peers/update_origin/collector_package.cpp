#include "update_origin/collector_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <ctime>
#include <nlohmann/json.hpp>

namespace yonu::peers {
namespace {

la_ssize_t append_to_string(archive*, void* out, void const* buffer, size_t length) {
    static_cast<std::string*>(out)->append(static_cast<char const*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

}  // namespace

std::string build_zip(std::vector<ZipEntry> const& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open2(a, &out, nullptr, append_to_string, nullptr, nullptr);
    for (ZipEntry const& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_mtime(entry, std::time(nullptr), 0);
        switch (e.kind) {
            case ZipEntry::Kind::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case ZipEntry::Kind::folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ZipEntry::Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case ZipEntry::Kind::hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
        }
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        archive_write_header(a, entry);
        if (e.kind == ZipEntry::Kind::file && !e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

std::vector<ZipEntry> collector_package_entries(int linger_seconds) {
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do echo \"arg[$a]\"; done\necho \"cwd[$(pwd)]\"\nexec sleep " +
                         std::to_string(linger_seconds) + "\n";
    return {
        {"python/", "", ZipEntry::Kind::folder, 0755},
        {"python/python.exe", script, ZipEntry::Kind::file, 0755},
        {"app/", "", ZipEntry::Kind::folder, 0755},
        {"app/broadcast.py", "print('coletor')\n", ZipEntry::Kind::file, 0644},
    };
}

std::string collector_package_path(std::string const& versao) { return "/yonu/coletor/pacotes/" + versao + ".zip"; }

void serve_collector_package(FakeUpdateOrigin& origin, std::string const& versao, std::string const& zip,
                             std::string const& sha256) {
    Reply file;
    file.content_type = "application/zip";
    file.body = zip;
    origin.server().on("GET", collector_package_path(versao), file);
    nlohmann::json manifest = {{"versao", versao},
                               {"url", origin.origin() + collector_package_path(versao)},
                               {"sha256", sha256.empty() ? FakeUpdateOrigin::sha256(zip) : sha256}};
    serve_collector_manifest(origin, manifest.dump());
}

void serve_collector_manifest(FakeUpdateOrigin& origin, std::string const& text, int status) {
    origin.server().on("GET", "/yonu/coletor/manifest.json", Reply::json(text, status));
}

}  // namespace yonu::peers
