// Remote control: the command stream, its events and the commands.
// The state reports live in remote_control_state.cpp.
#include "desktop/reporting/remote_control_service.h"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <utility>

#include "desktop/util/debug_log.h"
#include "desktop/util/json_numbers.h"
#include "desktop/util/strings.h"
#include "platform/json_text.h"

namespace yonu {

using json = nlohmann::json;

namespace {

PostQueue::Policy remote_queue_policy() {
    PostQueue::Policy p;
    p.capacity = 64;
    p.max_attempts = 1;
    return p;
}

char const* yes_no(bool v) { return v ? "true" : "false"; }

// A member of `obj` read as a boolean; another type counts as missing.
bool bool_member(json const& obj, char const* name, bool fallback) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A number of a command: `fallback` when the phone left it out; a value that
// is no whole number of the id's size refuses the command.
std::int64_t command_number(json const& payload, char const* key, std::int64_t fallback, bool wide) {
    if (!payload.is_object()) throw std::invalid_argument("payload is not an object");
    if (!payload.contains(key)) return fallback;
    auto const v = wide ? json_int64(payload, key) : std::optional<std::int64_t>(json_int32(payload, key));
    if (!v)
        throw std::invalid_argument(std::string("\"") + key + "\" is not a " + (wide ? "64" : "32") +
                                    "-bit whole number");
    return *v;
}
int int_arg(json const& payload, char const* key, int fallback) {
    return static_cast<int>(command_number(payload, key, fallback, false));
}
long long id_arg(json const& payload, char const* key) { return command_number(payload, key, 0, true); }

}  // namespace

RemoteControlService::RemoteControlService(std::shared_ptr<platform::Clock> clock)
    : clock_(clock ? std::move(clock) : platform::real_clock()), queue_("RemoteCtrl", remote_queue_policy(), clock_) {}

RemoteControlService::~RemoteControlService() { stop(); }

void RemoteControlService::dbg(std::string const& message) const { dbg_log(("[RemoteCtrl] " + message).c_str()); }

// ---- Lifecycle and settings ----

void RemoteControlService::start() {
    if (running_.exchange(true)) return;
    stopping_ = false;
    sse_.reset();
    queue_.start();
    sse_thread_ = std::thread([this] { sse_loop_fn(); });
    poll_thread_ = std::thread([this] { state_poll_fn(); });
    dbg("started");
}

void RemoteControlService::stop() {
    if (!running_.exchange(false)) return;
    stopping_ = true;
    sse_.abort();
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        wake_cv_.notify_all();
    }
    if (sse_thread_.joinable()) sse_thread_.join();
    if (poll_thread_.joinable()) poll_thread_.join();
    queue_.stop();
    // Pairing, the share and the last phase belong to the session that
    // ends here: the next start (maybe another account's) begins with none.
    paired_ = false;
    share_active_ = false;
    last_game_snapshot_ms_ = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last_phase_ = GameflowPhase::None;
    }
    dbg("stopped");
}

void RemoteControlService::set_lcu_service(LcuService* lcu) {
    std::lock_guard<std::mutex> lock(mutex_);
    lcu_ = lcu;
}

LcuService* RemoteControlService::lcu_ptr() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lcu_;
}

void RemoteControlService::set_api_base(std::string const& api_base) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        api_base_ = api_base;
    }
    queue_.set_api_base(api_base);
}

void RemoteControlService::set_auth_token(std::string const& token) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auth_token_ = token;
    }
    queue_.set_auth_token(token);
    std::lock_guard<std::mutex> lock(wake_mutex_);
    ++wake_gen_;
    wake_cv_.notify_all();
}

// ---- Waiting ----

bool RemoteControlService::wait_wake(std::int64_t ms, unsigned long long const* seen, bool consume) {
    std::unique_lock<std::mutex> lock(wake_mutex_);
    auto const woken = [&] {
        return stopping_.load() || (seen != nullptr && wake_gen_ != *seen) || (consume && kick_);
    };
    clock_->wait_for(wake_cv_, lock, std::chrono::milliseconds(std::max<std::int64_t>(ms, 0)), woken);
    if (consume) kick_ = false;
    return stopping_.load();
}

void RemoteControlService::kick_poll() {
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        kick_ = true;
    }
    wake_cv_.notify_all();
}

std::int64_t RemoteControlService::with_jitter(std::int64_t base_ms) {
    thread_local std::mt19937 gen{std::random_device{}()};
    double u = std::generate_canonical<double, 53>(gen);
    // Some library versions can round up to 1.0; the range stays half-open.
    if (u >= 1.0) u = 0.0;
    return static_cast<std::int64_t>(static_cast<double>(base_ms) * (0.7 + 0.6 * u));
}

// ---- The stream ----

