#include "desktop/reporting/reporter_ops.h"

#include <exception>
#include <sstream>
#include <utility>
#include <vector>

#include "desktop/core/http_client.h"
#include "desktop/reporting/riot_id_path.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/json_numbers.h"
#include "desktop/util/process.h"
#include "desktop/util/strings.h"
#include "platform/json_text.h"

namespace yonu {

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

constexpr wchar_t kGameExe[] = L"League of Legends.exe";
constexpr milliseconds kTickPeriod{8000};
constexpr std::int64_t kCloseGameAfterMs = 20000;
constexpr std::int64_t kSpectatorRetryMs = 300000;

// Missing settings are told once per process.
std::atomic<bool> g_missing_settings_logged{false};

void log(std::string const& line) { dbg_log(line.c_str()); }

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// The door of every acknowledgement, state and spectate post: without the
// account's token (a logout while the tick ran) the post is dropped, never
// sent bare.
HttpResponse service_post(std::string const& url, std::string const& token, std::string const& body) {
    if (token.empty()) return HttpResponse{};
    HttpClient http;
    http.set_auth_token(token);
    return http.post(url, body);
}

// A lobby member's "summonerId": a number no 64-bit id holds (1e20) reads
// as 0, no one; another type throws the library's type error as before.
long long summoner_id(json const& member) {
    auto const it = member.find("summonerId");
    if (it != member.end() && it->is_number()) return json_int64(*it).value_or(0);
    return member.value("summonerId", 0LL);
}

std::string without_spaces(std::string text) {
    std::erase(text, ' ');
    return text;
}

LcuProcessProbe with_defaults(LcuProcessProbe probe) {
    if (!probe.find_processes) probe.find_processes = find_own_processes_by_name;
    if (!probe.command_line) probe.command_line = get_process_command_line_ex;
    if (!probe.image_path) probe.image_path = get_process_image_path;
    return probe;
}

}  // namespace

ReporterOps::ReporterOps(std::shared_ptr<platform::Clock> clock, LcuProcessProbe probe)
    : clock_(clock ? std::move(clock) : platform::real_clock()),
      probe_(with_defaults(std::move(probe))),
      collector_(clock_) {}

ReporterOps::~ReporterOps() { stop(); }

void ReporterOps::set_api_base(std::string const& api_base) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    api_base_ = api_base;
}
void ReporterOps::set_auth_token(std::string const& token) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    token_ = token;
}
void ReporterOps::set_version(std::string const& version) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    version_ = version;
}
void ReporterOps::set_collector_command(std::string const& command) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    collector_command_ = command;
}
void ReporterOps::set_lcu_service(LcuService* link) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    link_ = link;
}
void ReporterOps::set_riot_id(std::string const& riot_id) {
    if (riot_id.find('#') == std::string::npos) return;
    std::lock_guard<std::mutex> lock(settings_mutex_);
    riot_id_ = riot_id;
}
void ReporterOps::set_on_reporter_lobby(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    on_reporter_lobby_ = std::move(callback);
}

void ReporterOps::on_gameflow_phase(GameflowPhase) {
    {
        std::lock_guard<std::mutex> lock(cv_mutex_);
        wake_ = true;
    }
    cv_.notify_all();
}

void ReporterOps::start() {
    if (running_.exchange(true)) return;
    stop_requested_ = false;
    worker_ = std::thread([this] { run(); });
    log("[ReporterOps] started");
}

