#include "desktop/league/lcu_service.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "desktop/util/debug_log.h"
#include "desktop/util/json_numbers.h"
#include "desktop/util/strings.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/system_info.h"

namespace yonu {

using json = nlohmann::json;

namespace {

void log_line(std::string const& line) { dbg_log(line.c_str()); }

// The lockfile is one short line; anything longer is not the client's.
constexpr std::uint64_t kMaxLockfileBytes = 4096;

struct PhaseName {
    GameflowPhase phase;
    char const* text;
};

constexpr PhaseName kPhaseNames[] = {
    {GameflowPhase::None, "None"},
    {GameflowPhase::Lobby, "Lobby"},
    {GameflowPhase::Matchmaking, "Matchmaking"},
    {GameflowPhase::ReadyCheck, "ReadyCheck"},
    {GameflowPhase::ChampSelect, "ChampSelect"},
    {GameflowPhase::GameStart, "GameStart"},
    {GameflowPhase::InProgress, "InProgress"},
    {GameflowPhase::WaitingForStats, "WaitingForStats"},
    {GameflowPhase::EndOfGame, "EndOfGame"},
    {GameflowPhase::Reconnect, "Reconnect"},
};

std::map<std::string, std::string> const& region_map() {
    static std::map<std::string, std::string> const table = {
        {"BR", "BR1"},  {"NA", "NA1"},  {"EUW", "EUW1"}, {"EUNE", "EUN1"}, {"KR", "KR"},  {"JP", "JP1"},
        {"LAN", "LA1"}, {"LAS", "LA2"}, {"OCE", "OC1"},  {"TR", "TR1"},    {"RU", "RU"},  {"ME", "ME1"},
        {"SG", "SG2"},  {"PH", "PH2"},  {"TH", "TH2"},   {"TW", "TW2"},    {"VN", "VN2"},
    };
    return table;
}

// The client's body quoted in a log line, cut so a large page cannot flood
// the log.
std::string cut(std::string const& text, size_t max) { return text.size() > max ? text.substr(0, max) : text; }

std::string printable(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return cut(text, 200);
}

json parse_or_null(HttpResponse const& r) {
    if (!r.ok || r.body.empty()) return nullptr;
    try {
        return yonu::platform::parse_json(r.body, yonu::platform::kLeagueClientReplyLimits);
    } catch (json::exception const&) {
        return nullptr;
    }
}

}  // namespace

std::string gameflow_phase_to_string(GameflowPhase phase) {
    for (auto const& row : kPhaseNames) {
        if (row.phase == phase) return row.text;
    }
    return "Unknown";
}

GameflowPhase parse_gameflow_phase(std::string const& text) {
    for (auto const& row : kPhaseNames) {
        if (text == row.text) return row.phase;
    }
    return GameflowPhase::Unknown;
}

std::string platform_for_region(std::string const& region) {
    auto const& table = region_map();
    auto it = table.find(region);
    return it == table.end() ? region : it->second;
}

bool is_valid_lcu_port(std::string const& port) {
    if (port.empty() || port.size() > 5) return false;
    long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

std::optional<LcuCredentials> parse_lockfile_line(std::string const& line) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < line.size()) {
        size_t colon = line.find(':', start);
        if (colon == std::string::npos) {
            pieces.push_back(line.substr(start));
            break;
        }
        pieces.push_back(line.substr(start, colon - start));
        start = colon + 1;
    }
    if (pieces.size() < 5 || pieces[2].empty() || pieces[3].empty()) return std::nullopt;
    return LcuCredentials{pieces[2], pieces[3]};
}

bool is_safe_lcu_path(std::string const& path) {
    if (path.empty() || path[0] != '/') return false;
    if (path.find('\r') != std::string::npos || path.find('\n') != std::string::npos) return false;
    if (path.find("://") != std::string::npos || path.find('@') != std::string::npos) return false;
    // A player's name in the query may hold ".."; only the path part can climb.
    // A "." segment (an id of "." pasted in) is resolved away by the
    // transport and names another endpoint: refused too.
    std::string before_query = path.substr(0, path.find('?'));
    if (before_query.find("..") != std::string::npos) return false;
    return before_query.find("/./") == std::string::npos &&
           (before_query.size() < 2 || before_query.compare(before_query.size() - 2, 2, "/.") != 0);
}

