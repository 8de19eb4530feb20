// fake-recorder: plays the recorder engine on its standard input and output
// the way a scenario tells it to, so the desktop program's client can be
// driven through silence, refusals, broken lines and stray events.
//
// Tests make a folder, link this program into it as "yonu-recorder" (or as
// "ffmpeg") and put "scenario.json" beside the link. The program reads the
// scenario from the folder of argv[0] and writes, into the same folder:
//   launches.log  one JSON line per start: {"argv": [...], "cwd": "..."}
//   received.log  every command line it read, as read
//   silent        created when it decides to stay silent (a test clock may
//                 then let time rush)
//
// Scenario (all keys optional):
//   {"startup": [writes],                        default: "ready", initialized
//    "replies": {"<cmd>": [[writes], [writes]]}, n-th use of <cmd> plays the
//                                                n-th list, the last repeats;
//                                                an empty list is silence
//    "ffmpeg": {"ignore_end": true},             ffmpeg mode: go on after the input ends
//              {"stall": true}                   ffmpeg mode: read nothing, never end
//    "recording": "/path/video.mp4"}             what a start writes to its
//                                                output (default: a line of text)
// or an array of such objects: the k-th start of the program uses the k-th
// (the last repeats).
// A write is one of {"line": {...}} (compact JSON + "\n"), {"raw": "text"},
// {"sleep_ms": n}, {"exit": code}, {"hang": true} (silent until killed),
// {"silent": true} (only the marker), {"wait_file": "name"} (silent until
// that file exists in the folder), {"default": true} (in a reply: the reply
// the command gets without a script, e.g. after a "sleep_ms" for a slow one),
// {"writer_ms": n} (a child process that plays libobs' muxer: it holds the
// last start's file open and, n ms after this program has ended, appends
// "finished by the writer\n" to it and exits).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string g_dir;

void write_all(std::string const& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(1, bytes.data() + off, bytes.size() - off);
        if (n <= 0) _exit(3);
        off += static_cast<std::size_t>(n);
    }
}

void append(std::string const& name, std::string const& text) {
    std::ofstream f(g_dir + "/" + name, std::ios::app | std::ios::binary);
    f << text;
}

void touch_silent() { append("silent", ""); }

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string g_output_path;  // the last start's "output_path"