void ReporterOps::stop() {
    if (!running_.exchange(false)) return;
    {
        std::lock_guard<std::mutex> lock(cv_mutex_);
        wake_ = true;
        stop_requested_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    collector_stop();
    log("[ReporterOps] stopped");
}

void ReporterOps::run() {
    // The stop is made on the UI thread and joins this one: a request in
    // flight (to the League client or the service) ends with it.
    HttpClient::ThreadStopScope const stop_scope([this] { return stop_requested_.load(); });
    while (running_.load()) {
        try {
            tick();
        } catch (std::exception const& e) {
            log(std::string("[ReporterOps] tick: ") + e.what());
        }
        std::unique_lock<std::mutex> lock(cv_mutex_);
        clock_->wait_for(cv_, lock, kTickPeriod, [this] { return wake_ || !running_.load(); });
        wake_ = false;
    }
}

ReporterOps::Settings ReporterOps::settings() const {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    return Settings{api_base_, token_, encode_riot_id(riot_id_), version_, collector_command_, link_};
}

std::string ReporterOps::riot_id_path() const { return settings().riot_path; }

bool ReporterOps::pause(milliseconds d) const {
    std::unique_lock<std::mutex> lock(cv_mutex_);
    clock_->wait_for(cv_, lock, d, [this] { return stop_requested_.load(); });
    return !stop_requested_.load();
}

std::int64_t ReporterOps::now_ms() const {
    return std::chrono::duration_cast<milliseconds>(clock_->now().time_since_epoch()).count();
}

void ReporterOps::tick() {
    Settings s;
    {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        if (link_) {
            std::string const name = link_->summoner_name();
            if (name.find('#') != std::string::npos) riot_id_ = name;
        }
    }
    s = settings();
    if (s.api_base.empty() || s.token.empty() || s.riot_path.empty()) {
        if (!g_missing_settings_logged.exchange(true)) {
            std::string const what = s.token.empty() ? "token" : s.riot_path.empty() ? "Riot ID da LCU" : "api";
            log("[ReporterOps] parado: sem " + what);
        }
        return;
    }
    LcuService* const link = s.link;
    GameflowPhase const phase = link ? link->phase.load() : GameflowPhase::Unknown;
    bool const connected = link ? link->connected.load() : false;

    HttpClient http;
    http.set_auth_token(s.token);
    HttpResponse const r =
        http.get(s.api_base + "/esports/reporter/command/" + s.riot_path + "?v=" + without_spaces(s.version));
    if (!r.ok) {
        if (r.status != 0) log("[ReporterOps] command HTTP " + std::to_string(r.status));
        return;
    }
    json const reply = yonu::platform::parse_json_or_discarded(r.body);
    if (reply.is_discarded()) return;

    auto member_object = [&](char const* key) -> json const* {
        if (!reply.is_object()) return nullptr;
        auto const it = reply.find(key);
        return it != reply.end() && it->is_object() ? &*it : nullptr;
    };
    json const* const collector = member_object("collector");
    json const* const command = member_object("command");
    json const* const last_command = member_object("lastCommand");
    bool const assigned = collector != nullptr;

    json const* const source = last_command ? last_command : command;
    auto text_game_id = [](json const* object) -> json const* {
        if (!object) return nullptr;
        auto const it = object->find("gameId");
        return it != object->end() && it->is_string() ? &*it : nullptr;
    };
    if (json const* id = text_game_id(source)) {
        match_game_id_ = id->get<std::string>();
    } else if (json const* fallback = assigned ? text_game_id(collector) : nullptr) {
        match_game_id_ = fallback->get<std::string>();
    }

    if (connected) {
        if (phase == GameflowPhase::Lobby || phase == GameflowPhase::ChampSelect) {
            int const spectating = is_spectator(link);
            if (spectating == 0 || spectating == 1) room_spectator_ = spectating == 1;
        } else if (phase == GameflowPhase::None) {
            unreadable_logged_ = false;
            room_spectator_ = false;
        }
        std::int64_t const deadline_before = spectator_retry_deadline_ms_;
        if (command) handle_command(*command, phase, true, link);
        // The retry belongs to later ticks: this tick's phase was read before
        // a join that just gave up on the slots (None, usually), and would
        // cancel the retry the acknowledgement has just promised.
        if (spectator_retry_deadline_ms_ == deadline_before) retry_spectator(phase, link);
    } else {
        if (phase == GameflowPhase::None) {
            unreadable_logged_ = false;
            room_spectator_ = false;
        }
        if (command) handle_command(*command, phase, false, link);
    }

    collector_sync(phase);

    if (assigned) {
        capture_spectate(phase);
        if (phase == GameflowPhase::Lobby && connected) {
            std::function<void()> callback;
            {
                std::lock_guard<std::mutex> lock(settings_mutex_);
                callback = on_reporter_lobby_;
            }
            if (callback) callback();
        }
    }
    maybe_close_game(phase, assigned);
    post_state(phase, connected);
}

void ReporterOps::handle_command(json const& command, GameflowPhase phase, bool connected, LcuService* link) {
    std::string const kind = command.value("kind", std::string("join"));
    if (kind == "start") {
        handle_start(command, phase, connected, link);
    } else if (kind == "leave") {
        handle_leave(command, phase, connected, link);
    } else {
        handle_join(command, phase, connected, link);
    }
}

void ReporterOps::handle_join(json const& command, GameflowPhase phase, bool connected, LcuService* link) {
    std::string const id = command.value("id", std::string());
    std::string const code = command.value("code", std::string());
    std::string const status = command.value("status", std::string());
    if (id.empty() || code.empty() || id == handled_id_) return;
    if (status == "joined" || status == "failed") {
        handled_id_ = id;
        return;
    }
    if (!connected || !link) {
        if (waiting_id_ != id || waiting_phase_ != GameflowPhase::Unknown) {
            ack(id, "waiting", "cliente do LoL fechado");
            waiting_id_ = id;
            waiting_phase_ = GameflowPhase::Unknown;
        }
        return;
    }
    if (phase != GameflowPhase::None && phase != GameflowPhase::Lobby) {
        if (waiting_id_ != id || waiting_phase_ != phase) {
            ack(id, "waiting", "cliente em " + gameflow_phase_to_string(phase));
            waiting_id_ = id;
            waiting_phase_ = phase;
        }
        return;
    }
    ack(id, "joining", "");
    log("[ReporterOps] entrando na sala pelo código do comando " + id);
    TournamentJoinResult const joined = link->join_tournament_code(code);
    handled_id_ = id;
    if (!joined.ok) {
        std::string detail = "HTTP " + std::to_string(joined.http_status);
        if (!joined.error.empty()) detail += " · " + joined.error;
        ack(id, "failed", detail);
        return;
    }
    spectator_retry_deadline_ms_ = 0;
    std::string const detail = command.value("role", std::string("reporter")) == "player"
                                   ? ensure_side(link, command.value("side", std::string()))
                                   : spectator_slot(link);
    // A stop cut the placement short: the session that asked has ended.
    if (stop_requested_.load()) return;
    ack(id, "joined", detail);
}

bool ReporterOps::take_command(json const& command, std::string& id) {
    id = command.value("id", std::string());
    std::string const status = command.value("status", std::string());
    if (id.empty() || id == handled_id_) return false;
    if (status == "joined" || status == "failed") {
        handled_id_ = id;
        return false;
    }
    return true;
}

void ReporterOps::finish_lobby_request(std::string const& id, HttpResponse const& r, std::string const& what,
                                       std::string const& done_detail) {
    handled_id_ = id;
    std::string const detail = request_detail(r, 160);
    log("[ReporterOps] " + what + " -> " + detail);
    if (is_2xx(r.status))
        ack(id, "joined", done_detail);
    else
        ack(id, "failed", detail);
}

void ReporterOps::handle_start(json const& command, GameflowPhase phase, bool connected, LcuService* link) {
    std::string id;
    if (!take_command(command, id)) return;
    if (!connected || !link) {
        ack(id, "waiting", "cliente do LoL fechado");
        return;
    }
    if (phase != GameflowPhase::Lobby) {
        ack(id, "waiting", "cliente em " + gameflow_phase_to_string(phase));
        return;
    }
    ack(id, "joining", "iniciando a partida");
    finish_lobby_request(id, link->lcu_post("/lol-lobby/v1/lobby/custom/start-champ-select", ""), "start-champ-select",
                         "partida iniciada");
}

void ReporterOps::handle_leave(json const& command, GameflowPhase phase, bool connected, LcuService* link) {
    std::string id;
    if (!take_command(command, id)) return;
    if (!connected || !link) {
        handled_id_ = id;
        ack(id, "joined", "cliente do LoL fechado, fora da sala");
        return;
    }
    if (phase == GameflowPhase::None) {
        handled_id_ = id;
        ack(id, "joined", "já estava fora da sala");
        return;
    }
    if (phase != GameflowPhase::Lobby) {
        handled_id_ = id;
        ack(id, "failed", "cliente em " + gameflow_phase_to_string(phase) + ", não dá pra sair agora");
        return;
    }
    ack(id, "joining", "saindo da sala");
    spectator_retry_deadline_ms_ = 0;
    std::string const prefix = hand_over_lobby(link);
    finish_lobby_request(id, link->lcu_delete("/lol-lobby/v2/lobby"), "DELETE /lol-lobby/v2/lobby",
                         prefix + "saiu da sala");
}

// A leader leaving would hand the lobby to whoever the client picks (or
// close it): another player takes it first, a spectator only when no
// player can.
std::string ReporterOps::hand_over_lobby(LcuService* link) {
    HttpResponse const r = link->lcu_get("/lol-lobby/v2/lobby");
    if (!r.ok || r.status != 200) return {};
    json const doc = yonu::platform::parse_json_or_discarded(r.body);
    if (!doc.is_object()) return {};
    try {
        auto const local = doc.find("localMember");
        auto const members = doc.find("members");
        if (local == doc.end() || !local->is_object() || !local->value("isLeader", false)) return {};
        if (members == doc.end() || !members->is_array()) return {};
        long long const me = summoner_id(*local);
        for (bool const with_spectators : {false, true}) {
            for (auto const& member : *members) {
                if (!member.is_object() || member.value("isBot", false)) continue;
                if (!with_spectators && member.value("isSpectator", false)) continue;
                long long const id = summoner_id(member);
                if (id == 0 || id == me) continue;
                HttpResponse const promoted =
                    link->lcu_post("/lol-lobby/v2/lobby/members/" + std::to_string(id) + "/promote", "");
                log("[ReporterOps] promote -> HTTP " + std::to_string(promoted.status));
                if (is_2xx(promoted.status)) {
                    pause(milliseconds(600));
                    return "dono passado pra outro jogador, ";
                }
            }
        }
    } catch (json::exception const&) {
        // A lobby of unexpected shape ends the hand-over; the leave goes on.
    }
    return {};
}

void ReporterOps::ack(std::string const& id, std::string const& status, std::string const& detail) {
    Settings const s = settings();
    json body = {{"id", id}, {"status", status}};
    if (!detail.empty()) body["detail"] = detail;
    service_post(s.api_base + "/esports/reporter/ack/" + s.riot_path, s.token, body.dump());
    log("[ReporterOps] ack " + status + (detail.empty() ? std::string() : " (" + detail + ")"));
}

std::string ReporterOps::spectator_slot(LcuService* link) {
    if (!pause(milliseconds(1200))) return {};
    if (is_spectator(link) == 1) return "como espectador";
    std::string detail;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (try_spectator(link, &detail)) return "como espectador";
        if (!pause(milliseconds(3000))) return {};
        if (is_spectator(link) == 1) return "como espectador";
    }
    spectator_retry_deadline_ms_ = now_ms() + kSpectatorRetryMs;
    if (detail.find("TEAM_SIZE_LIMIT") != std::string::npos)
        return "como jogador: vagas de espectador cheias, vou tentar de novo sozinho";
    return "como jogador: arraste pra vaga de espectador (" + detail + ")";
}

