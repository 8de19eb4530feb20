#pragma once
// The game's replay interface as the agent drives it, and the pieces of the
// replay commands that need no agent link: the camera path's keyframe
// tracks, the log tails of the diagnostics and their masking.
// Stateless; any thread.
#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/http_client.h"

namespace yonu {

// One request to the game's replay interface (live_client_origin(), the
// certificate not checked: the game's own, on loopback). "POST" sends the
// body as JSON; any other method is a GET. Nothing is sent, and no reply
// comes back (status 0, `error` set), when the listener a connection there
// reaches is not this user's (platform::loopback_origin_is_own).
HttpResponse replay_api(std::string const& method, std::string const& path, std::string const& body);

// The last 48 KiB of a log file in the user's state folder (where the
// programs keep their logs), from a line start
// when cut, as valid UTF-8 (every byte of a broken sequence becomes "?");
// empty when the file cannot be read.
std::string fim_do_log(std::wstring const& nome);
std::string fim_do_log_de(std::string const& path);

// The text with every occurrence of each secret (empty ones skipped) and
// every value after "Bearer " replaced by "***".
std::string mascarar_segredos(std::string text, std::vector<std::string> const& segredos);

// A point of a camera path: its time on the path and x, y, z, giro,
// inclinacao, fov.
struct PontoDeCamera {
    double t = 0.0;
    std::array<double, 6> v{};
};

// Limits of a camera path, above which the command is dropped.
inline constexpr std::size_t kMaxPontosDeCamera = 1000;
inline constexpr double kMaxDuracaoDeCamera = 600.0;

// The points of "pontos" (an array, or an object's values in key order).
// False with the reason when a point is not an object, a member of the point
// is not a number, a "dt" is negative or not finite, or the path has more
// than 1000 points or lasts more than 600 s.
bool pontos_de_camera(nlohmann::json const& pontos, std::vector<PontoDeCamera>& out, std::string& erro);

// The keyframe tracks of the path sampled every 0.1 s, starting at replay
// time r + 0.5; E (the path's length) in `duracao`.
nlohmann::json trilhas_de_camera(std::vector<PontoDeCamera> const& pontos, double r, double& duracao);

}  // namespace yonu
