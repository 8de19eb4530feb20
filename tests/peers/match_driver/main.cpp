// yonu-match-driver: walks the fake League client through one match from a
// fixture, for runs of the desktop program. For each phase it sets the
// client's gameflow session, then waits until the client has answered a
// gameflow poll in that phase before it moves on. A phase with "game"
// starts the fake game (the program named "League of Legends.exe") for its
// duration, moves its live events on, and takes a picture of the screen
// half-way; the game is ended when the phase ends (with "gameEnd": "kill"
// it is killed outright, as a crash ends it). A phase with "awaitPoll":
// false does not wait for a poll (the program is not polling the client,
// as after a logout). With "holdUntil": PATH the phase is held, after its
// "holdSeconds", until that file exists (at most 120 s), so that a run can
// act while the game is still on.
//
// A phase with "draft" scripts the champ-select session as a draft; with
// "draftPolls": N each of its sessions answers N polls, so that the draft
// lasts N times as long.
// --game-tone=HZ has the game play a tone of HZ as its sound.
//
//   yonu-match-driver --lcu-port=P --lcu-password=T --fixture=F
//                     [--game=PATH --game-fixture=G [--game-tone=HZ]] [--shot=PNG]
//
// Prints one line per step; exits 1 naming the step that failed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "league_client/champ_select_sessions.h"

extern char** environ;

namespace {

std::string flag(int argc, char** argv, std::string const& key) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind(key, 0) == 0) return a.substr(key.size());
    }
    return {};
}

int fail(std::string const& step) {
    std::printf("FALHOU: %s\n", step.c_str());
    std::fflush(stdout);
    return 1;
}

struct Lcu {
    httplib::SSLClient http;
    Lcu(int port, std::string const& password) : http("127.0.0.1", port) {
        // The fake client's certificate is the test CA's; this is loopback.
        http.enable_server_certificate_verification(false);
        http.set_basic_auth("riot", password);
        http.set_connection_timeout(5);
        http.set_read_timeout(10);
    }
    bool set_session(nlohmann::json const& body) {
        nlohmann::json script{{"method", "GET"},
                              {"path", "/lol-gameflow/v1/session"},
                              {"replies", nlohmann::json::array({{{"status", 200}, {"body", body}}})}};
        auto r = http.Post("/__fake/script", script.dump(), "application/json");
        return r && r->status / 100 == 2;
    }
    // A draft that bans, hovers and locks, each session served to `polls`
    // champ-select polls in a row.
    bool script_draft(std::int64_t game_id, int queue_id, int polls) {
        std::vector<nlohmann::json> sessions;
        for (auto const& session : yonu::peers::draft_timeline(game_id, queue_id))
            for (int i = 0; i < polls; ++i) sessions.push_back(session);
        auto const script = yonu::peers::champ_select_script(sessions);
        auto r = http.Post("/__fake/script", script.dump(), "application/json");
        return r && r->status / 100 == 2;
    }
    bool clear_requests() {
        auto r = http.Delete("/__fake/requests");
        return r && r->status / 100 == 2;
    }
    bool polled_gameflow() {
        auto r = http.Get("/__fake/requests");
        if (!r || r->status != 200) return false;
        auto doc = nlohmann::json::parse(r->body, nullptr, false);
        if (!doc.is_array()) return false;
        for (auto const& q : doc)
            if (q.value("path", "") == "/lol-gameflow/v1/session") return true;
        return false;
    }
};

pid_t spawn(std::vector<std::string> const& args) {
    std::vector<char*> argv;
    for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

bool wait_pid(pid_t pid, std::chrono::seconds bound) {
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int const port = std::atoi(flag(argc, argv, "--lcu-port=").c_str());
    std::string const password = flag(argc, argv, "--lcu-password=");
    std::ifstream in(flag(argc, argv, "--fixture="));
    auto const fixture = nlohmann::json::parse(in, nullptr, false);
    if (fixture.is_discarded() || !fixture.contains("phases")) return fail("fixture da partida");
    std::string const game_exe = flag(argc, argv, "--game=");
    std::string const game_fixture = flag(argc, argv, "--game-fixture=");
    std::string const shot = flag(argc, argv, "--shot=");
    std::string const game_tone = flag(argc, argv, "--game-tone=");
    int const poll_wait = fixture.value("pollWaitSeconds", 30);

    Lcu lcu(port, password);
    for (auto const& step : fixture["phases"]) {
        std::string const phase = step.value("phase", "None");
        nlohmann::json session = step.value("session", nlohmann::json::object());
        session["phase"] = phase;
        // The requests are cleared after the session is set: a poll answered
        // with the phase before this one (one that came between the two)
        // would otherwise count as seen in this one.
        if (!lcu.set_session(session) || !lcu.clear_requests()) return fail("fase " + phase + ": cliente falso");
        if (step.value("draft", false)) {
            auto const game_data = session.value("gameData", nlohmann::json::object());
            auto const queue = game_data.value("queue", nlohmann::json::object());
            if (!lcu.script_draft(game_data.value("gameId", std::int64_t{0}), queue.value("id", 0),
                                  std::max(1, step.value("draftPolls", 1))))
                return fail("fase " + phase + ": draft no cliente falso");
        }
        std::printf("fase %s\n", phase.c_str());
        std::fflush(stdout);

        pid_t game = -1;
        if (step.value("game", false) && !game_exe.empty()) {
            std::vector<std::string> game_argv{game_exe, "--fixture=" + game_fixture, "--window"};
            if (!game_tone.empty()) game_argv.push_back("--tone=" + game_tone);
            game = spawn(game_argv);
            if (game <= 0) return fail("fase " + phase + ": jogo falso");
            std::printf("jogo iniciado (pid %d)\n", static_cast<int>(game));
            std::fflush(stdout);
        }

        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(poll_wait);
        while (step.value("awaitPoll", true) && !lcu.polled_gameflow()) {
            if (std::chrono::steady_clock::now() > deadline) {
                if (game > 0) kill(game, SIGTERM), wait_pid(game, std::chrono::seconds(5));
                return fail("fase " + phase + ": nenhum poll do gameflow em " + std::to_string(poll_wait) + "s");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (step.value("awaitPoll", true)) std::printf("poll visto em %s\n", phase.c_str());
        std::fflush(stdout);

        int const hold = step.value("holdSeconds", 0);
        int const advance_every = step.value("advanceEverySeconds", 0);
        std::string const until = step.value("holdUntil", "");
        auto const held = [&](int s) {
            if (s <= hold) return true;
            return !until.empty() && s <= hold + 120 && access(until.c_str(), F_OK) != 0;
        };
        for (int s = 1; held(s); ++s) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (game > 0 && advance_every > 0 && s % advance_every == 0) kill(game, SIGUSR1);
            if (game > 0 && !shot.empty() && s == hold / 2) {
                pid_t const p = spawn({"/usr/bin/import", "-window", "root", shot});
                if (p > 0) wait_pid(p, std::chrono::seconds(20));
                std::printf("imagem da tela: %s\n", shot.c_str());
                std::fflush(stdout);
            }
        }
        if (game > 0) {
            kill(game, step.value("gameEnd", "") == "kill" ? SIGKILL : SIGTERM);
            if (!wait_pid(game, std::chrono::seconds(10))) return fail("fase " + phase + ": jogo nao encerrou");
            std::printf("jogo encerrado\n");
            std::fflush(stdout);
        }
    }
    std::printf("partida concluida\n");
    return 0;
}