void ReporterOps::retry_spectator(GameflowPhase phase, LcuService* link) {
    if (!link || spectator_retry_deadline_ms_ == 0) return;
    if (phase != GameflowPhase::Lobby || now_ms() >= spectator_retry_deadline_ms_ || is_spectator(link) == 1) {
        spectator_retry_deadline_ms_ = 0;
        return;
    }
    if (!try_spectator(link, nullptr)) return;
    spectator_retry_deadline_ms_ = 0;
    ack(handled_id_, "joined", "como espectador");
}

void ReporterOps::post_state(GameflowPhase phase, bool connected) {
    Settings const s = settings();
    json body = {{"phase", gameflow_phase_to_string(phase)}, {"lcuConnected", connected}, {"version", s.version}};
    if (s.collector_command.empty())
        body["collector"] = "disabled";
    else
        body["collector"] = collector_running() ? "running" : "stopped";
    if (phase == GameflowPhase::Lobby && connected && !match_game_id_.empty()) {
        json const roster = read_lobby(s.link);
        if (!roster.empty()) {
            body["gameId"] = match_game_id_;
            body["lobby"] = roster;
            std::string const via = roster.contains("via") && roster["via"].is_string()
                                        ? roster["via"].get<std::string>()
                                        : std::string("?");
            log("[ReporterOps] sala: " + std::to_string(roster["team1"].size()) + " x " +
                std::to_string(roster["team2"].size()) + " (via " + via + ")");
        }
    }
    service_post(s.api_base + "/esports/reporter/state/" + s.riot_path, s.token, body.dump());
}

