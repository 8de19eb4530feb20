#include "desktop/agent/replay_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "desktop/util/paths.h"
#include "desktop/util/strings.h"
#include "platform/files.h"
#include "platform/service_addresses.h"
#include "platform/tcp_listener.h"

namespace yonu {
namespace {

constexpr off_t kTailBytes = 49152;

std::string utf8_valido(std::string const& bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    auto const n = bytes.size();
    while (i < n) {
        auto const b = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        if (b < 0x80)
            extra = 0;
        else if ((b & 0xE0) == 0xC0)
            extra = 1;
        else if ((b & 0xF0) == 0xE0)
            extra = 2;
        else if ((b & 0xF8) == 0xF0)
            extra = 3;
        else {
            out += '?';
            ++i;
            continue;
        }
        bool complete = i + extra < n || extra == 0;
        for (std::size_t k = 1; complete && k <= extra; ++k)
            complete = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (!complete) {
            out += '?';
            ++i;
            continue;
        }
        out.append(bytes, i, extra + 1);
        i += extra + 1;
    }
    return out;
}

}  // namespace

HttpResponse replay_api(std::string const& method, std::string const& path, std::string const& body) {
    HttpClient client;
    // The game's interface on loopback carries a certificate of its own.
    client.set_skip_ssl_verify(true);
    std::string const origin = platform::live_client_origin();
    // Any account may hold the game's loopback port while a replay is
    // worked: what another's listener says would steer the agent, and what
    // it is sent would be its to keep.
    if (!platform::loopback_origin_is_own(origin)) {
        HttpResponse refused;
        refused.error = "a API do jogo em " + origin + " não é deste usuário";
        return refused;
    }
    std::string const url = origin + path;
    if (method == "POST") return client.post(url, body);
    return client.get(url);
}

std::string fim_do_log_de(std::string const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        off_t const start = st.st_size < kTailBytes ? 0 : st.st_size - kTailBytes;
        text.resize(static_cast<std::size_t>(st.st_size - start));
        ssize_t got = ::pread(fd, text.data(), text.size(), start);
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        if (start > 0) {
            auto const lf = text.find('\n');
            if (lf != std::string::npos) text.erase(0, lf + 1);
        }
    }
    ::close(fd);
    return utf8_valido(text);
}

std::string fim_do_log(std::wstring const& nome) {
    return fim_do_log_de(platform::yonu_state_dir() + "/" + wide_to_utf8(nome));
}

std::string mascarar_segredos(std::string text, std::vector<std::string> const& segredos) {
    static std::string const kMask = "***";
    for (std::string const& s : segredos) {
        if (s.empty()) continue;
        std::size_t at = 0;
        while ((at = text.find(s, at)) != std::string::npos) {
            text.replace(at, s.size(), kMask);
            at += kMask.size();
        }
    }
    static std::string const kBearer = "Bearer ";
    std::size_t at = 0;
    while ((at = text.find(kBearer, at)) != std::string::npos) {
        std::size_t begin = at + kBearer.size();
        std::size_t end = begin;
        while (end < text.size() && text[end] != ' ' && text[end] != '\r' && text[end] != '\n' && text[end] != '"' &&
               text[end] != '\t')
            ++end;
        text.replace(begin, end - begin, kMask);
        at = begin + kMask.size();
    }
    return text;
}

nlohmann::json trilhas_de_camera(std::vector<PontoDeCamera> const& p, double r, double& duracao) {
    nlohmann::json posicao = nlohmann::json::array();
    nlohmann::json rotacao = nlohmann::json::array();
    nlohmann::json fov = nlohmann::json::array();
    std::size_t const n = p.size();
    duracao = n > 0 ? p[n - 1].t : 0.0;
    if (n > 0) {
        std::vector<std::array<double, 6>> m(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t prev = i == 0 ? 0 : i - 1;
            std::size_t next = std::min(i + 1, n - 1);
            double span = p[next].t - p[prev].t;
            for (std::size_t k = 0; k < 6; ++k) m[i][k] = span > 0 ? (p[next].v[k] - p[prev].v[k]) / span : 0.0;
        }
        double const e = duracao;
        // Counted in whole steps, so 0.1 is not added up into drift.
        for (long step = 0;; ++step) {
            double const s = p[0].t + static_cast<double>(step) * 0.1;
            bool const last = s >= e - 0.000001;
            double const c = last ? e : s;
            std::array<double, 6> v{};
            std::size_t j = 1;
            while (j < n && p[j].t < c) ++j;
            if (j >= n) {
                v = p[n - 1].v;
            } else {
                std::size_t const i = j - 1;
                double const h = p[j].t - p[i].t;
                if (h <= 0) {
                    v = p[j].v;
                } else {
                    double const u = (c - p[i].t) / h;
                    double const u2 = u * u;
                    double const u3 = u2 * u;
                    for (std::size_t k = 0; k < 6; ++k)
                        v[k] = p[i].v[k] * (2 * u3 - 3 * u2 + 1) + m[i][k] * h * (u3 - 2 * u2 + u) +
                               p[j].v[k] * (3 * u2 - 2 * u3) + m[j][k] * h * (u3 - u2);
                }
            }
            double const time = r + 0.5 + c;
            posicao.push_back(
                {{"time", time}, {"blend", "linear"}, {"value", {{"x", v[0]}, {"y", v[1]}, {"z", v[2]}}}});
            rotacao.push_back({{"time", time}, {"blend", "linear"}, {"value", {{"x", v[3]}, {"y", v[4]}, {"z", 0}}}});
            fov.push_back({{"time", time}, {"blend", "linear"}, {"value", v[5]}});
            if (last) break;
        }
    }
    return {{"cameraPosition", posicao}, {"cameraRotation", rotacao}, {"fieldOfView", fov}};
}

}  // namespace yonu