void RemoteControlService::sse_loop_fn() {
    int backoff = kInitialBackoffMs;
    std::string last_event_id;
    while (!stopping_) {
        std::string base;
        std::string token;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            base = api_base_;
            token = auth_token_;
        }
        unsigned long long seen = 0;
        {
            std::lock_guard<std::mutex> lock(wake_mutex_);
            seen = wake_gen_;
        }
        if (base.empty() || token.empty()) {
            if (wait_wake(kNoSettingsRecheckMs, &seen, false)) break;
            continue;
        }

        SseClient::Headers headers{{"Authorization", "Bearer " + token}};
        if (!last_event_id.empty()) headers["Last-Event-ID"] = last_event_id;

        auto const t0 = clock_->now();
        // No stop predicate: stop() aborts the stream, which wakes the
        // transfer at once; a predicate would be polled twenty times a second
        // for as long as the stream is held.
        SseRunResult const r = sse_.run(
            base + "/remote/cmd/stream", headers, [this](SseEvent const& ev) { handle_sse_event(ev); }, nullptr);
        if (stopping_ || r.aborted) break;
        if (!r.last_event_id.empty()) last_event_id = r.last_event_id;

        if (r.status == 401) {
            dbg("SSE 401 — aguardando token novo");
            if (wait_wake(kUnauthorizedWaitMs, &seen, false)) break;
            backoff = kInitialBackoffMs;
            continue;
        }

        auto const lasted = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - t0).count();
        // A stream cut for an endless event is a failure however long it
        // ran, and the server that sent it does not choose the wait.
        bool const retry_honoured = r.retry >= 1 && !r.too_large;
        if (r.status >= 200 && r.status <= 299 && lasted >= kHealthyStreamMs && !r.too_large)
            backoff = kInitialBackoffMs;
        std::int64_t const base_delay =
            retry_honoured ? std::clamp<std::int64_t>(r.retry, kMinRetryMs, kMaxRetryMs) : backoff;
        std::int64_t const delay = with_jitter(base_delay);
        std::string const reason = r.error.empty() ? std::string("SSE fechou clean") : "SSE caiu: " + r.error;
        dbg(reason + " — reconectando em " + std::to_string(delay) + "ms");
        if (wait_wake(delay, &seen, false)) break;
        if (!retry_honoured) backoff = std::min(backoff * 2, kMaxBackoffMs);
    }
}

// ---- Events ----

void RemoteControlService::handle_sse_event(SseEvent const& ev) {
    try {
        if (ev.event == "hello") {
            json data = json::object();
            if (!ev.data.empty()) data = yonu::platform::parse_json(ev.data);
            bool paired = true;
            bool enabled = true;
            bool share = false;
            if (data.is_object()) {
                paired = bool_member(data, "paired", true);
                enabled = bool_member(data, "enabled", true);
                share = bool_member(data, "shareActive", false);
            }
            share_active_.exchange(share);
            dbg(std::string("hello shareActive=") + yes_no(share));
            bool const was_paired = paired_.exchange(paired);
            bool const was_enabled = enabled_.exchange(enabled);
            dbg(std::string("hello paired=") + yes_no(paired) + " enabled=" + yes_no(enabled));
            if ((!was_paired && paired) || (!was_enabled && enabled)) {
                std::lock_guard<std::mutex> lock(mutex_);
                reset_sigs_locked();
                if (paired && enabled) post_current_phase_locked();
            }
            if (paired && enabled) kick_poll();
        } else if (ev.event == "paired") {
            paired_.exchange(true);
            dbg("celular pareou");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                reset_sigs_locked();
                post_current_phase_locked();
            }
            kick_poll();
        } else if (ev.event == "remote.enabled") {
            bool on = false;
            if (!ev.data.empty()) {
                json const data = yonu::platform::parse_json(ev.data);
                on = data.is_object() && bool_member(data, "on", false);
            }
            bool const was = enabled_.exchange(on);
            dbg(std::string("switch remote ") + (on ? "ligado" : "desligado"));
            if (!was && on) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    reset_sigs_locked();
                    post_current_phase_locked();
                }
                kick_poll();
            }
        } else if (ev.event == "unpaired") {
            paired_.exchange(false);
            dbg("celular despareou");
        } else if (ev.event == "share.started") {
            share_active_.exchange(true);
            last_game_snapshot_ms_ = 0;
            dbg("share publico comecou — snapshot da partida ligado");
        } else if (ev.event == "share.ended") {
            share_active_.exchange(false);
            dbg("share publico acabou — snapshot da partida desligado");
            emit_share_viewers(json{{"total", 0}, {"mirror", 0}, {"lanes", json::array()}, {"byLane", json::object()}});
        } else if (ev.event == "share.viewers") {
            if (ev.data.empty()) return;
            json const data = yonu::platform::parse_json(ev.data);
            if (data.is_object()) emit_share_viewers(data);
        } else if (ev.event == "cmd") {
            json const data = yonu::platform::parse_json(ev.data);
            // value() refuses data that is not an object and a "cmd" that is
            // not a text; both end as a parse failure below.
            std::string const cmd = data.value("cmd", std::string());
            json const payload = data.value("payload", json::object());
            execute_cmd(cmd, payload);
        }
    } catch (json::exception const& e) {
        // The parser's message quotes the stream's own bytes.
        dbg("event parse falhou: " + log_safe(e.what(), 200));
    }
}

