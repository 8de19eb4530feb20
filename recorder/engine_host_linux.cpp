#include "recorder/engine_host_linux.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/display.h"
#include "platform/game_window.h"

namespace yonu::rec {

namespace fs = std::filesystem;

LinuxEngineHost::LinuxEngineHost() = default;

LinuxEngineHost::~LinuxEngineHost() = default;

std::optional<WindowInfo> LinuxEngineHost::find_window(const std::string& spec) {
    auto game = platform::find_game_window(spec);
    if (!game) return std::nullopt;
    WindowInfo info;
    info.minimized = game->minimized || game->unmapped;
    info.client_width = game->rect.width();
    info.client_height = game->rect.height();
    info.left = game->rect.left;
    info.top = game->rect.top;
    info.right = game->rect.right;
    info.bottom = game->rect.bottom;
    return info;
}

Size LinuxEngineHost::primary_screen_size() {
    auto display = platform::current_display();
    const platform::Rect screen = display ? display->primary_screen_rect() : platform::Rect{};
    return {screen.width(), screen.height()};
}

std::string process_name_from_cmdline(const std::string& cmdline) {
    const std::string first = cmdline.substr(0, cmdline.find('\0'));
    const std::size_t sep = first.find_last_of("\\/");
    return sep == std::string::npos ? first : first.substr(sep + 1);
}

std::vector<Processo> LinuxEngineHost::process_snapshot() {
    std::vector<Processo> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string dir = entry.path().filename().string();
        if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
        Processo p;
        p.pid = static_cast<std::uint32_t>(std::stoul(dir));
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 > text.size()) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        rest >> state >> p.ppid;
        std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        p.name = process_name_from_cmdline(cmdline).substr(0, 259);
        out.push_back(std::move(p));
    }
    return out;
}

namespace {

struct PulseQuery {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::string default_sink;
    std::uint32_t default_sink_index = PA_INVALID_INDEX;
    bool server_done = false, sink_done = false, inputs_done = false, failed = false;
    std::vector<std::pair<std::uint32_t, AudioSession>> inputs;  // sink index, session
};

// Runs the main loop until `done` or about two seconds pass.
bool iterate_until(PulseQuery& q, const bool& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done && !q.failed && std::chrono::steady_clock::now() < deadline) {
        if (pa_mainloop_iterate(q.loop, 0, nullptr) < 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done;
}

}  // namespace

AudioSessionList LinuxEngineHost::default_output_sessions() {
    AudioSessionList result;
    PulseQuery q;
    q.loop = pa_mainloop_new();
    q.context = pa_context_new(pa_mainloop_get_api(q.loop), "yonu-recorder");
    bool ready = false;
    if (q.context && pa_context_connect(q.context, nullptr, PA_CONTEXT_NOFAIL, nullptr) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            const pa_context_state_t s = pa_context_get_state(q.context);
            if (s == PA_CONTEXT_READY) {
                ready = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(s)) break;
            pa_mainloop_iterate(q.loop, 0, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    auto finish = [&] {
        if (q.context) {
            pa_context_disconnect(q.context);
            pa_context_unref(q.context);
        }
        pa_mainloop_free(q.loop);
        return result;
    };
    if (!ready) {
        result.failure = "Audio: sem enumerador de dispositivos (sessões não consultadas)";
        return finish();
    }
    pa_operation* op = pa_context_get_server_info(
        q.context,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* query = static_cast<PulseQuery*>(data);
            if (info && info->default_sink_name) query->default_sink = info->default_sink_name;
            query->server_done = true;
        },
        &q);
    if (op) pa_operation_unref(op);
    iterate_until(q, q.server_done);
    if (!q.default_sink.empty()) {
        op = pa_context_get_sink_info_by_name(
            q.context, q.default_sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                auto* query = static_cast<PulseQuery*>(data);
                if (info) query->default_sink_index = info->index;
                if (eol) query->sink_done = true;
            },
            &q);
        if (op) pa_operation_unref(op);
        iterate_until(q, q.sink_done);
    }
    if (q.default_sink_index == PA_INVALID_INDEX) {
        result.failure = "Audio: sem dispositivo de saída padrão";
        return finish();
    }
    op = pa_context_get_sink_input_info_list(
        q.context,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
            auto* query = static_cast<PulseQuery*>(data);
            if (eol < 0) query->failed = true;
            if (eol) {
                query->inputs_done = true;
                return;
            }
            AudioSession session;
            const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
            session.pid = pid ? static_cast<std::uint32_t>(std::strtoul(pid, nullptr, 10)) : 0;
            session.state = info->corked ? SessionState::inactive : SessionState::active;
            query->inputs.emplace_back(info->sink, session);
        },
        &q);
    if (op) pa_operation_unref(op);
    // A list that ended in an error is no list: its sessions would be partial.
    if (!op || !iterate_until(q, q.inputs_done) || q.failed) {
        result.failure = "Audio: não consegui listar as sessões de áudio";
        return finish();
    }
    for (const auto& [sink, session] : q.inputs) {
        if (sink == q.default_sink_index) result.sessions.push_back(session);
    }
    return finish();
}

bool LinuxEngineHost::path_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

void LinuxEngineHost::create_directories(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
}

std::int64_t LinuxEngineHost::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void LinuxEngineHost::sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace yonu::rec