bool is_valid_tournament_code(std::string const& code) {
    if (code.empty() || code.size() > 64) return false;
    for (unsigned char c : code) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string shorten_rune_page_name(std::string const& name) {
    size_t first = name.find(" - ");
    if (first != std::string::npos) {
        size_t second = name.find(" - ", first + 3);
        if (second != std::string::npos) return name.substr(0, second);
    }
    return name.substr(0, 25);
}

// ---------------------------------------------------------------------------
// Shared core: everything the polling thread touches.

struct LcuService::PollRun {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool exited = false;
};

struct LcuService::Core {
    LcuTiming timing;
    LcuProcessProbe probe;
    LcuOptions options;

    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> needs_elevation{false};
    std::atomic<GameflowPhase> phase{GameflowPhase::None};
    std::atomic<bool> joined_by_code{false};

    mutable std::mutex mutex;
    std::shared_ptr<PollRun> run;
    PhaseCallback on_phase;
    std::function<void(bool)> on_elevation;
    std::function<void()> on_disconnect;
    std::string port;
    std::string token;
    std::string summoner;
    std::string puuid;
    std::string platform;
    HttpClient http;

    HttpResponse request(Method method, std::string const& path, std::string const& body);
    bool detect_league_client();
    bool discover(CommandLineError& error);
    void store_credentials(std::string const& new_port, std::string const& new_token);
    void fetch_summoner_info();
    void handle_disconnect();
    bool evaluate_gameflow(HttpResponse const& r, int& last_status);
    void report_change(GameflowPhase old_phase, GameflowPhase new_phase, json const& doc);
    void polling_thread_fn(std::shared_ptr<PollRun> const& run);
    bool wait_or_stop(PollRun& run, std::chrono::milliseconds time);
    bool wait_run_exit(std::chrono::milliseconds time);
};

HttpResponse LcuService::Core::request(Method method, std::string const& path, std::string const& body) {
    if (!is_safe_lcu_path(path)) {
        log_line("[Yonu] LCU: caminho recusado: " + printable(path));
        HttpResponse refused;
        refused.error = "Caminho recusado";
        return refused;
    }
    std::string current_port;
    {
        std::lock_guard<std::mutex> lock(mutex);
        current_port = port;
    }
    if (current_port.empty()) return HttpResponse{};
    std::string url = "https://127.0.0.1:" + current_port + path;
    switch (method) {
        case Method::GET:
            return http.get(url, {});
        case Method::POST:
            return http.post(url, body, {});
        case Method::PUT:
            return http.put(url, body, {});
        case Method::PATCH:
            return http.patch(url, body, {});
        case Method::DELETE:
            return http.del(url, {});
    }
    return HttpResponse{};
}

void LcuService::Core::store_credentials(std::string const& new_port, std::string const& new_token) {
    // The header changes together with the port: a request that sees the
    // new port must not go out with the previous client's password.
    std::lock_guard<std::mutex> lock(mutex);
    http.set_basic_auth("riot", new_token);
    port = new_port;
    token = new_token;
}

bool LcuService::Core::discover(CommandLineError& error) {
    std::vector<ProcessInfo> processes = probe.find_processes(L"LeagueClientUx.exe");
    if (processes.empty()) return false;
    uint32_t pid = processes.front().pid;

    error = CommandLineError::None;
    std::wstring command_line = probe.command_line(pid, &error);
    if (!command_line.empty()) {
        std::string new_token = wide_to_utf8(extract_command_arg(command_line, L"--remoting-auth-token="));
        std::string new_port = wide_to_utf8(extract_command_arg(command_line, L"--app-port="));
        if (!new_token.empty() && !new_port.empty() && is_valid_lcu_port(new_port)) {
            store_credentials(new_port, new_token);
            return true;
        }
    }
    if (!options.lockfile_fallback) {
        if (command_line.empty())
            platform::output_debug_string("[Yonu] Processo encontrado mas nao foi possivel ler a linha de comando.\n");
        else
            platform::output_debug_string("[Yonu] Token ou porta nao encontrados na linha de comando.\n");
        return false;
    }
    if (error == CommandLineError::OpenFailed) {
        log_line("[Yonu] LCU: OpenProcess falhou (ACCESS_DENIED?). Caindo pro lockfile.");
    } else {
        log_line("[Yonu] LCU: command line sem token/porta. Tentando lockfile.");
    }

    std::string image = wide_to_utf8(probe.image_path(pid));
    if (image.empty()) {
        log_line("[Yonu] LCU: QueryFullProcessImageNameW também falhou.");
    } else {
        // The client keeps its lockfile in its install folder, beside its
        // executable.
        size_t sep = image.find_last_of("/\\");
        std::string lockfile =
            sep == std::string::npos ? std::string("lockfile") : image.substr(0, sep + 1) + "lockfile";
        std::string line;
        std::optional<LcuCredentials> creds;
        if (platform::read_whole_file(lockfile, line, kMaxLockfileBytes) == platform::ReadResult::Ok) {
            line.resize(std::min(line.size(), line.find('\n')));
            creds = parse_lockfile_line(line);
        }
        if (creds && is_valid_lcu_port(creds->port)) {
            store_credentials(creds->port, creds->password);
            log_line("[Yonu] LCU: credenciais obtidas via lockfile.");
            return true;
        }
        log_line("[Yonu] LCU: lockfile não encontrado ou inválido.");
    }
    if (error == CommandLineError::OpenFailed) needs_elevation = true;
    return false;
}

bool LcuService::Core::detect_league_client() {
    bool before = needs_elevation.exchange(false);
    CommandLineError error = CommandLineError::None;
    bool found = discover(error);
    bool after = needs_elevation.load();
    if (after != before) {
        std::function<void(bool)> cb;
        {
            std::lock_guard<std::mutex> lock(mutex);
            cb = on_elevation;
        }
        if (cb) cb(after);
    }
    return found;
}

void LcuService::Core::fetch_summoner_info() {
    HttpResponse r = request(Method::GET, "/lol-summoner/v1/current-summoner", "");
    if (r.ok && !r.body.empty()) {
        try {
            json doc = yonu::platform::parse_json(r.body, yonu::platform::kLeagueClientReplyLimits);
            auto text = [&doc](char const* key) {
                if (!doc.is_object()) return std::string();
                auto it = doc.find(key);
                return (it != doc.end() && it->is_string()) ? clean_riot_name(it->get<std::string>()) : std::string();
            };
            std::string game_name = text("gameName");
            std::string tag_line = text("tagLine");
            std::string display;
            if (!game_name.empty()) {
                display = tag_line.empty() ? game_name : game_name + "#" + tag_line;
            } else {
                display = text("displayName");
            }
            std::string new_puuid;
            if (doc.is_object()) {
                auto it = doc.find("puuid");
                if (it != doc.end() && it->is_string()) new_puuid = it->get<std::string>();
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (!display.empty()) summoner = display;
            if (!new_puuid.empty()) puuid = new_puuid;
            log_line("[Yonu] Summoner: " + summoner);
        } catch (json::exception const&) {}
    }

    if (!options.region_lookup) return;
    r = request(Method::GET, "/riotclient/region-locale", "");
    if (!r.ok || r.body.empty()) return;
    std::string region;
    try {
        json doc = yonu::platform::parse_json(r.body, yonu::platform::kLeagueClientReplyLimits);
        if (doc.is_object()) {
            auto it = doc.find("region");
            if (it != doc.end() && it->is_string()) {
                region = it->get<std::string>();
            } else {
                it = doc.find("webRegion");
                if (it != doc.end() && it->is_string()) region = it->get<std::string>();
            }
        }
    } catch (json::exception const&) {
        return;
    }
    if (region.empty()) return;
    std::string new_platform = platform_for_region(region);
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        changed = platform != new_platform;
        platform = new_platform;
    }
    if (changed) log_line("[Yonu] Platform: " + new_platform);
}

void LcuService::Core::handle_disconnect() {
    connected = false;
    phase = GameflowPhase::None;
    joined_by_code = false;
    std::function<void()> cb;
    {
        std::lock_guard<std::mutex> lock(mutex);
        port.clear();
        token.clear();
        summoner.clear();
        puuid.clear();
        platform.clear();
        cb = on_disconnect;
    }
    log_line("[Yonu] League Client desconectado.");
    if (cb) cb();
}

void LcuService::Core::report_change(GameflowPhase old_phase, GameflowPhase new_phase, json const& doc) {
    phase = new_phase;
    if (new_phase == GameflowPhase::None) joined_by_code = false;
    log_line("[Yonu] Gameflow: " + gameflow_phase_to_string(old_phase) + " -> " + gameflow_phase_to_string(new_phase));
    PhaseCallback cb;
    {
        std::lock_guard<std::mutex> lock(mutex);
        cb = on_phase;
    }
    if (cb) cb(new_phase, doc);
}

// Returns true for a transport failure (no response at all).
bool LcuService::Core::evaluate_gameflow(HttpResponse const& r, int& last_status) {
    if (r.status == 0) return true;
    GameflowPhase current = phase.load();
    if (r.ok && !r.body.empty()) {
        json doc;
        std::string phase_text;
        bool has_phase = false;
        try {
            doc = yonu::platform::parse_json(r.body, yonu::platform::kLeagueClientReplyLimits);
            if (doc.is_object() && doc.contains("phase")) {
                phase_text = doc["phase"].get<std::string>();
                has_phase = true;
            }
        } catch (json::exception const& e) {
            log_line(std::string("[Yonu] Erro ao parsear gameflow JSON: ") + e.what());
            return false;
        }
        last_status = 0;
        if (has_phase) {
            GameflowPhase next = parse_gameflow_phase(phase_text);
            if (next != current) report_change(current, next, doc);
        } else if (current != GameflowPhase::None) {
            report_change(current, GameflowPhase::None, doc);
        }
        return false;
    }
    if (r.status == 404) {
        last_status = 0;
        if (current != GameflowPhase::None) report_change(current, GameflowPhase::None, json());
        return false;
    }
    if (r.status != last_status) {
        log_line("[Yonu] gameflow HTTP " + std::to_string(r.status) + " \xE2\x80\x94 mantendo fase " +
                 gameflow_phase_to_string(current));
    }
    last_status = r.status;
    return false;
}

bool LcuService::Core::wait_or_stop(PollRun& run, std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(run.mutex);
    run.cv.wait_for(lock, time, [&run] { return run.stop.load(); });
    return run.stop.load();
}

bool LcuService::Core::wait_run_exit(std::chrono::milliseconds time) {
    std::shared_ptr<PollRun> current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        current = run;
    }
    if (!current) return true;
    std::unique_lock<std::mutex> lock(current->mutex);
    current->cv.wait_for(lock, time, [&current] { return current->exited; });
    return current->exited;
}