void ReporterOps::capture_spectate(GameflowPhase phase) {
    if (phase != GameflowPhase::InProgress && phase != GameflowPhase::Reconnect) {
        last_spectate_signature_.clear();
        return;
    }
    if (match_game_id_.empty()) return;
    std::string host, key, match_game_id, platform_id;
    bool found = false;
    for (auto const& process : probe_.find_processes(kGameExe)) {
        CommandLineError error = CommandLineError::None;
        std::string const line = wide_to_utf8(probe_.command_line(process.pid, &error));
        auto const at = line.find("spectator ");
        if (at == std::string::npos) continue;
        std::size_t const begin = at + std::string("spectator ").size();
        std::size_t const quote = line.find('"', at);
        std::istringstream words(line.substr(begin, quote == std::string::npos ? std::string::npos : quote - begin));
        std::string h, k, m, p;
        words >> h >> k >> m >> p;
        if (h.empty() || k.empty() || m.empty()) continue;
        host = h;
        key = k;
        match_game_id = m;
        platform_id = p;
        found = true;
        break;
    }
    if (!found) return;
    std::string const signature = key + "|" + match_game_id;
    if (signature == last_spectate_signature_) return;
    Settings const s = settings();
    json const body = {{"gameId", match_game_id_},
                       {"host", host},
                       {"key", key},
                       {"matchGameId", match_game_id},
                       {"platform", platform_id}};
    HttpResponse const r = service_post(s.api_base + "/esports/reporter/spectate/" + s.riot_path, s.token, body.dump());
    if (r.ok) {
        last_spectate_signature_ = signature;
        log("[ReporterOps] dados do spec enviados (partida " + match_game_id + ")");
    } else {
        log("[ReporterOps] spec HTTP " + std::to_string(r.status));
    }
}

