#include "desktop/shell/gameflow_handler.h"

#include <cstdio>
#include <set>

#include "desktop/clips/upload_queue.h"
#include "desktop/coaching/audio_player.h"
#include "desktop/core/config_manager.h"
#include "desktop/input/audio_activity.h"
#include "desktop/league/live_game.h"
#include "desktop/recording/recording_store.h"
#include "desktop/reporting/esports_reporter.h"
#include "desktop/reporting/ingame_frame_reporter.h"
#include "desktop/reporting/league_reporter.h"
#include "desktop/reporting/remote_control_service.h"
#include "desktop/reporting/reporter_ops.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/auth.h"
#include "desktop/shell/champ_select_poller.h"
#include "desktop/shell/coach_bookmark.h"
#include "desktop/shell/esports_match.h"
#include "desktop/shell/in_game_pipeline.h"
#include "desktop/shell/match_effects.h"
#include "desktop/shell/match_road.h"
#include "desktop/shell/room_window.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/shell/update_gate.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/json_numbers.h"
#include "desktop/util/strings.h"
#include "platform/hotkeys.h"
#include "platform/service_addresses.h"
#include "platform/system_info.h"

namespace yonu {

namespace {

void log(std::string const& line) { dbg_log(line.c_str()); }

// A champ select or a game was left: the home page comes back.
bool left_a_match(GameflowPhase old) {
    switch (old) {
        case GameflowPhase::ChampSelect:
        case GameflowPhase::InProgress:
        case GameflowPhase::WaitingForStats:
        case GameflowPhase::EndOfGame:
        case GameflowPhase::Reconnect:
            return true;
        default:
            return false;
    }
}

void back_to_idle(GameflowPhase phase, GameflowPhase old) {
    auto& fx = match_effects();
    stop_champ_select_polling();
    fx.hide_compact_window();
    clear_esports_reporter_match();
    g_app.last_champ_select = ChampSelectDto{};
    if (phase == GameflowPhase::Lobby)
        maybe_open_sala_window();
    else
        g_app.room_window_opened = false;
    if (g_app.in_game_pipeline && g_match_road.stop_in_game_pipeline)
        g_match_road.stop_in_game_pipeline("gameflow saiu de InProgress sem EndOfGame");
    if (phase == GameflowPhase::Matchmaking) {
        fx.set_tooltip(L"yonu - Na fila...");
        return;
    }
    if (left_a_match(old)) fx.navigate(platform::web_origin() + "/home?source=desktop");
    fx.set_tooltip(L"yonu - Aguardando partida...");
}

void champ_select_step() {
    platform::output_debug_string("[Yonu] >>> ChampSelect detectado!\n");
    g_app.compact_window_pending = true;
    g_app.coach_start_pending = true;
    if (!g_app.champ_select_polling) start_champ_select_polling();
    match_effects().set_tooltip(L"Yonu - Selecao de Campeao");
    if (g_match_road.wire_esports_reporter_match) g_match_road.wire_esports_reporter_match();
}

// Live coaching from the last champ-select snapshot.
void start_live_coaching(CoachingService& coaching) {
    ChampSelectDto const& cs = g_app.last_champ_select;
    bool const red = cs.localSide == "red";
    std::string role;
    int champion = 0;
    for (auto const& pick : red ? cs.red.picks : cs.blue.picks) {
        if (pick.cellId != cs.localPlayerCellId) continue;
        role = pick.lane;
        champion = pick.championId;
        break;
    }
    coaching.set_self_team(red ? "CHAOS" : "ORDER");
    coaching.set_self_role(coaching_role(role));
    if (champion > 0) coaching.set_self_champion_id(champion);
    if (!g_app.riot_id.empty()) {
        coaching.set_session_id(g_app.riot_id);
        RiotIdParts const parts = split_riot_id(g_app.riot_id);
        if (!parts.game_name.empty() && !parts.tag_line.empty())
            coaching.set_self_riot_id(parts.game_name, parts.tag_line);
    }
    if (g_app.lcu) {
        std::string const puuid = g_app.lcu->summoner_puuid();
        if (!puuid.empty()) coaching.set_self_puuid(puuid);
    }
    if (g_app.config) {
        coaching.set_categories(g_app.config->coach.categories);
        coaching.set_voice(g_app.config->coach.voice);
        if (g_app.audio_player) g_app.audio_player->set_volume(g_app.config->coach.volume);
    }
    coaching.start_in_game();
}

// Whether this game is recorded (the live-event callback acts on it).
bool recording_decision() {
    if ((g_app.config && !g_app.config->recording.enabled) || g_agent_mode) return false;
    if (!g_app.logged_in) {
        log("[Yonu] Gravacao pulada: usuario nao logado no yonu.");
        match_effects().send_main("recordingSkippedNoAuth", "{}");
        return false;
    }
    if (g_app.store && g_app.config) {
        // Nothing still waiting for upload may be rotated away.
        std::set<std::string> const pending =
            g_app.upload_queue ? g_app.upload_queue->pending_video_paths() : std::set<std::string>{};
        int const removed = g_app.store->enforce_quota(g_app.config->recording.maxStorageBytes, pending);
        if (removed > 0) log("[Yonu] Rotation removed " + std::to_string(removed) + " old recording(s).");
    }
    return true;
}

void post_game_coaching(nlohmann::json const& document) {
    if (!g_app.coaching) {
        log("[Coaching] post-game: g_app.coaching null, skip");
        return;
    }
    if (!document.is_object() || !document.contains("gameData")) {
        log("[Coaching] post-game: session_data sem gameData, skip");
        return;
    }
    GameDataIds ids = read_game_data(document["gameData"]);
    if (ids.platform_id.empty() && g_app.lcu) {
        ids.platform_id = g_app.lcu->platform_id();
        if (!ids.platform_id.empty())
            log("[Coaching] post-game: platformId vazio em gameData, usando " + ids.platform_id + " do LcuService");
    }
    if (ids.game_id <= 0 || ids.platform_id.empty()) {
        char line[160];
        std::snprintf(line, sizeof line, "[Coaching] post-game: gameId=%lld platformId='%s' inválido — skip",
                      static_cast<long long>(ids.game_id), ids.platform_id.c_str());
        log(line);
        return;
    }
    std::string const match_id = make_match_id(ids.platform_id, ids.game_id);
    log("[Coaching] post-game: disparando on_post_game match=" + match_id + " queueId=" + std::to_string(ids.queue_id));
    g_app.coaching->on_post_game(match_id, ids.queue_id, make_lp_lookup(g_app.lcu));
}

}  // namespace

GameDataIds read_game_data(nlohmann::json const& game_data) {
    GameDataIds ids;
    if (!game_data.is_object()) return ids;
    // Whole numbers only, and only those the field holds: 2^64 - 1 read as
    // a signed id or 2^40 as a queue would name another game or queue.
    if (auto it = game_data.find("gameId"); it != game_data.end() && it->is_number_integer())
        ids.game_id = json_int64(*it).value_or(0);
    if (auto it = game_data.find("platformId"); it != game_data.end() && it->is_string())
        ids.platform_id = it->get<std::string>();
    if (auto it = game_data.find("queue"); it != game_data.end() && it->is_object()) {
        if (auto id = it->find("id"); id != it->end() && id->is_number_integer())
            ids.queue_id = json_int32(*id).value_or(0);
    }
    return ids;
}

std::string make_match_id(std::string const& platform_id, std::int64_t game_id) {
    if (game_id <= 0 || platform_id.empty()) return {};
    return platform_id + "_" + std::to_string(game_id);
}

std::string coaching_role(std::string const& lane) {
    if (lane == "JNG") return "JUNGLE";
    if (lane == "SUP") return "SUPPORT";
    return lane;
}

CoachingService::RankedLookup make_lp_lookup(std::shared_ptr<LcuService> lcu) {
    return [lcu](std::string const& queue_type, std::string& tier, std::string& division, int& lp) {
        if (!lcu) return false;
        LcuService::RankedSnapshot const s = lcu->get_ranked_snapshot(queue_type);
        if (s.ranked) {
            tier = s.tier;
            division = s.division;
            lp = s.league_points;
        }
        return s.ranked;
    };
}

void on_gameflow_change(GameflowPhase phase, nlohmann::json const& document) {
    if (!g_app.logged_in.load()) return;
    std::string name;
    if (auto const lcu = g_app.lcu) name = lcu->summoner_name();
    // A notification still queued when its session ended (a logout, another
    // account) is not acted on.
    post_to_ui_thread([n = GameflowNotification{phase, document, std::move(name)}, session = auth_session()] {
        if (session != auth_session() || !g_app.logged_in.load()) return;
        handle_gameflow_notification(n);
    });
}

void handle_gameflow_notification(GameflowNotification const& n) {
    GameflowPhase const old = g_app.last_phase.load();
    set_riot_id_member(n.summoner_name);
    if (!n.summoner_name.empty()) {
        if (g_app.esports_reporter) {
            RiotIdParts const parts = split_riot_id(n.summoner_name);
            if (!parts.game_name.empty() && !parts.tag_line.empty())
                g_app.esports_reporter->set_reporter_riot_id(parts.game_name, parts.tag_line);
        }
        link_riot_id_if_new(n.summoner_name);
    }
    g_app.last_phase = n.phase;
    on_update_gate_idle();
    if (g_app.remote_control) g_app.remote_control->on_gameflow_phase(n.phase);
    if (g_app.reporter_ops) {
        if (!n.summoner_name.empty()) g_app.reporter_ops->set_riot_id(n.summoner_name);
        g_app.reporter_ops->on_gameflow_phase(n.phase);
    }

    auto& fx = match_effects();
    if (n.phase == GameflowPhase::ReadyCheck) {
        fx.show_match_found(platform::web_origin() + "/toast/ready-check?source=desktop");
        return;
    }
    fx.hide_match_found();
    switch (n.phase) {
        case GameflowPhase::None:
        case GameflowPhase::Lobby:
        case GameflowPhase::Matchmaking:
            back_to_idle(n.phase, old);
            break;
        case GameflowPhase::ChampSelect:
            champ_select_step();
            break;
        case GameflowPhase::InProgress:
        case GameflowPhase::Reconnect:
            stop_champ_select_polling();
            fx.hide_compact_window();
            on_game_start(n.document);
            break;
        case GameflowPhase::WaitingForStats:
        case GameflowPhase::EndOfGame:
            clear_esports_reporter_match();
            on_end_of_game(n.document, old);
            break;
        default:
            break;
    }
}

void on_game_start(nlohmann::json const& document) {
    if (g_app.in_game_pipeline) return;
    auto& fx = match_effects();
    // A new game: the last one's identity must not carry over to a session
    // that names none, nor join the two in one split match.
    g_app.game_data = nullptr;
    if (g_app.coaching) g_app.coaching->set_match_id("");
    if (document.is_object()) {
        auto it = document.find("gameData");
        if (it != document.end() && it->is_object()) {
            g_app.game_data = *it;
            if (g_app.coaching) {
                GameDataIds const ids = read_game_data(*it);
                std::string platform_id = ids.platform_id;
                if (platform_id.empty() && g_app.lcu) platform_id = g_app.lcu->platform_id();
                g_app.coaching->set_match_id(make_match_id(platform_id, ids.game_id));
            }
        }
    }
    log("[Yonu] >>> Jogo em andamento!");
    g_app.in_game_pipeline = true;
    register_bookmark_hotkey();
    if (g_app.coaching && g_app.lcu && g_match_road.pre_game_ranked_snapshot) {
        start_shell_task([work = g_match_road.pre_game_ranked_snapshot, coaching = g_app.coaching, lcu = g_app.lcu] {
            work(coaching, lcu);
        });
    }
    fx.navigate(platform::web_origin() + "/home?source=desktop&phase=in-progress");
    bool const record = recording_decision();
    if (g_app.frame_reporter && g_app.esports_reporter && g_app.esports_reporter->has_match_id()) {
        std::string const match_id = g_app.esports_reporter->match_id();
        if (match_id.rfind("live:", 0) != 0)
            g_app.frame_reporter->start(match_id, g_app.esports_reporter->reporter_game_name(),
                                        g_app.esports_reporter->reporter_tag_line());
    }
    if (g_app.coaching && (!g_app.config || g_app.config->coach.enabled)) {
        try {
            start_live_coaching(*g_app.coaching);
        } catch (...) {
            // The overlay and the live game poller start all the same.
        }
    }
    post_to_ui_thread([] {
        if (g_match_road.show_game_overlay) g_match_road.show_game_overlay();
    });
    if (g_app.live_game) {
        // A fresh callback per game: its recording-start latch is clear.
        LiveGameService::EventCallback callback = g_match_road.make_live_event_callback
                                                      ? g_match_road.make_live_event_callback(record)
                                                      : LiveGameService::EventCallback([](GameEvent const&) {});
        g_app.live_game->start(0, std::move(callback));
    }
    fx.set_tooltip(L"Yonu - Gravando partida...");
}

void on_end_of_game(nlohmann::json const& document, GameflowPhase old_phase) {
    if (old_phase == GameflowPhase::WaitingForStats || old_phase == GameflowPhase::EndOfGame) return;
    auto& fx = match_effects();
    log("[Yonu] >>> Fim de jogo!");
    fx.navigate(platform::web_origin() + "/postgame?source=desktop");
    if (g_app.league_reporter && document.is_object() && document.contains("gameData")) {
        GameDataIds const ids = read_game_data(document["gameData"]);
        g_app.league_reporter->on_end_of_game(ids.game_id, ids.platform_id, ids.queue_id, "EndOfGame");
    }
    post_game_coaching(document);
    if (g_app.in_game_pipeline) {
        g_app.in_game_pipeline = false;
        nlohmann::json game_data;
        if (document.is_object() && document.contains("gameData")) game_data = document["gameData"];
        if (g_match_road.finish_recording_async) g_match_road.finish_recording_async(game_data, "EndOfGame", false);
        if (g_app.live_game) g_app.live_game->stop();
        if (g_app.coaching) g_app.coaching->stop();
        // The coach's line playing now belongs to this match: it stops here.
        if (g_app.audio_player) g_app.audio_player->clear_queue();
        // Left running, the next reported match would go on under this
        // match's id and game time (a start while running is ignored).
        if (g_app.frame_reporter) g_app.frame_reporter->stop();
        fx.hide_overlay();
        if (g_app.audio_activity) g_app.audio_activity->stop();
        unregister_bookmark_hotkey();
    }
    fx.set_tooltip(L"yonu - Partida finalizada");
}

void wire_match_road() {
    g_match_road.on_gameflow_change = on_gameflow_change;
    g_match_road.start_champ_select_polling = start_champ_select_polling;
    g_match_road.stop_champ_select_polling = stop_champ_select_polling;
    g_match_road.unregister_bookmark_hotkey = unregister_bookmark_hotkey;
    // The in-game pipeline's entries (overlay, live events, ranked snapshot,
    // stop and finish) are its own to fill.
    wire_in_game_pipeline();
    platform::hotkeys().set_handler([](int id) {
        if (id == kBookmarkHotkeyId) fire_coach_bookmark();
    });
}

}  // namespace yonu