void LcuService::Core::polling_thread_fn(std::shared_ptr<PollRun> const& my_run) {
    int cycles = 0;
    int last_status = 0;
    for (;;) {
        if (my_run->stop.load()) break;
        try {
            if (connected.load()) {
                if (++cycles > 9) {
                    fetch_summoner_info();
                    cycles = 0;
                }
            } else {
                if (!detect_league_client()) {
                    if (wait_or_stop(*my_run, timing.detect_retry)) break;
                    continue;
                }
                connected = true;
                last_status = 0;
                cycles = 1;
                fetch_summoner_info();
                log_line("[Yonu] League Client detectado!");
            }
            HttpResponse r = request(Method::GET, "/lol-gameflow/v1/session", "");
            if (my_run->stop.load()) break;
            if (evaluate_gameflow(r, last_status)) handle_disconnect();
        } catch (std::exception const& e) {
            // A callback that throws must not end the link's only thread.
            log_line(std::string("[Yonu] LCU: erro no polling: ") + e.what());
        }
        if (wait_or_stop(*my_run, timing.gameflow_period)) break;
    }
    {
        std::lock_guard<std::mutex> lock(my_run->mutex);
        my_run->exited = true;
    }
    my_run->cv.notify_all();
}

// ---------------------------------------------------------------------------

namespace {

LcuProcessProbe complete_probe(LcuProcessProbe probe) {
    if (!probe.find_processes)
        probe.find_processes = [](std::wstring const& name) { return find_own_processes_by_name(name); };
    if (!probe.command_line) {
        probe.command_line = [](uint32_t pid, CommandLineError* error) {
            return get_process_command_line_ex(pid, error);
        };
    }
    if (!probe.image_path) probe.image_path = [](uint32_t pid) { return get_process_image_path(pid); };
    return probe;
}

std::shared_ptr<LcuService::Core> make_core(LcuTiming timing, LcuProcessProbe probe, LcuOptions options) {
    auto core = std::make_shared<LcuService::Core>();
    core->timing = timing;
    core->options = options;
    core->probe = complete_probe(std::move(probe));
    // The client serves its API with its own self-signed certificate on the
    // loopback address; requests only ever go to 127.0.0.1.
    core->http.set_skip_ssl_verify(true);
    return core;
}

}  // namespace

LcuService::LcuService() : LcuService(LcuTiming{}) {}

LcuService::LcuService(LcuTiming timing, LcuProcessProbe probe, LcuOptions options)
    : core_(make_core(timing, std::move(probe), options)),
      running(core_->running),
      connected(core_->connected),
      needs_elevation(core_->needs_elevation),
      phase(core_->phase),
      joined_by_code(core_->joined_by_code) {}

LcuService::~LcuService() {
    stop();
    if (!core_->wait_run_exit(core_->timing.destructor_wait)) {
        log_line("[Yonu] LCU: polling thread ainda presa no destrutor.");
    }
    if (thread_.joinable()) thread_.detach();
    // A thread that outlives us keeps the core alive but must not call into
    // receivers that are going away with us.
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->on_phase = nullptr;
    core_->on_elevation = nullptr;
    core_->on_disconnect = nullptr;
}

