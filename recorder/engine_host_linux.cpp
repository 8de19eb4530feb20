#include "recorder/engine_host_linux.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/audio_meter.h"
#include "platform/display.h"
#include "platform/files.h"
#include "platform/game_window.h"
#include "platform/process.h"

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
        // A process that ends while it is read is left out, as one that
        // ended before the listing.
        const auto ppid = platform::process_parent_id(p.pid);
        if (!ppid) continue;
        p.ppid = *ppid;
        std::string cmdline;
        if (platform::read_whole_file((entry.path() / "cmdline").string(), cmdline) != platform::ReadResult::Ok)
            continue;
        p.name = process_name_from_cmdline(cmdline).substr(0, 259);
        out.push_back(std::move(p));
    }
    return out;
}

AudioSessionList LinuxEngineHost::default_output_sessions() {
    AudioSessionList result;
    auto listing = platform::list_default_sink_inputs();
    switch (listing.status) {
        case platform::SinkInputListing::ok:
            break;
        case platform::SinkInputListing::no_server:
            result.failure = "Audio: sem enumerador de dispositivos (sessões não consultadas)";
            return result;
        case platform::SinkInputListing::no_default_sink:
            result.failure = "Audio: sem dispositivo de saída padrão";
            return result;
        case platform::SinkInputListing::list_failed:
            result.failure = "Audio: não consegui listar as sessões de áudio";
            return result;
    }
    for (const auto& input : listing.inputs) {
        AudioSession session;
        session.pid = input.pid;
        session.state = input.corked ? SessionState::inactive : SessionState::active;
        result.sessions.push_back(session);
    }
    return result;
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