int ReporterOps::watching_game(LcuService*) {
    auto const processes = probe_.find_processes(kGameExe);
    if (processes.empty()) return -1;
    bool any_read = false;
    CommandLineError last_error = CommandLineError::None;
    for (auto const& process : processes) {
        CommandLineError error = CommandLineError::None;
        std::wstring const line = probe_.command_line(process.pid, &error);
        last_error = error;
        if (line.empty()) continue;
        any_read = true;
        if (line.find(L"spectator ") != std::wstring::npos) return 1;
    }
    if (any_read) return 0;
    bool const spectator = room_spectator_.load();
    if (!unreadable_logged_.exchange(true)) {
        log("[ReporterOps] linha de comando do jogo ilegível (erro " + std::to_string(static_cast<int>(last_error)) +
            "); pela sala: " + (spectator ? "espectador" : "jogador"));
    }
    return spectator ? 1 : 0;
}

void ReporterOps::maybe_close_game(GameflowPhase phase, bool assigned) {
    bool const after_match = phase == GameflowPhase::None || phase == GameflowPhase::Lobby ||
                             phase == GameflowPhase::WaitingForStats || phase == GameflowPhase::EndOfGame;
    std::vector<ProcessInfo> const games =
        assigned && after_match ? probe_.find_processes(kGameExe) : std::vector<ProcessInfo>();
    if (games.empty()) {
        close_timer_ms_ = 0;
        return;
    }
    std::int64_t const now = now_ms();
    if (close_timer_ms_ == 0) {
        close_timer_ms_ = now;
        return;
    }
    if (now - close_timer_ms_ < kCloseGameAfterMs) return;
    for (auto const& game : games) {
        // Signals the game only while that pid still is this user's game.
        if (terminate_process(game.pid, kGameExe))
            log("[ReporterOps] fechou League of Legends.exe (pid " + std::to_string(game.pid) +
                ") depois do fim da partida");
    }
    close_timer_ms_ = 0;
}

void ReporterOps::collector_sync(GameflowPhase phase) {
    if (!collector_running()) return;
    log("[ReporterOps] parando o coletor (a conta repórter não roda mais o coletor; fase " +
        gameflow_phase_to_string(phase) + ")");
    collector_stop();
}

bool ReporterOps::collector_start(std::string const& broadcast, std::string const& token) {
    std::string command;
    {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        command = collector_command_;
    }
    std::lock_guard<std::mutex> lock(collector_mutex_);
    collector_.set_template(command);
    return collector_.start(broadcast, token);
}

bool ReporterOps::collector_running() {
    std::lock_guard<std::mutex> lock(collector_mutex_);
    return collector_.running();
}

void ReporterOps::collector_stop() {
    std::lock_guard<std::mutex> lock(collector_mutex_);
    collector_.stop();
}

}  // namespace yonu