void LcuService::start(PhaseCallback on_phase) {
    if (core_->running.exchange(true)) return;
    auto run = std::make_shared<PollRun>();
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->on_phase = std::move(on_phase);
        core_->run = run;
    }
    thread_ = std::thread([core = core_, run] { core->polling_thread_fn(run); });
}

void LcuService::stop() {
    if (!core_->running.exchange(false)) return;
    std::shared_ptr<PollRun> run;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        run = core_->run;
    }
    if (run) {
        {
            std::lock_guard<std::mutex> lock(run->mutex);
            run->stop = true;
        }
        run->cv.notify_all();
    }
    if (thread_.joinable()) {
        if (core_->options.join_without_time_limit || core_->wait_run_exit(core_->timing.stop_wait)) {
            thread_.join();
        } else {
            log_line("[Yonu] LCU: polling thread presa num request; soltando (detach).");
            thread_.detach();
        }
    }
    // A stopped link knows no client state: readers that gate on it (the
    // champ-select poller, the reporters) go quiet, and the next start
    // finds the client again and reports the phase it is in as new.
    core_->connected = false;
    core_->phase = GameflowPhase::None;
    core_->joined_by_code = false;
}

void LcuService::set_elevation_callback(std::function<void(bool)> cb) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->on_elevation = std::move(cb);
}

void LcuService::set_disconnect_callback(std::function<void()> cb) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->on_disconnect = std::move(cb);
}

std::string LcuService::summoner_name() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->summoner;
}
std::string LcuService::summoner_puuid() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->puuid;
}
std::string LcuService::platform_id() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->platform;
}
std::string LcuService::lcu_port() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->port;
}
std::string LcuService::lcu_token() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->token;
}

HttpResponse LcuService::lcu_request(Method method, std::string const& path, std::string const& body) {
    return core_->request(method, path, body);
}

HttpResponse LcuService::lcu_get(std::string const& path) { return lcu_request(Method::GET, path, ""); }
HttpResponse LcuService::lcu_post(std::string const& path, std::string const& body) {
    return lcu_request(Method::POST, path, body);
}
HttpResponse LcuService::lcu_put(std::string const& path, std::string const& body) {
    return lcu_request(Method::PUT, path, body);
}
HttpResponse LcuService::lcu_patch(std::string const& path, std::string const& body) {
    return lcu_request(Method::PATCH, path, body);
}
HttpResponse LcuService::lcu_delete(std::string const& path) { return lcu_request(Method::DELETE, path, ""); }

// ---------------------------------------------------------------------------
// Lobby, matchmaking, invitations and tournament codes.

bool LcuService::accept_ready_check() { return lcu_post("/lol-matchmaking/v1/ready-check/accept", "").ok; }
bool LcuService::decline_ready_check() { return lcu_post("/lol-matchmaking/v1/ready-check/decline", "").ok; }
bool LcuService::start_matchmaking() { return lcu_post("/lol-lobby/v2/lobby/matchmaking/search", "").ok; }
bool LcuService::stop_matchmaking() { return lcu_delete("/lol-lobby/v2/lobby/matchmaking/search").ok; }
bool LcuService::leave_lobby() { return lcu_delete("/lol-lobby/v2/lobby").ok; }

bool LcuService::create_lobby(int queue_id) {
    return lcu_post("/lol-lobby/v2/lobby", json{{"queueId", queue_id}}.dump()).ok;
}

bool LcuService::set_position_preferences(std::string const& first, std::string const& second) {
    json body = {{"firstPreference", first}, {"secondPreference", second}};
    return lcu_put("/lol-lobby/v2/lobby/members/localMember/position-preferences", body.dump()).ok;
}

bool LcuService::invite_to_lobby(long long summoner_id) {
    if (summoner_id <= 0) return false;
    json body = json::array({json{{"toSummonerId", summoner_id}}});
    return lcu_post("/lol-lobby/v2/lobby/invitations", body.dump()).ok;
}

bool LcuService::invite_to_lobby_by_name(std::string const& name) {
    json summoner = resolve_summoner_by_name(name);
    if (auto const id = json_int64(summoner, "summonerId")) {
        return invite_to_lobby(*id);
    }
    return false;
}

bool LcuService::accept_received_invite(std::string const& invitation_id) {
    if (!is_path_segment(invitation_id)) return false;
    return lcu_post("/lol-lobby/v2/received-invitations/" + percent_encode(invitation_id) + "/accept", "").ok;
}

bool LcuService::decline_received_invite(std::string const& invitation_id) {
    if (!is_path_segment(invitation_id)) return false;
    return lcu_post("/lol-lobby/v2/received-invitations/" + percent_encode(invitation_id) + "/decline", "").ok;
}

bool LcuService::toggle_invite_permission(long long summoner_id, bool currently_allowed) {
    if (summoner_id <= 0) return false;
    std::string action = currently_allowed ? "/revoke-invite" : "/grant-invite";
    return lcu_post("/lol-lobby/v2/lobby/members/" + std::to_string(summoner_id) + action, "").ok;
}

bool LcuService::kick_lobby_member(long long summoner_id) {
    if (summoner_id <= 0) return false;
    return lcu_post("/lol-lobby/v2/lobby/members/" + std::to_string(summoner_id) + "/kick", "").ok;
}

bool LcuService::promote_lobby_member(long long summoner_id) {
    if (summoner_id <= 0) return false;
    return lcu_post("/lol-lobby/v2/lobby/members/" + std::to_string(summoner_id) + "/promote", "").ok;
}

