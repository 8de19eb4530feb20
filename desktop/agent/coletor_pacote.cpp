#include "desktop/agent/coletor_pacote.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "desktop/core/http_client.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "platform/service_addresses.h"
#include "platform/sha256.h"
#include "platform/zip_unpack.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::mutex g_instalando;

// A Python runtime and its libraries; far above any real package, yet a bound.
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;
// The exit code the unpacking reports when it ran past its limit (a process
// still active, in the terms of the installation's error text).
constexpr int kStillRunning = 259;

void log_line(std::string const& line) { dbg_log(line.c_str()); }

std::string pasta_base() {
    std::string appdata = appdata_dir();
    return appdata.empty() ? std::string() : appdata + "/coletor";
}

std::string digests_file(std::string const& base, std::string const& versao) {
    return base + "/" + versao + ".digests.json";
}

bool is_plain_folder(fs::path const& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

bool is_plain_file(fs::path const& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// Relative path -> SHA-256 of every file under the folder; false when
// something else than files and folders is there or a file cannot be read.
bool hash_tree(fs::path const& folder, std::map<std::string, std::string>& out) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) return false;
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        auto type = it->symlink_status(ec).type();
        if (ec) return false;
        if (type == fs::file_type::directory) continue;
        if (type != fs::file_type::regular) return false;
        std::string digest = platform::sha256_file_hex(it->path().string());
        if (digest.empty()) return false;
        out[it->path().lexically_relative(folder).generic_string()] = digest;
    }
    return !ec;
}

// Complete: both entry points are there and every file is still the one the
// verified zip brought (no record, an added, missing or changed file: not).
bool instalada(fs::path const& folder) {
    if (!is_plain_folder(folder)) return false;
    if (!is_plain_file(folder / "python" / "python.exe") || !is_plain_file(folder / "app" / "broadcast.py"))
        return false;
    std::string text;
    if (!read_file(digests_file(folder.parent_path().string(), folder.filename().string()), text)) return false;
    json record = yonu::platform::parse_json_or_discarded(text);
    if (!record.is_object() || !record.contains("files") || !record["files"].is_object()) return false;
    std::map<std::string, std::string> now;
    if (!hash_tree(folder, now)) return false;
    if (now.size() != record["files"].size()) return false;
    for (auto const& [path, digest] : now) {
        auto it = record["files"].find(path);
        if (it == record["files"].end() || !it->is_string() || it->get<std::string>() != digest) return false;
    }
    return true;
}

// The complete version whose folder name is greatest in plain byte order
// (so 1.9.0 beats 1.10.0); empty when none.
std::string ultima_instalada() {
    std::string base = pasta_base();
    if (base.empty()) return {};
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
        if (it->symlink_status(ec).type() == fs::file_type::directory) names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end(), std::greater<>());
    for (auto const& name : names)
        if (instalada(fs::path(base) / name)) return base + "/" + name;
    return {};
}

