#include "desktop/shell/spectate.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "desktop/shell/instance.h"
#include "desktop/shell/ui_events.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "desktop/util/process.h"
#include "desktop/util/strings.h"
#include "platform/child_process.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "platform/wine_launch.h"
#include "platform/wine_path.h"

namespace yonu {

namespace {

constexpr char kBadSpec[] = "dados de spec inválidos";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool fits(std::string const& value, char const* extra) {
    if (value.empty() || value.size() > 200) return false;
    for (char c : value)
        if (!ascii_alnum(c) && (c == '\0' || std::strchr(extra, c) == nullptr)) return false;
    return true;
}

// The running League client's Wine: the prefix it runs in and the loader
// that runs it; empty when none of this user's clients runs under Wine. A
// game folder outside every prefix (on a drive the prefix maps) is the
// client's game.
struct ClientWine {
    std::string prefix;
    std::string loader;
    std::vector<std::pair<std::string, std::string>> settings;  // the client's WINE* variables
};
ClientWine client_wine() {
    // The user this program acts for: the one who ran pkexec when it was
    // restarted with administrator rights.
    std::uint32_t const user = instance_user_id();
    for (wchar_t const* name : {L"LeagueClientUx.exe", L"LeagueClient.exe", L"RiotClientServices.exe"}) {
        for (auto const& p : find_own_processes_by_name(name)) {
            // Another user's program of that name chooses nothing for us.
            if (platform::process_user_id(p.pid) != user) continue;
            // Only a client Wine runs has a prefix; a native program of that
            // name would only point at a default one.
            std::string const image = platform::process_image_path(p.pid);
            if (!platform::is_wine_loader(image.substr(image.find_last_of('/') + 1))) continue;
            std::string prefix = platform::wine_prefix_of(static_cast<int>(p.pid));
            if (!prefix.empty())
                return {prefix, platform::wine_loader_of(static_cast<int>(p.pid)),
                        platform::wine_settings_of(static_cast<int>(p.pid))};
        }
    }
    return {};
}

bool same_folder(std::string const& a, std::string const& b) {
    std::error_code ec;
    return a == b || std::filesystem::equivalent(a, b, ec);
}

}  // namespace

std::string spec_args_de(std::string const& text, SpecArgs& out) {
    auto doc = yonu::platform::parse_json_or_discarded(text);
    if (!doc.is_object()) return kBadSpec;
    std::string* fields[] = {&out.host, &out.key, &out.matchGameId, &out.platform};
    char const* names[] = {"host", "key", "matchGameId", "platform"};
    for (int i = 0; i < 4; ++i) {
        auto it = doc.find(names[i]);
        if (it == doc.end()) {
            fields[i]->clear();
            continue;
        }
        if (!it->is_string()) return kBadSpec;
        *fields[i] = it->get<std::string>();
    }
    if (!fits(out.host, ".:-") || !fits(out.key, "+/=_-") || !fits(out.matchGameId, "") || !fits(out.platform, "_"))
        return kBadSpec;
    return {};
}

std::string spec_region(std::string const& platform) {
    if (platform == "LA1") return "LAN";
    if (platform == "LA2") return "LAS";
    if (platform == "EUN1") return "EUNE";
    std::string region = platform;
    while (!region.empty() && region.back() >= '0' && region.back() <= '9') region.pop_back();
    return region;
}

std::vector<std::string> spec_argv(std::string const& lol_folder, std::string const& game_base_dir,
                                   SpecArgs const& args) {
    return {
        lol_folder + "/Game/League of Legends.exe",
        "spectator " + args.host + " " + args.key + " " + args.matchGameId + " " + args.platform,
        "-Product=LoL",
        "-GameID=" + args.matchGameId,
        "-PlayerNameMode=ALIAS",
        "-GameBaseDir=" + game_base_dir,
        "-Region=" + spec_region(args.platform),
        "-PlatformID=" + args.platform,
        "-Locale=pt_BR",
        "-SkipBuild",
        "-EnableCrashpad=true",
    };
}

char const kSemWine[] = "O Wine não está instalado: instale o Wine pra abrir o jogo.";
char const kJogoFechou[] =
    "O jogo fechou logo depois de abrir. Confira a instalação do League of Legends (e o Wine) e tente de novo.";

std::string lancar_spec(std::wstring const& lol_folder, SpecArgs const& args) {
    std::string const folder = wide_to_utf8(lol_folder);
    std::string const exe = folder + "/Game/League of Legends.exe";
    if (!file_exists(exe)) return "League of Legends não encontrado";
    platform::SpawnOptions options;
    options.working_dir = folder + "/Game";
    if (platform::is_windows_program(exe)) {
        // The game belongs to the prefix its folder lies in (its registry,
        // its drives); any other prefix would be a fresh, empty Windows.
        ClientWine const client = client_wine();
        std::string prefix = platform::wine_prefix_holding(folder);
        if (prefix.empty()) prefix = client.prefix;
        if (prefix.empty()) prefix = platform::wine_prefix_of_this_process();
        // While the client runs, its wineserver owns the prefix: another
        // Wine build there fails ("version mismatch") or upgrades the prefix
        // under it. The game then runs with the client's own Wine (a
        // Lutris, Bottles or Proton build), else with PATH's.
        std::string wine;
        if (!client.loader.empty() && same_folder(prefix, client.prefix)) {
            wine = client.loader;
            // The client's wineserver keeps the synchronisation it was
            // started with (WINEESYNC, WINEFSYNC): a game without the same
            // settings is dropped by it at once.
            options.env.insert(options.env.end(), client.settings.begin(), client.settings.end());
        }
        if (wine.empty()) wine = platform::find_wine();
        if (wine.empty()) return kSemWine;
        std::string base = platform::wine_windows_path(prefix, folder);
        if (base.empty()) base = folder;
        options.argv = spec_argv(folder, base, args);
        platform::run_through_wine(options, wine, prefix);
    } else {
        // A native build of the game runs as it is, with our own paths.
        options.argv = spec_argv(folder, folder, args);
    }
    errno = 0;
    pid_t const pid = platform::spawn_detached(options);
    if (pid < 0) {
        int const err = errno;
        if (err == EACCES || err == EPERM)
            return "O Windows negou abrir o jogo. Feche o Vanguard (ícone na bandeja, Sair) e tente de novo.";
        return "não deu pra abrir o jogo (erro " + std::to_string(err) + ")";
    }
    dbg_log(("[Yonu] spec aberto: partida " + args.matchGameId + " em " + folder).c_str());
    // A game that cannot run (a Wine whose wineserver wants another
    // synchronisation, a broken install) starts fine and ends at once; only
    // one still up after its first seconds counts as opened.
    auto const end = platform::wait_for_process_end(static_cast<std::uint32_t>(pid), kJanelaDoJogo);
    if (!end) return {};
    std::string how = "sem código de saída conhecido";
    if (end->exit_code) how = "código de saída " + std::to_string(*end->exit_code);
    if (end->signal) how = "sinal " + std::to_string(*end->signal);
    dbg_log(("[Yonu] spec: o jogo (pid " + std::to_string(pid) + ") terminou logo ao abrir (" + how + ")").c_str());
    return kJogoFechou;
}

void enviar_resultado_spec(PageSink const& sink, std::string const& error) {
    nlohmann::json reply = {{"success", error.empty()}};
    if (!error.empty()) {
        reply["error"] = error;
        dbg_log(("[Yonu] spec falhou: " + error).c_str());
    }
    std::string const payload = event_json(reply);
    sink.main("spectateResult", payload);
    sink.champ_select("spectateResult", payload);
}

void enviar_resultado_spec(std::string const& error) { enviar_resultado_spec(current_page_sink(), error); }

}  // namespace yonu