TournamentJoinResult LcuService::join_tournament_code(std::string const& code) {
    TournamentJoinResult result;
    if (!is_valid_tournament_code(code)) {
        result.error = "Codigo invalido";
        return result;
    }
    if (lcu_port().empty()) {
        result.error = "Cliente da Riot nao detectado";
        return result;
    }
    HttpResponse r = lcu_post("/lol-lobby/v1/tournaments/" + code + "/join", "");
    result.http_status = r.status;
    if (r.ok && r.status >= 200 && r.status <= 299) {
        result.ok = true;
        core_->joined_by_code = true;
        return result;
    }
    switch (r.status) {
        case 0:
            result.error = "Cliente da Riot nao respondeu";
            break;
        case 400:
            result.error = "Codigo invalido ou expirado";
            break;
        case 403:
            result.error = "Codigo ja utilizado";
            break;
        case 404:
            result.error = "Codigo nao encontrado";
            break;
        case 500:
            result.error = "Erro no cliente da Riot";
            break;
        default:
            result.error = "Falha ao entrar (HTTP " + std::to_string(r.status) + ")";
            break;
    }
    return result;
}

json LcuService::get_lobby() { return parse_or_null(lcu_get("/lol-lobby/v2/lobby")); }
json LcuService::get_matchmaking_search() { return parse_or_null(lcu_get("/lol-matchmaking/v1/search")); }
json LcuService::get_lobby_search_state() {
    return parse_or_null(lcu_get("/lol-lobby/v2/lobby/matchmaking/search-state"));
}
json LcuService::get_received_invitations() { return parse_or_null(lcu_get("/lol-lobby/v2/received-invitations")); }
json LcuService::get_suggested_players() {
    return parse_or_null(lcu_get("/lol-suggested-players/v1/suggested-players"));
}
json LcuService::get_game_queues() { return parse_or_null(lcu_get("/lol-game-queues/v1/queues")); }
json LcuService::get_rune_pages() { return parse_or_null(lcu_get("/lol-perks/v1/pages")); }

json LcuService::get_summoner_by_id(long long summoner_id) {
    if (summoner_id <= 0) return nullptr;
    return parse_or_null(lcu_get("/lol-summoner/v1/summoners/" + std::to_string(summoner_id)));
}

json LcuService::resolve_summoner_by_name(std::string const& name) {
    std::string cleaned = clean_riot_name(name);
    if (cleaned.empty()) return nullptr;
    return parse_or_null(lcu_get("/lol-summoner/v1/summoners?name=" + percent_encode(cleaned)));
}

// ---------------------------------------------------------------------------
// Champ select and runes.

json LcuService::get_champ_select_session() { return parse_or_null(lcu_get("/lol-champ-select/v1/session")); }

bool LcuService::select_rune_page(long long page_id) {
    if (page_id <= 0) return false;
    return lcu_put("/lol-perks/v1/currentpage", json(page_id).dump()).ok;
}

bool LcuService::set_summoner_spells(int spell1, int spell2) {
    json body = {{"spell1Id", spell1}, {"spell2Id", spell2}};
    HttpResponse r = lcu_patch("/lol-champ-select/v1/session/my-selection", body.dump());
    if (r.ok && r.status == 204) {
        log_line("[Yonu] Feiticos atualizados!");
        return true;
    }
    log_line("[Yonu] Falha ao trocar feiticos: HTTP " + std::to_string(r.status));
    return false;
}

bool LcuService::set_pick_intent(int champion_id) {
    json body = {{"championId", champion_id}};
    HttpResponse r = lcu_patch("/lol-champ-select/v1/session/my-selection", body.dump());
    if (r.ok && r.status == 204) {
        log_line("[Yonu] Intencao de pick: campeao " + std::to_string(champion_id));
        return true;
    }
    log_line("[Yonu] set_pick_intent FALHOU champ=" + std::to_string(champion_id) +
             " status=" + std::to_string(r.status) + " body=" + cut(r.body, 200));
    return false;
}

bool LcuService::completar_acao(int action_id, int champion_id) {
    std::string body = champion_id > 0 ? json{{"championId", champion_id}}.dump() : std::string();
    HttpResponse r = lcu_post("/lol-champ-select/v1/session/actions/" + std::to_string(action_id) + "/complete", body);
    std::string line = "[Yonu] completar acao " + std::to_string(action_id) + " status=" + std::to_string(r.status);
    if (!r.body.empty()) line += " body=" + cut(r.body, 160);
    log_line(line);
    return r.ok;
}

int LcuService::first_uncompleted_action(std::string const& type) {
    json session = get_champ_select_session();
    if (!session.is_object()) {
        log_line("[Yonu] acao " + type + ": sessao de champ select indisponivel");
        return -1;
    }
    int local = json_int32_or(session, "localPlayerCellId", -1);
    if (local < 0) {
        log_line("[Yonu] acao " + type + ": sem localPlayerCellId (espectador?)");
        return -1;
    }
    auto actions = session.find("actions");
    if (actions == session.end() || !actions->is_array()) return -1;
    std::string listing;
    int first = -1, first_in_progress = -1;
    for (auto const& group : *actions) {
        if (!group.is_array()) continue;
        for (auto const& action : group) {
            int actor = json_int32_or(action, "actorCellId", -1);
            if (!action.contains("actorCellId") || actor != local) continue;
            std::string action_type = action.value("type", std::string());
            int id = json_int32_or(action, "id", -1);
            bool completed = action.value("completed", false);
            bool in_progress = action.value("isInProgress", false);
            listing += " [" + action_type + " id=" + std::to_string(id);
            if (completed) listing += " feita";
            if (in_progress) listing += " ativa";
            listing += "]";
            if (action_type == type && !completed) {
                if (first < 0) first = id;
                if (in_progress && first_in_progress < 0) first_in_progress = id;
            }
        }
    }
    log_line("[Yonu] acao " + type + ": minhas acoes:" + (listing.empty() ? std::string(" nenhuma") : listing));
    if (first_in_progress >= 0) return first_in_progress;
    return first;
}

int LcuService::first_uncompleted_pick_action() { return first_uncompleted_action("pick"); }

int LcuService::intencao_na_celula() {
    json session = get_champ_select_session();
    if (!session.is_object()) return -1;
    int local = json_int32_or(session, "localPlayerCellId", -1);
    auto team = session.find("myTeam");
    if (local < 0 || team == session.end() || !team->is_array()) return -1;
    for (auto const& member : *team) {
        if (json_int32_or(member, "cellId", -1) != local) continue;
        int intent = json_int32_or(member, "championPickIntent", 0);
        return intent >= 1 ? intent : json_int32_or(member, "championId", 0);
    }
    return -1;
}