void start_writer(int ms) {
    pid_t const parent = ::getpid();
    if (::fork() != 0) return;
    // Only the file: the pipes to the client close with the engine.
    int const null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    int const fd = ::open(g_output_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    static char const last[] = "finished by the writer\n";
    if (fd >= 0 && ::write(fd, last, sizeof last - 1) < 0) _exit(1);
    _exit(0);
}

[[noreturn]] void hang() {
    touch_silent();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// `fallback`: the command's unscripted reply, for a {"default": true} write.
void play(json const& writes, std::function<json()> const& fallback = {}) {
    if (!writes.is_array() || writes.empty()) {
        touch_silent();
        return;
    }
    for (auto const& w : writes) {
        if (w.contains("line")) write_all(w["line"].dump() + "\n");
        if (w.contains("raw")) write_all(w["raw"].get<std::string>());
        if (w.contains("sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(w["sleep_ms"].get<int>()));
        if (w.contains("wait_file")) {
            std::string const file = g_dir + "/" + w["wait_file"].get<std::string>();
            std::error_code ec;
            while (!fs::exists(file, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (w.contains("default") && fallback) play(fallback());
        if (w.contains("writer_ms")) start_writer(w["writer_ms"].get<int>());
        if (w.contains("silent")) touch_silent();
        if (w.contains("hang")) hang();
        if (w.contains("exit")) _exit(w["exit"].get<int>());
    }
}

json line(json obj) { return json::array({json{{"line", std::move(obj)}}}); }

std::string g_recording;  // the scenario's "recording"

json default_reply(std::string const& cmd, json const& msg, int count) {
    if (cmd == "configure") {
        return line({{"type", "configured"},
                     {"encoder", msg.value("encoder", "auto")},
                     {"resolution", msg.value("resolution", "native")},
                     {"bitrate_kbps", msg.value("bitrate_kbps", 0)},
                     {"fps", msg.value("fps", 30)},
                     {"watermark_enabled", msg.value("watermark_enabled", true)}});
    }
    if (cmd == "probe_encoders")
        return line({{"type", "encoders"},
                     {"encoders",
                      {{"nvenc", false},
                       {"nvenc_tex", false},
                       {"nvenc_jim", false},
                       {"amf", false},
                       {"qsv", false},
                       {"x264", true}}}});
    if (cmd == "start") {
        std::string path = msg.value("output_path", "");
        std::error_code ec;
        if (!path.empty() && !g_recording.empty())
            fs::copy_file(g_recording, path, fs::copy_options::overwrite_existing, ec);
        else if (!path.empty())
            std::ofstream(path, std::ios::binary) << "fake engine recording";
        return line({{"type", "started"}, {"output_path", path}, {"start_ms", now_ms()}});
    }
    if (cmd == "stop") return line({{"type", "stopped"}, {"output_path", ""}});
    if (cmd == "status")
        return line({{"type", "status"}, {"initialized", true}, {"recording", false}, {"streaming", false}});
    if (cmd == "stream_start") return line({{"type", "stream_started"}, {"bitrate_kbps", 4500}});
    if (cmd == "stream_stop") return line({{"type", "stream_stopped"}});
    if (cmd == "stream_status")
        return line({{"type", "stream_status"},
                     {"ativo", true},
                     {"bytes", 1000 * (count + 1)},
                     {"quadros", 60 * (count + 1)},
                     {"perdidos", 0},
                     {"hook", 0},
                     {"janela", 1920},
                     {"adaptador", 0},
                     {"atrasados", 0}});
    if (cmd == "quit") {
        json w = line({{"type", "quitting"}});
        w.push_back({{"exit", 0}});
        return w;
    }
    return line({{"type", "error"}, {"message", "Unknown command: " + cmd}});
}

int launch_index() {
    int k = 0;
    std::ifstream in(g_dir + "/launches.count");
    in >> k;
    std::ofstream(g_dir + "/launches.count", std::ios::trunc) << (k + 1);
    return k;
}

// Reads the pictures on its input until it ends, as FFmpeg does, and ends
// with it (unless told to hang).
int run_ffmpeg(json const& scenario, int argc, char** argv) {
    bool const ignore_end = scenario.contains("ffmpeg") && scenario["ffmpeg"].value("ignore_end", false);
    if (argc > 1) std::ofstream(argv[argc - 1], std::ios::binary) << "fake ffmpeg recording";
    if (scenario.contains("ffmpeg") && scenario["ffmpeg"].value("stall", false)) hang();
    char buf[65536];
    while (::read(0, buf, sizeof buf) > 0) {}
    if (ignore_end) hang();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = argv[0];
    auto slash = self.rfind('/');
    g_dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);

    json scenario = json::object();
    {
        std::ifstream in(g_dir + "/scenario.json");
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            scenario = json::parse(ss.str());
        }
    }
    int k = launch_index();
    if (scenario.is_array())
        scenario = scenario.empty() ? json::object() : scenario[std::min<std::size_t>(k, scenario.size() - 1)];

    json args = json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    std::error_code ec;
    append("launches.log", json{{"argv", args}, {"cwd", fs::current_path(ec).string()}}.dump() + "\n");

    if (self.size() >= 6 && self.compare(self.size() - 6, 6, "ffmpeg") == 0) return run_ffmpeg(scenario, argc, argv);
    if (scenario.contains("recording") && scenario["recording"].is_string())
        g_recording = scenario["recording"].get<std::string>();

    if (scenario.contains("startup")) {
        play(scenario["startup"]);
    } else {
        play(line({{"type", "ready"},
                   {"initialized", true},
                   {"encoders", {{"nvenc", false}, {"amf", false}, {"qsv", false}, {"x264", true}}}}));
    }

    std::map<std::string, int> uses;
    std::string buffer;
    char chunk[4096];
    for (;;) {
        auto lf = buffer.find('\n');
        if (lf == std::string::npos) {
            ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n <= 0) return 0;
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        std::string text = buffer.substr(0, lf);
        buffer.erase(0, lf + 1);
        append("received.log", text + "\n");
        json msg = json::parse(text, nullptr, false);
        if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
            play(line({{"type", "error"}, {"message", "Missing or invalid 'cmd' field"}}));
            continue;
        }
        std::string cmd = msg["cmd"].get<std::string>();
        if (cmd == "start") g_output_path = msg.value("output_path", "");
        int count = uses[cmd]++;
        json const* scripted = nullptr;
        if (scenario.contains("replies") && scenario["replies"].contains(cmd)) {
            json const& list = scenario["replies"][cmd];
            if (list.is_array() && !list.empty()) scripted = &list[std::min<std::size_t>(count, list.size() - 1)];
        }
        auto const unscripted = [&] { return default_reply(cmd, msg, count); };
        if (scripted)
            play(*scripted, unscripted);
        else
            play(unscripted());
    }
}
