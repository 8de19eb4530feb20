#include "desktop/input/audio_activity.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "desktop/input/c_locale.h"
#include "desktop/util/debug_log.h"
#include "platform/process.h"
#include "platform/voice_programs.h"

namespace yonu {

namespace {

float packet_peak(platform::AudioPacket const& p) {
    if (p.silent || !p.data || p.frames == 0 || p.channels <= 0) return 0;
    std::size_t const n = p.frames * static_cast<std::size_t>(p.channels);
    float peak = 0;
    if (p.format == platform::SampleFormat::float32) {
        auto const* s = static_cast<float const*>(p.data);
        for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(s[i]));
    } else if (p.format == platform::SampleFormat::s16) {
        auto const* s = static_cast<std::int16_t const*>(p.data);
        int m = 0;
        for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::abs(static_cast<int>(s[i])));
        peak = static_cast<float>(m) / 32768.0f;
    }
    return peak;
}

}  // namespace

AudioActivity::AudioActivity() : AudioActivity(platform::make_pulse_audio_meter, platform::real_clock()) {}

AudioActivity::AudioActivity(BackendFactory backend, std::shared_ptr<platform::Clock> clock, ProcessNamer namer)
    : backend_factory_(std::move(backend)),
      clock_(std::move(clock)),
      namer_(namer ? std::move(namer) : ProcessNamer(platform::process_exe_name)) {}

AudioActivity::~AudioActivity() { stop(); }

void AudioActivity::start(bool capture_mic, std::string mic_device_id, std::vector<std::string> voice_programs,
                          Callback callback) {
    if (running.exchange(true)) return;
    // A thread that ended by itself (no audio system) is joined here.
    if (thread_.joinable()) thread_.join();
    capture_mic_ = capture_mic;
    mic_device_ = std::move(mic_device_id);
    voice_programs_ = std::move(voice_programs);
    callback_ = std::move(callback);
    thread_ = std::thread([this] { loop(); });
}

void AudioActivity::stop() {
    running.store(false);
    if (thread_.joinable()) thread_.join();
    callback_ = nullptr;
}

void AudioActivity::loop() {
    std::vector<std::string> programs;
    for (auto const& p : voice_programs_) programs.push_back(platform::lower_ascii(p));

    std::unique_ptr<platform::AudioMeterBackend> backend = backend_factory_ ? backend_factory_() : nullptr;
    if (!backend || !backend->connect()) {
        dbg_log("[AudioActivity] sem enumerador de dispositivos; indicadores desligados");
        running.store(false);
        return;
    }

    bool mic_open = false;
    if (!capture_mic_) {
        dbg_log("[AudioActivity] microfone desligado na gravação: não abro o dispositivo");
    } else {
        switch (backend->open_microphone(mic_device_)) {
            case platform::MicrophoneOpen::opened:
                mic_open = true;
                break;
            case platform::MicrophoneOpen::not_found:
                dbg_log("[AudioActivity] sem microfone (nem o escolhido nem o padrão)");
                break;
            case platform::MicrophoneOpen::failed:
                dbg_log("[AudioActivity] microfone encontrado mas não abriu pra medição");
                break;
        }
    }
    dbg_log(("[AudioActivity] medindo (microfone " + std::string(mic_open ? "ok" : "indisponível") + ", " +
             std::to_string(programs.size()) + " processos de voz)")
                .c_str());

    using SteadyTime = platform::Clock::SteadyTime;
    SteadyTime mic_last{}, allies_last{};
    bool reported_mic = false, reported_allies = false;
    bool first_cycle = true, ally_logged = false;
    // Each stream's program, by stream id, looked up when the stream shows.
    struct Named {
        std::uint32_t pid = 0;
        std::string name;
    };
    std::map<std::uint32_t, Named> named;

    while (running.load()) {
        SteadyTime const now = clock_->now();

        float mic_peak = 0;
        if (mic_open)
            backend->read_microphone(
                [&](platform::AudioPacket const& p) { mic_peak = std::max(mic_peak, packet_peak(p)); });

        float allies_peak = 0;
        std::string loudest;
        std::vector<std::string> playing;
        if (!programs.empty()) {
            if (auto sessions = backend->output_sessions()) {
                for (auto const& s : *sessions) {
                    if (!s.active || s.pid == 0) continue;
                    auto it = named.find(s.id);
                    if (it == named.end() || it->second.pid != s.pid) {
                        std::string const process = namer_(s.pid);
                        std::string name = platform::stream_program(process, s.binary, programs);
                        // Another program goes by what is known of it.
                        if (name.empty()) name = platform::lower_ascii(process.empty() ? s.binary : process);
                        it = named.insert_or_assign(s.id, Named{s.pid, std::move(name)}).first;
                    }
                    std::string const& name = it->second.name;
                    if (name.empty()) continue;
                    playing.push_back(name);
                    if (std::find(programs.begin(), programs.end(), name) == programs.end()) continue;
                    auto const peak = backend->session_peak(s.id);
                    if (peak && *peak > allies_peak) {
                        allies_peak = *peak;
                        loudest = name;
                    }
                }
                // Streams that ended are forgotten; their ids may come back.
                std::erase_if(named, [&](auto const& entry) {
                    return std::none_of(sessions->begin(), sessions->end(),
                                        [&](platform::OutputSession const& s) { return s.id == entry.first; });
                });
            }
        }

        if (first_cycle) {
            first_cycle = false;
            dbg_log(input_detail::format_c("[AudioActivity] primeiro ciclo: mic=%.4f vozes=%.4f (limiar %.2f)",
                                           static_cast<double>(mic_peak), static_cast<double>(allies_peak),
                                           static_cast<double>(kThreshold))
                        .c_str());
            std::string list;
            for (auto const& n : playing) list += (list.empty() ? "" : ", ") + n;
            dbg_log(("[AudioActivity] tocando som agora: " + (list.empty() ? std::string("(nenhum processo)") : list))
                        .c_str());
        }

        if (mic_peak > kThreshold) mic_last = now;
        if (allies_peak > kThreshold) {
            allies_last = now;
            if (!ally_logged) {
                ally_logged = true;
                dbg_log(input_detail::format_c("[AudioActivity] voz de aliado em %s (pico %.3f)",
                                               loudest.empty() ? "?" : loudest.c_str(),
                                               static_cast<double>(allies_peak))
                            .c_str());
            }
        }
        bool const mic_active = now - mic_last < kHold;
        bool const allies_active = now - allies_last < kHold;
        if (mic_active != reported_mic || allies_active != reported_allies) {
            if (callback_) callback_(mic_active, allies_active);
            reported_mic = mic_active;
            reported_allies = allies_active;
        }
        clock_->sleep_for(kPause);
    }
}

std::vector<std::string> default_voice_programs() {
    std::vector<std::string> programs = platform::voice_chat_programs();
    for (char const* riot :
         {"LeagueClient.exe", "LeagueClientUx.exe", "LeagueClientUxRender.exe", "RiotClientServices.exe"}) {
        programs.emplace_back(riot);
    }
    return programs;
}

}  // namespace yonu