int LcuService::champion_in_action(int action_id, bool* completed) {
    if (completed) *completed = false;
    json session = get_champ_select_session();
    if (!session.is_object()) return -1;
    auto actions = session.find("actions");
    if (actions == session.end()) return -1;
    if (!actions->is_array()) return -1;
    for (auto const& group : *actions) {
        if (!group.is_array()) continue;
        for (auto const& action : group) {
            if (json_int32_or(action, "id", -1) != action_id) continue;
            if (completed) *completed = action.value("completed", false);
            return json_int32_or(action, "championId", 0);
        }
    }
    return -1;
}

bool LcuService::esperar_acao_concluida(int action_id, int champion_id) {
    for (int i = 0; i < 8; ++i) {
        bool completed = false;
        int champion = champion_in_action(action_id, &completed);
        if ((champion == champion_id && completed) || champion < 0) return true;
        std::this_thread::sleep_for(core_->timing.action_check_sleep);
    }
    return false;
}

bool LcuService::select_champion(int champion_id, int action_id, bool lock) {
    if (action_id < 0) {
        action_id = first_uncompleted_pick_action();
        if (action_id < 0) {
            log_line("[Yonu] select_champion: nenhuma acao de pick aberta, tentando my-selection");
            return set_pick_intent(champion_id);
        }
    }
    json body = {{"championId", champion_id}};
    if (lock) body["completed"] = true;
    HttpResponse r = lcu_patch("/lol-champ-select/v1/session/actions/" + std::to_string(action_id), body.dump());
    if (!r.ok || r.status != 204) {
        log_line("[Yonu] select_champion FALHOU champ=" + std::to_string(champion_id) +
                 " action=" + std::to_string(action_id) + " lock=" + (lock ? "1" : "0") +
                 " status=" + std::to_string(r.status) + " body=" + cut(r.body, 200));
        return lock ? false : set_pick_intent(champion_id);
    }
    if (!lock) {
        set_pick_intent(champion_id);
        int kept = champion_in_action(action_id, nullptr);
        int intent = intencao_na_celula();
        log_line("[Yonu] intencao: acao guardou " + std::to_string(kept) + ", celula marcou " + std::to_string(intent));
        log_line("[Yonu] intencao enviada champ=" + std::to_string(champion_id) +
                 " action=" + std::to_string(action_id) + " -> cliente guardou " + std::to_string(kept) +
                 (kept == champion_id ? " (ok)" : " (IGNOROU)"));
        if (kept != champion_id) return set_pick_intent(champion_id);
        return true;
    }
    bool closed = esperar_acao_concluida(action_id, champion_id);
    if (!closed) {
        completar_acao(action_id, champion_id);
        closed = esperar_acao_concluida(action_id, champion_id);
    }
    log_line("[Yonu] pick champ=" + std::to_string(champion_id) + " action=" + std::to_string(action_id) +
             (closed ? " -> lockado!" : " -> NAO travou"));
    return closed;
}

bool LcuService::ban_attempt(int champion_id, int action_id) {
    std::string path = "/lol-champ-select/v1/session/actions/" + std::to_string(action_id);
    HttpResponse r = lcu_patch(path, json{{"championId", champion_id}, {"completed", true}}.dump());
    if (!r.ok || r.status != 204) {
        log_line("[Yonu] ban_champion FALHOU champ=" + std::to_string(champion_id) + " action=" +
                 std::to_string(action_id) + " status=" + std::to_string(r.status) + " body=" + cut(r.body, 200));
        return false;
    }
    if (esperar_acao_concluida(action_id, champion_id)) {
        log_line("[Yonu] Campeao " + std::to_string(champion_id) + " banido!");
        return true;
    }
    lcu_patch(path, json{{"championId", champion_id}}.dump());
    completar_acao(action_id, champion_id);
    if (esperar_acao_concluida(action_id, champion_id)) {
        log_line("[Yonu] Campeao " + std::to_string(champion_id) + " banido (pelo /complete)");
        return true;
    }
    bool completed = false;
    int kept = champion_in_action(action_id, &completed);
    log_line("[Yonu] ban NAO fechou champ=" + std::to_string(champion_id) + " action=" + std::to_string(action_id) +
             " (cliente guardou " + std::to_string(kept) + (completed ? ", concluida" : ", em aberto") + ")");
    return false;
}

bool LcuService::ban_champion(int champion_id, int action_id) {
    json session = get_champ_select_session();
    if (session.is_object()) {
        json timer = session.value("timer", json::object());
        if (timer.value("phase", std::string()) == "PLANNING") {
            log_line("[Yonu] ban: ainda é a apresentação, o cliente não fecha ban agora");
            return false;
        }
    }
    if (action_id < 0) {
        action_id = first_uncompleted_action("ban");
        if (action_id < 0) {
            log_line("[Yonu] ban_champion: nenhuma acao de ban aberta");
            return false;
        }
    }
    if (ban_attempt(champion_id, action_id)) return true;
    int newer = first_uncompleted_action("ban");
    if (newer < 0 || newer == action_id) return false;
    return ban_attempt(champion_id, newer);
}

