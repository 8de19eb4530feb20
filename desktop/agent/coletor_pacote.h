#pragma once
// The collector package: the version the service's manifest names, fetched
// over verified HTTPS, checked against the manifest's SHA-256, unpacked under
// appdata_dir() + "/coletor/<versao>", and re-checked against the digests
// recorded at installation before each use.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace yonu {

// Makes sure a complete version is installed and returns its command
// template; the empty text with `error` set when none can be had. `progress`
// (may be empty) hears "baixando" and "instalando". One call runs at a time.
// Never throws for a missing or bad manifest, download or package.
std::string garantir_pacote_do_coletor(std::function<void(std::string const&)> const& progress, std::string& error);

// Timing of the installation: the clock its unpacking limit runs on.
struct ColetorPacoteTiming {
    std::shared_ptr<platform::Clock> clock = platform::real_clock();
    std::chrono::milliseconds unpack_limit{300000};
};
std::string garantir_pacote_do_coletor(std::function<void(std::string const&)> const& progress, std::string& error,
                                       ColetorPacoteTiming const& timing);

// The command template of a version folder: its Python runtime running its
// broadcast script, with "{broadcast}" and "{token}" to fill in.
std::string comando_do_coletor(std::string const& version_folder);

}  // namespace yonu