// ---- Commands ----

void RemoteControlService::execute_cmd(std::string const& cmd, json const& payload) {
    // A command drives the League client on this computer: only a paired
    // phone, with the user's switch on, may do that.
    if (!paired_.load() || !enabled_.load()) {
        dbg("cmd recusado (" + std::string(paired_.load() ? "controle remoto desligado" : "celular nao pareado") +
            "): " + log_safe(cmd));
        return;
    }
    LcuService* const lcu = lcu_ptr();
    if (lcu == nullptr) {
        dbg("cmd ignorado: LcuService nao seteado");
        return;
    }
    try {
        if (cmd == "cs.hover") {
            lcu->select_champion(int_arg(payload, "championId", 0), int_arg(payload, "actionId", -1), false);
        } else if (cmd == "cs.pick") {
            lcu->select_champion(int_arg(payload, "championId", 0), int_arg(payload, "actionId", -1),
                                 payload.value("lock", true));
        } else if (cmd == "cs.ban") {
            lcu->ban_champion(int_arg(payload, "championId", 0), int_arg(payload, "actionId", 0));
        } else if (cmd == "cs.lock") {
            int const action_id = int_arg(payload, "actionId", 0);
            json const session = lcu->get_champ_select_session();
            int champion = 0;
            if (session.is_object() && session.contains("actions") && session["actions"].is_array()) {
                for (auto const& group : session["actions"]) {
                    if (!group.is_array()) continue;
                    for (auto const& action : group) {
                        if (!action.is_object()) continue;
                        if (json_int32_or(action, "id", -1) == action_id) {
                            champion = json_int32_or(action, "championId", 0);
                            break;
                        }
                    }
                }
            }
            if (champion >= 1) lcu->select_champion(champion, action_id, true);
        } else if (cmd == "cs.spells") {
            lcu->set_summoner_spells(int_arg(payload, "spell1", 0), int_arg(payload, "spell2", 0));
        } else if (cmd == "cs.runes") {
            lcu->apply_runes(payload);
        } else if (cmd == "lobby.ready-accept") {
            lcu->accept_ready_check();
        } else if (cmd == "lobby.ready-decline") {
            lcu->decline_ready_check();
        } else if (cmd == "mm.start") {
            lcu->start_matchmaking();
            refresh_matchmaking(true);
            refresh_search_state(true);
        } else if (cmd == "mm.stop") {
            lcu->stop_matchmaking();
            refresh_matchmaking(true);
        } else if (cmd == "lobby.create") {
            lcu->create_lobby(int_arg(payload, "queueId", 420));
            refresh_lobby(true);
        } else if (cmd == "lobby.leave") {
            lcu->leave_lobby();
            refresh_lobby(true);
        } else if (cmd == "lobby.invite") {
            if (payload.is_object()) {
                if (payload.contains("summonerId")) {
                    lcu->invite_to_lobby(id_arg(payload, "summonerId"));
                } else if (payload.contains("summonerName")) {
                    lcu->invite_to_lobby_by_name(payload["summonerName"].get<std::string>());
                }
            }
        } else if (cmd == "lobby.kick") {
            lcu->kick_lobby_member(id_arg(payload, "summonerId"));
            refresh_lobby(true);
        } else if (cmd == "lobby.promote") {
            lcu->promote_lobby_member(id_arg(payload, "summonerId"));
            refresh_lobby(true);
        } else if (cmd == "lobby.roles") {
            lcu->set_position_preferences(payload.value("first", std::string("UNSELECTED")),
                                          payload.value("second", std::string("UNSELECTED")));
            refresh_lobby(true);
        } else if (cmd == "lobby.toggle-invite-perm") {
            bool const allowed = payload.value("currentlyAllowed", false);
            lcu->toggle_invite_permission(id_arg(payload, "summonerId"), allowed);
            refresh_lobby(true);
        } else if (cmd == "invites.accept") {
            lcu->accept_received_invite(payload.value("invitationId", std::string()));
            refresh_invites(true);
        } else if (cmd == "invites.decline") {
            lcu->decline_received_invite(payload.value("invitationId", std::string()));
            refresh_invites(true);
        } else if (cmd == "lobby.refresh") {
            refresh_lobby(true);
        } else if (cmd == "mm.refresh") {
            refresh_matchmaking(true);
        } else if (cmd == "invites.refresh") {
            refresh_invites(true);
        } else if (cmd == "suggested.refresh") {
            refresh_suggested(true);
        } else if (cmd == "queues.refresh") {
            refresh_game_queues(true);
        } else if (cmd == "runes.refresh") {
            refresh_runes(true);
        } else if (cmd == "runes.select") {
            lcu->select_rune_page(id_arg(payload, "pageId"));
            refresh_runes(true);
        } else {
            dbg("cmd desconhecido: " + log_safe(cmd));
        }
    } catch (std::exception const& e) {
        dbg("cmd execute exc: " + log_safe(e.what(), 200));
    }
}

}  // namespace yonu