bool versao_valida(std::string const& v) {
    if (v.empty() || v.size() > 60) return false;
    // Names a folder under the base folder that is later replaced whole:
    // "." and ".." would name the base folder or the product folder.
    if (v == "." || v == "..") return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

std::string text_member(json const& doc, char const* key) {
    if (!doc.is_object()) return {};
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void remove_tree(std::string const& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

bool write_record(std::string const& base, std::string const& versao, fs::path const& folder) {
    std::map<std::string, std::string> digests;
    if (!hash_tree(folder, digests)) return false;
    json record = {{"files", digests}};
    return write_file_atomic(digests_file(base, versao), record.dump());
}

}  // namespace

std::string comando_do_coletor(std::string const& version_folder) {
    std::string python = version_folder + "/python/python.exe";
    std::string script = version_folder + "/app/broadcast.py";
    std::string programs;
    if (version_folder.find('"') == std::string::npos)
        programs = "\"" + python + "\" \"" + script + "\"";
    else
        programs = platform::join_command_line({python, script});
    return programs + " --broadcast {broadcast} --token {token}";
}

std::string garantir_pacote_do_coletor(std::function<void(std::string const&)> const& progress, std::string& error) {
    return garantir_pacote_do_coletor(progress, error, ColetorPacoteTiming{});
}

std::string garantir_pacote_do_coletor(std::function<void(std::string const&)> const& progress, std::string& error,
                                       ColetorPacoteTiming const& timing) {
    std::lock_guard<std::mutex> hold(g_instalando);
    std::shared_ptr<platform::Clock> clock = timing.clock ? timing.clock : platform::real_clock();
    std::string base = pasta_base();
    if (!base.empty()) ensure_dir(base);

    // The package runs as code of ours: its manifest is taken only from a
    // verified HTTPS origin (the client keeps certificate checks on).
    HttpClient client;
    client.set_max_body_bytes(kMaxPackageBytes);
    std::string manifest_url = platform::storage_origin() + "/yonu/coletor/manifest.json";
    json manifest;
    if (manifest_url.rfind("https://", 0) == 0) {
        HttpResponse r = client.get(manifest_url);
        if (r.ok) manifest = yonu::platform::parse_json_or_discarded(r.body);
    } else {
        log_line("[Coletor] manifest fora de HTTPS, ignorado");
    }
    std::string versao = text_member(manifest, "versao");
    std::string url = text_member(manifest, "url");
    std::string sha256 = text_member(manifest, "sha256");

    if (base.empty() || !versao_valida(versao) || url.size() <= 7 || url.rfind("https://", 0) != 0 ||
        sha256.size() != 64) {
        std::string newest = ultima_instalada();
        if (!newest.empty()) {
            log_line("[Coletor] sem manifest, usando a instalada: " + newest);
            return comando_do_coletor(newest);
        }
        error = "não deu pra baixar o coletor (sem internet?)";
        return {};
    }

    std::string folder = base + "/" + versao;
    if (instalada(folder)) return comando_do_coletor(folder);

    if (progress) progress("baixando");
    log_line("[Coletor] baixando o pacote " + versao);
    HttpResponse download = client.get(url);
    if (!download.ok || download.body.empty()) {
        std::string newest = ultima_instalada();
        if (!newest.empty()) return comando_do_coletor(newest);
        error = "o download do coletor falhou (HTTP " + std::to_string(download.status) + ")";
        return {};
    }

    std::string zip = base + "/" + versao + ".zip";
    std::error_code ec;
    bool written = write_file_atomic(zip, download.body);
    download.body.clear();
    download.body.shrink_to_fit();
    // Compared as texts, letter case included: the manifest carries lower-case hex.
    if (!written || platform::sha256_file_hex(zip) != sha256) {
        fs::remove(zip, ec);
        error = "o pacote do coletor chegou corrompido (hash não bate)";
        return {};
    }

    if (progress) progress("instalando");
    // A staging folder of a name nobody could have prepared: a link or a
    // leftover beside the version is neither unpacked into nor removed.
    std::string staging = folder + ".tmp-XXXXXX";
    if (::mkdtemp(staging.data()) == nullptr) {
        log_line("[Coletor] pasta de instalação: " + std::string(std::strerror(errno)));
        fs::remove(zip, ec);
        error = "a instalação do coletor ficou incompleta";
        return {};
    }

    auto deadline = clock->now() + timing.unpack_limit;
    platform::UnpackResult unpacked = platform::unpack_zip(zip, staging, [&] { return clock->now() >= deadline; });
    if (unpacked.status != platform::UnpackStatus::Ok) {
        // The unpacking has stopped by the time unpack_zip returns, so the
        // folder goes with nothing still writing into it.
        int code = unpacked.status == platform::UnpackStatus::Stopped ? kStillRunning : 1;
        if (unpacked.status == platform::UnpackStatus::BadEntry)
            log_line("[Coletor] pacote recusado: entrada \"" + unpacked.entry + "\" (" + unpacked.error + ")");
        else if (!unpacked.error.empty())
            log_line("[Coletor] descompactação: " + unpacked.error);
        error = "a descompactação falhou (código " + std::to_string(code) + ")";
        remove_tree(staging);
        fs::remove(zip, ec);
        return {};
    }

    fs::remove(zip, ec);
    // The digests are taken from what the verified zip just gave, before the
    // folder is put in place and used.
    bool recorded = write_record(base, versao, staging);
    remove_tree(folder);
    fs::rename(staging, folder, ec);
    if (ec || !recorded || !instalada(folder)) {
        if (ec) remove_tree(staging);
        error = "a instalação do coletor ficou incompleta";
        return {};
    }

    // Older versions and leftovers go, and the digests recorded for them.
    std::string keep_record = versao + ".digests.json";
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code type_ec;
        auto type = it->symlink_status(type_ec).type();
        bool old_record = type == fs::file_type::regular && name != keep_record && name.size() > 13 &&
                          name.compare(name.size() - 13, 13, ".digests.json") == 0;
        if ((type == fs::file_type::directory && name != versao) || old_record) stale.push_back(it->path());
    }
    for (auto const& p : stale) remove_tree(p.string());
    log_line("[Coletor] pacote " + versao + " instalado");
    return comando_do_coletor(folder);
}

}  // namespace yonu
