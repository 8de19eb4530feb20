#pragma once
// The desktop program's one link to the League client's local API.
//
// Threads: one polling thread per run (discovery every 5 s while no client
// is known, the gameflow session every 3 s once it is); the phase,
// elevation and disconnect callbacks run on it. Every request operation runs
// on its caller's thread. All state lives in a shared core owned jointly by
// the service and by the polling thread, so a thread detached while stuck in
// a request never touches a destroyed service; `stop` joins the thread, or
// detaches it after a bounded wait, and forgets the connection and the
// phase, so the next `start` reports the phase the client is in as new.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/http_client.h"
#include "desktop/util/process.h"

namespace yonu {

enum class GameflowPhase : int32_t {
    None = 0,
    Lobby = 1,
    Matchmaking = 2,
    ReadyCheck = 3,
    ChampSelect = 4,
    GameStart = 5,
    InProgress = 6,
    WaitingForStats = 7,
    EndOfGame = 8,
    Reconnect = 9,
    Unknown = 10,
};

std::string gameflow_phase_to_string(GameflowPhase phase);
GameflowPhase parse_gameflow_phase(std::string const& text);

// Platform id of a client region ("BR" -> "BR1"); a region without a row is
// its own platform id.
std::string platform_for_region(std::string const& region);

// Credentials read from the client's lockfile line
// ("name:pid:port:password:protocol").
struct LcuCredentials {
    std::string port;
    std::string password;
};
std::optional<LcuCredentials> parse_lockfile_line(std::string const& line);

// A client port is 1 to 5 digits naming a port from 1 to 65535; anything
// else would let a crafted command line or lockfile steer the request
// (and its password) away from the loopback address.
bool is_valid_lcu_port(std::string const& port);

// Paths handed to the request operations: "/" first, and no CR, LF, "://",
// "@", "..", nor a "." segment before the query.
bool is_safe_lcu_path(std::string const& path);

bool is_valid_tournament_code(std::string const& code);

// The shorter name tried when the client refuses a long rune page name.
std::string shorten_rune_page_name(std::string const& name);

struct TournamentJoinResult {
    bool ok = false;
    int32_t http_status = 0;
    std::string error;
};

// Every period of the link, the real figures by default; tests shorten them.
struct LcuTiming {
    std::chrono::milliseconds detect_retry{5000};
    std::chrono::milliseconds gameflow_period{3000};
    std::chrono::milliseconds stop_wait{2000};
    std::chrono::milliseconds destructor_wait{10000};
    std::chrono::milliseconds action_check_sleep{120};
};

// Where discovery looks for the client. The defaults are the real process
// helpers; tests narrow the list to the client they started, so that
// parallel tests never find each other's client.
struct LcuProcessProbe {
    std::function<std::vector<ProcessInfo>(std::wstring const&)> find_processes;
    std::function<std::wstring(uint32_t, CommandLineError*)> command_line;
    std::function<std::wstring(uint32_t)> image_path;
};

// What the link does beyond reading the client's command line. The defaults
// are the full link; a build that predates the lockfile reader or the region
// lookup turns them off.
struct LcuOptions {
    // Read the port and token from the client's lockfile when its command
    // line cannot be read or lacks them.
    bool lockfile_fallback = true;
    // Ask the client for its region to know the player's platform.
    bool region_lookup = true;
    // Stopping waits for the polling thread however long its request takes,
    // instead of letting a stuck thread go after the timing's stop wait.
    bool join_without_time_limit = false;
};

class LcuService {
public:
    enum class Method { GET = 0, POST = 1, PUT = 2, PATCH = 3, DELETE = 4 };

    struct RankedSnapshot {
        bool ranked = false;
        std::string queue_type;
        std::string tier;
        std::string division;
        int32_t league_points = 0;
    };

    struct LocalPostGameSummary {
        bool valid = false;
        std::string result;
        std::string champion_name;
        std::string mvp_champion;
        std::string runner_up_champion;
        bool mvp_is_me = false;
    };

    using PhaseCallback = std::function<void(GameflowPhase, nlohmann::json const&)>;

    LcuService();
    explicit LcuService(LcuTiming timing, LcuProcessProbe probe = {}, LcuOptions options = {});
    ~LcuService();
    LcuService(LcuService const&) = delete;
    LcuService& operator=(LcuService const&) = delete;