namespace {

// The client's word that the player owns as many pages as they may: its
// refusal names the limit ("Max pages reached", "MAX_PAGES_REACHED").
bool says_rune_list_full(HttpResponse const& r) {
    if (r.status < 400 || r.status > 499) return false;
    std::string text;
    json const doc = yonu::platform::parse_json_or_discarded(r.body);
    if (doc.is_object()) {
        for (char const* key : {"message", "errorCode", "error"}) {
            auto it = doc.find(key);
            if (it != doc.end() && it->is_string()) text += it->get<std::string>() + " ";
        }
    } else {
        text = r.body;
    }
    for (auto& c : text) {
        if (c == '_' || c == '-') c = ' ';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text.find("max pages") != std::string::npos || text.find("maximum pages") != std::string::npos ||
           text.find("page limit") != std::string::npos;
}

void log_rune_refusal(std::string const& step, HttpResponse const& r) {
    log_line("[Yonu] Runas: " + step + " recusada (HTTP " + std::to_string(r.status) + "): " + cut(r.body, 200));
}

}  // namespace

bool LcuService::apply_runes(json const& page) {
    try {
        // A page without its three fields would be sent as nulls and
        // refused by the client after the old page was already gone.
        if (page.is_object()) {
            for (char const* key : {"primaryStyleId", "subStyleId", "selectedPerkIds"}) {
                if (!page.contains(key)) {
                    log_line(std::string("[Yonu] Erro ao processar runas: pagina sem ") + key);
                    return false;
                }
            }
        }
        HttpResponse list = lcu_get("/lol-perks/v1/pages");
        if (!list.ok) return false;
        json pages = yonu::platform::parse_json(list.body, yonu::platform::kLeagueClientReplyLimits);
        std::string name = page.value("name", std::string("Yonu"));

        // Only a page this program made is replaced (one of the new name,
        // else one named "Yonu..."); the player's own pages are touched only
        // when the client has no room left for another, and then the oldest.
        long long by_name = -1, by_prefix = -1, oldest = -1;
        json const* oldest_page = nullptr;
        std::optional<std::int64_t> oldest_time;
        if (pages.is_array()) {
            for (auto const& p : pages) {
                bool deletable = p.value("isDeletable", false);
                long long id = json_int64_or(p, "id", -1);
                std::string page_name = p.value("name", std::string());
                if (!deletable || id <= 0) continue;
                if (by_name < 0 && page_name == name) by_name = id;
                if (by_prefix < 0 && page_name.rfind("Yonu", 0) == 0) by_prefix = id;
                auto const modified =
                    p.contains("lastModifiedTime") ? json_int64(p, "lastModifiedTime") : std::optional<std::int64_t>();
                if (oldest < 0 || (modified && oldest_time && *modified < *oldest_time)) {
                    oldest = id;
                    oldest_page = &p;
                    oldest_time = modified;
                }
            }
        }
        long long const replace_id = by_name >= 0 ? by_name : by_prefix;

        json body = {{"current", true},
                     {"name", name},
                     {"primaryStyleId", page.at("primaryStyleId")},
                     {"selectedPerkIds", page.at("selectedPerkIds")},
                     {"subStyleId", page.at("subStyleId")}};
        auto created = [](HttpResponse const& r) { return r.ok && (r.status == 200 || r.status == 201); };
        HttpResponse r = lcu_post("/lol-perks/v1/pages", body.dump());
        if (!r.ok && r.status == 400 && name.size() > 25) {
            std::string short_name = shorten_rune_page_name(name);
            log_line("[Yonu] Runas: nome longo recusado (HTTP 400), tentando '" + short_name + "'");
            body["name"] = short_name;
            r = lcu_post("/lol-perks/v1/pages", body.dump());
        }
        if (created(r)) {
            if (replace_id > 0) lcu_delete("/lol-perks/v1/pages/" + std::to_string(replace_id));
            log_line("[Yonu] Runas aplicadas com sucesso!");
            return true;
        }
        log_rune_refusal("criacao", r);
        // Room is made only when the client says there is none: a page
        // refused for its content would be refused again, and the page
        // deleted for it lost for nothing.
        json const* give_way = nullptr;
        if (says_rune_list_full(r) && pages.is_array()) {
            long long const make_room = replace_id > 0 ? replace_id : oldest;
            for (auto const& p : pages)
                if (json_int64_or(p, "id", -1) == make_room) give_way = &p;
            if (give_way == nullptr) give_way = oldest_page;
        }
        if (give_way != nullptr) {
            long long const gone_id = json_int64_or(*give_way, "id", -1);
            HttpResponse const gone = lcu_delete("/lol-perks/v1/pages/" + std::to_string(gone_id));
            if (!gone.ok || gone.status < 200 || gone.status > 299) {
                log_rune_refusal("remocao da pagina " + std::to_string(gone_id), gone);
            } else {
                HttpResponse const retry = lcu_post("/lol-perks/v1/pages", body.dump());
                if (created(retry)) {
                    log_line("[Yonu] Runas aplicadas com sucesso!");
                    return true;
                }
                log_rune_refusal("criacao apos abrir espaco", retry);
                restore_rune_page(*give_way);
                r = retry;
            }
        }
        log_line("[Yonu] Falha ao aplicar runas: HTTP " + std::to_string(r.status));
        return false;
    } catch (json::exception const& e) {
        log_line(std::string("[Yonu] Erro ao processar runas: ") + e.what());
        return false;
    }
}

void LcuService::restore_rune_page(json const& page) {
    json again = page;
    again.erase("id");
    HttpResponse const r = lcu_post("/lol-perks/v1/pages", again.dump());
    if (r.ok && (r.status == 200 || r.status == 201)) {
        log_line("[Yonu] Runas: pagina '" + page.value("name", std::string()) + "' restaurada");
        return;
    }
    log_rune_refusal("restauracao", r);
    log_line("[Yonu] Runas: pagina do jogador NAO restaurada, era: " +
             page.dump(-1, ' ', false, json::error_handler_t::replace));
}

// ---------------------------------------------------------------------------
// Ranked and post-game readers.

LcuService::RankedSnapshot LcuService::get_ranked_snapshot(std::string const& queue_type) {
    RankedSnapshot snap;
    if (queue_type != "RANKED_SOLO_5x5" && queue_type != "RANKED_FLEX_SR" && queue_type != "RANKED_PREMADE_5x5") {
        return snap;
    }
    HttpResponse r = lcu_get("/lol-ranked/v1/current-ranked-stats");
    if (!r.ok || r.body.empty()) return snap;
    try {
        json doc = yonu::platform::parse_json(r.body, yonu::platform::kLeagueClientReplyLimits);
        if (!doc.is_object()) return snap;
        auto queues = doc.find("queues");
        if (queues == doc.end() || !queues->is_array()) return snap;
        for (auto const& q : *queues) {
            if (!q.is_object() || q.value("queueType", std::string()) != queue_type) continue;
            snap.queue_type = q.value("queueType", std::string());
            snap.tier = q.value("tier", std::string());
            snap.division = q.value("division", std::string());
            // Points that are no int make the record unreadable: not ranked.
            if (q.contains("leaguePoints") && !json_int32(q, "leaguePoints")) break;
            snap.league_points = json_int32_or(q, "leaguePoints", 0);
            snap.ranked = !snap.tier.empty() && snap.tier != "NONE";
            break;
        }
    } catch (json::exception const&) {
        snap.ranked = false;
    }
    return snap;
}

void LcuService::log_ranked_queues(std::string const& label) {
    HttpResponse r = lcu_get("/lol-ranked/v1/current-ranked-stats");
    if (!r.ok || r.body.empty()) return;
    try {
        json doc = yonu::platform::parse_json(r.body, yonu::platform::kLeagueClientReplyLimits);
        if (!doc.is_object()) return;
        auto queues = doc.find("queues");
        if (queues == doc.end() || !queues->is_array()) return;
        std::string line = "[LCU] ranked queues (" + label + "):";
        for (auto const& q : *queues) {
            if (!q.is_object()) continue;
            line += " " + q.value("queueType", std::string("?")) + "=" + q.value("tier", std::string()) + "/" +
                    q.value("division", std::string()) + "/" + std::to_string(json_int32_or(q, "leaguePoints", 0)) +
                    "lp " + std::to_string(json_int32_or(q, "wins", 0)) + "W-" +
                    std::to_string(json_int32_or(q, "losses", 0)) + "L;";
        }
        log_line(line);
    } catch (json::exception const&) {}
}

namespace {

double read_figure(json const& stats, std::initializer_list<char const*> keys) {
    if (!stats.is_object()) return 0.0;
    for (char const* key : keys) {
        auto it = stats.find(key);
        if (it == stats.end()) continue;
        if (it->is_number()) return it->get<double>();
        if (it->is_string()) {
            std::string const& text = it->get_ref<std::string const&>();
            double v = 0;
            if (parse_leading_double(text, v)) return v;
        }
    }
    return 0.0;
}

double player_score(json const& player) {
    auto stats_it = player.find("stats");
    if (stats_it == player.end()) return 0.0;
    json const& stats = *stats_it;
    double kills = read_figure(stats, {"CHAMPIONS_KILLED", "KILLS", "kills"});
    double assists = read_figure(stats, {"ASSISTS", "ASSIST", "assists"});
    double deaths = read_figure(stats, {"NUM_DEATHS", "DEATHS", "deaths"});
    double damage = read_figure(stats, {"TOTAL_DAMAGE_DEALT_TO_CHAMPIONS", "totalDamageDealtToChampions"});
    double minions = read_figure(stats, {"MINIONS_KILLED", "minionsKilled"});
    double neutral = read_figure(stats, {"NEUTRAL_MINIONS_KILLED", "neutralMinionsKilled"});
    return 3 * kills + 1.5 * assists - 2 * deaths + damage / 1000 + (minions + neutral) / 10;
}

}  // namespace

LcuService::LocalPostGameSummary LcuService::get_local_post_game_summary(std::string const& /*match_id*/,
                                                                         std::string const& puuid) {
    LocalPostGameSummary summary;
    HttpResponse r = lcu_get("/lol-end-of-game/v1/eog-stats-block");
    char head[128];
    std::snprintf(head, sizeof head, "[LCU] eog-stats-block status=%d ok=%d bodyLen=%zu", r.status, r.ok ? 1 : 0,
                  r.body.size());
    log_line(head);
    if (!r.ok || r.body.empty()) return summary;
    try {
        json doc = yonu::platform::parse_json(r.body, yonu::platform::kLeagueClientReplyLimits);
        if (!doc.is_object()) return summary;
        auto inner = doc.find("eogStatsBlock");
        json const& block = (inner != doc.end() && inner->is_object()) ? *inner : doc;
        if (block.empty()) return summary;
        auto teams = block.find("teams");
        if (teams == block.end() || !teams->is_array()) return summary;

        std::string own_champion;
        long long local_team = 0;
        bool found = false;
        for (auto const& team : *teams) {
            long long team_id = json_int64_or(team, "teamId", 0);
            auto players = team.find("players");
            if (players == team.end() || !players->is_array()) continue;
            for (auto const& player : *players) {
                std::string player_puuid = player.value("puuid", std::string());
                if (player_puuid.empty() || player_puuid != puuid) continue;
                own_champion = player.value("championName", std::string());
                summary.result = team.value("isWinningTeam", false) ? "win" : "loss";
                local_team = team_id;
                found = true;
            }
        }
        if (!found || local_team < 1) return summary;

        struct Slot {
            std::string champion;
            double score;
            bool is_me;
        };
        std::vector<Slot> slots;
        for (auto const& team : *teams) {
            if (json_int64_or(team, "teamId", 0) != local_team) continue;
            auto players = team.find("players");
            if (players == team.end() || !players->is_array()) continue;
            for (auto const& player : *players) {
                std::string champion = player.value("championName", std::string());
                bool is_me = player.value("puuid", std::string()) == puuid;
                double score = player_score(player);
                if (champion.empty()) continue;
                slots.push_back(Slot{champion, score, is_me});
            }
        }
        if (slots.empty()) return summary;
        std::stable_sort(slots.begin(), slots.end(), [](Slot const& a, Slot const& b) { return a.score > b.score; });
        summary.mvp_champion = slots[0].champion;
        summary.mvp_is_me = slots[0].is_me;
        if (slots.size() > 1) summary.runner_up_champion = slots[1].champion;
        summary.champion_name = own_champion.empty() ? summary.mvp_champion : own_champion;
        summary.valid = !summary.result.empty() && !summary.mvp_champion.empty();
    } catch (json::exception const&) {
        summary.valid = false;
    }
    return summary;
}

}  // namespace yonu