    void start(PhaseCallback on_phase);
    void stop();
    void set_elevation_callback(std::function<void(bool)> cb);
    void set_disconnect_callback(std::function<void()> cb);

    std::string summoner_name() const;
    std::string summoner_puuid() const;
    std::string platform_id() const;
    std::string lcu_port() const;
    std::string lcu_token() const;

    // Paths must begin with "/" and hold no CR, LF, "..", "://" or "@";
    // anything else is refused with a log line and status 0.
    HttpResponse lcu_get(std::string const& path);
    HttpResponse lcu_post(std::string const& path, std::string const& body);
    HttpResponse lcu_put(std::string const& path, std::string const& body);
    HttpResponse lcu_patch(std::string const& path, std::string const& body);
    HttpResponse lcu_delete(std::string const& path);

    // Lobby, matchmaking, invitations and tournament codes.
    bool accept_ready_check();
    bool decline_ready_check();
    bool start_matchmaking();
    bool stop_matchmaking();
    bool leave_lobby();
    bool create_lobby(int queue_id);
    bool set_position_preferences(std::string const& first, std::string const& second);
    bool invite_to_lobby(long long summoner_id);
    bool invite_to_lobby_by_name(std::string const& name);
    bool accept_received_invite(std::string const& invitation_id);
    bool decline_received_invite(std::string const& invitation_id);
    bool toggle_invite_permission(long long summoner_id, bool currently_allowed);
    bool kick_lobby_member(long long summoner_id);
    bool promote_lobby_member(long long summoner_id);
    TournamentJoinResult join_tournament_code(std::string const& code);

    nlohmann::json get_lobby();
    nlohmann::json get_matchmaking_search();
    nlohmann::json get_lobby_search_state();
    nlohmann::json get_received_invitations();
    nlohmann::json get_suggested_players();
    nlohmann::json get_game_queues();
    nlohmann::json get_rune_pages();
    nlohmann::json get_summoner_by_id(long long summoner_id);
    nlohmann::json resolve_summoner_by_name(std::string const& name);

    // Champ select and runes. The action searches and everything calling
    // them let the JSON library's type error out for a malformed session.
    nlohmann::json get_champ_select_session();
    bool select_rune_page(long long page_id);
    bool set_summoner_spells(int spell1, int spell2);
    bool set_pick_intent(int champion_id);
    bool completar_acao(int action_id, int champion_id);
    int first_uncompleted_action(std::string const& type);
    int first_uncompleted_pick_action();
    int intencao_na_celula();
    int champion_in_action(int action_id, bool* completed);
    bool esperar_acao_concluida(int action_id, int champion_id);
    bool select_champion(int champion_id, int action_id, bool lock);
    bool ban_champion(int champion_id, int action_id);
    // Deletes a page only when the client refuses the new one for a full
    // list (a page of this program's first, else the player's oldest), and
    // brings a deleted page back whole when the new one is refused again.
    bool apply_runes(nlohmann::json const& page);

    // Ranked and post-game readers.
    RankedSnapshot get_ranked_snapshot(std::string const& queue_type);
    void log_ranked_queues(std::string const& label);
    LocalPostGameSummary get_local_post_game_summary(std::string const& match_id, std::string const& puuid);

    struct PollRun;  // shared state of one polling run
    struct Core;     // everything the polling thread touches

private:
    // A page apply_runes deleted, created again with every member it had
    // but its id (the client gives a new one); a refusal is logged with the
    // page, so that nothing of it is lost unseen.
    void restore_rune_page(nlohmann::json const& page);
    std::shared_ptr<Core> core_;
    std::thread thread_;

    HttpResponse lcu_request(Method method, std::string const& path, std::string const& body);
    bool ban_attempt(int champion_id, int action_id);

public:
    // Read directly by other parts of the program; they live in the shared
    // core so that a detached polling thread may still write them.
    std::atomic<bool>& running;
    std::atomic<bool>& connected;
    std::atomic<bool>& needs_elevation;
    std::atomic<GameflowPhase>& phase;
    std::atomic<bool>& joined_by_code;
};

}  // namespace yonu
