// yonu-fake-service: the service's web application and API as a process of
// its own, for runs of the desktop program: every page shows and reports
// back each "yonu:" event it gets, the API answers the shell's routes (and
// the recording routes of FakeService), and object storage holds a release
// manifest. A run can hand the main page a message for the program, as the
// web application sends one when the user acts on it (a logout, a login):
// POST /__page-command {"name": ..., "payload": {...}} queues it, and the
// main page sends it with `window.yonu.sendMessage` and reports "__command".
// The page learns of it by push, not by polling (a run that sends none must
// cost the program nothing): GET /__page-command/wait is held until a
// command is queued or kHoldSeconds pass, then the page takes it with
// GET /__page-command. A held request whose page went away takes nothing.
// A command may also name the event that answers it and an id,
// {"name": ..., "payload": ..., "answer": "diagnostics", "probe": 7}: the
// page pairs it with the next such event it hears (the program answers a
// page's messages in the order they were sent) and reports "__answer"
// {"probe", "name", "detail", "pageMs": ms from its message to the answer},
// so that a run can time the program's answers.
//
//   yonu-fake-service --events=FILE [--manifest=FILE]
//
// HTTPS on 127.0.0.1 with the test PKI (YONU_TEST_PKI_DIR shares it). Prints
// "ready <origin>" once it serves. Each event a page reports is appended to
// FILE as one JSON line {"page","name","detail"}; each page load as
// {"page","name":"__load"}. GET /__requests lists what the API received
// (see below). SIGTERM stops it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/release_channel.h"
#include "service/fake_service.h"

namespace {

std::atomic<bool> g_stop{false};
constexpr auto kHoldSeconds = std::chrono::seconds(15);
void on_stop(int) { g_stop = true; }

std::string flag(int argc, char** argv, std::string const& key) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind(key, 0) == 0) return a.substr(key.size());
    }
    return {};
}

// Every event name the program sends to its pages.
constexpr char kEvents[] =
    R"(["accountSwitched","agenteEstado","applyRunesResult","assistantConfig","assistantConfigSaved",)"
    R"("audioActivity","banChampionResult","buildSuggestion","champSelectState","clipAdjusted","clipGenerated",)"
    R"("clipGeneratorError","clipProgress","coachConfig","coachConfigSaved","coachingAdvantageChart",)"
    R"("coachingInsights","diagnostics","encoderInfo","folderSelected","gameflowPhase","localClips",)"
    R"("localRecording","localRecordingDeleted","localRecordings","lolFolder","lolFolderResult",)"
    R"("logsFolderOpened","microphones","navigate","overlayCommand","painelAberto","postgameData",)"
    R"("processingJobs","recordingError","recordingFinished","recordingSkipped","recordingSkippedNoAuth",)"
    R"("recordingState","recordingsCleared","selectChampionResult","setSpellsResult","settings",)"
    R"("settingsSaved","shareViewers","spectateResult","storageUsage","summonerName","tournamentJoinResult",)"
    R"("tournamentStartResult","trayHint","updateStatus","uploadQueue","uploadStatus","windowState"])";

std::string page_html() {
    return std::string(R"(<!doctype html><html><head><meta charset="utf-8"><title>Yonu</title>
<style>body{background:#123a6b;color:#dde;font:14px sans-serif;margin:12px}li{font-family:monospace}</style></head>
<body><h1>Yonu (servico de teste)</h1><p id="where"></p><ol id="log"></ol><script>
const names = )") +
           kEvents + R"(;
const page = location.pathname;
document.getElementById("where").textContent = page + location.search;
// A report sent just before the page navigates away would be cancelled with
// the page: keepalive lets it finish. Browsers hold at most 64 KiB of such
// bodies in flight, so a larger one goes as a plain request.
function report(name, detail) {
  const body = JSON.stringify({page: page, name: name, detail: detail});
  fetch("/__events", {method: "POST", headers: {"Content-Type": "application/json"}, body: body,
    keepalive: body.length < 16384});
}
// Commands sent and not answered yet that await an answer, oldest first.
const awaited = [];
for (const n of names) window.addEventListener("yonu:" + n, e => {
  const li = document.createElement("li");
  li.textContent = n + " " + JSON.stringify(e.detail);
  document.getElementById("log").appendChild(li);
  report(n, e.detail);
  const i = awaited.findIndex(a => a.answer === n);
  if (i < 0) return;
  const a = awaited.splice(i, 1)[0];
  report("__answer", {probe: a.probe, name: n, detail: e.detail, pageMs: Math.round(performance.now() - a.sent)});
});
report("__load", location.search);
// As the web application does with its automatic settings: once a match
// recording is finished, the main window's page asks for its upload and for
// a clip of it.
const mainPage = page === "/" || page === "/home" || page === "/postgame";
let finishedPath = null;
if (mainPage) {
  window.addEventListener("yonu:recordingFinished", e => {
    finishedPath = e.detail && e.detail.path;
    if (finishedPath && window.yonu) window.yonu.listLocalRecordings();
  });
  window.addEventListener("yonu:localRecordings", e => {
    if (!finishedPath) return;
    const rec = ((e.detail && e.detail.recordings) || []).find(r => r.path === finishedPath);
    finishedPath = null;
    if (!rec || !rec.matchId) { report("__auto", {error: "recording without a match id"}); return; }
    window.yonu.enqueueUpload({matchId: rec.matchId});
    const end = Math.max(2000, Math.min(rec.durationMs || 0, 8000));
    window.yonu.generateClip({matchId: rec.matchId, startMs: 500, endMs: end, title: "Clip"});
    report("__auto", {matchId: rec.matchId});
  });
  const pause = ms => new Promise(done => setTimeout(done, ms));
  (async () => {
    for (;;) {
      try {
        const w = await fetch("/__page-command/wait");
        if (!w.ok || !(await w.json())) { if (!w.ok) await pause(1000); continue; }
        const r = await fetch("/__page-command");
        const c = await r.json();
        if (!c || !c.name || !window.yonu) continue;
        if (c.answer) awaited.push({answer: c.answer, probe: c.probe, sent: performance.now()});
        window.yonu.sendMessage(c.name, c.payload || {});
        report("__command", c);
      } catch (e) {
        await pause(1000);
      }
    }
  })();
}
</script></body></html>)";
}

}  // namespace

int main(int argc, char** argv) {
    std::string const events_path = flag(argc, argv, "--events=");
    std::string manifest = R"({"version":"1.4.27","releaseNotes":"","releaseDate":"","files":[]})";
    if (std::string const m = flag(argc, argv, "--manifest="); !m.empty()) {
        std::ifstream in(m);
        manifest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    yonu::peers::FakeService service;
    auto& server = service.server();
    std::mutex events_mutex;
    using yonu::peers::RecordedRequest;
    using yonu::peers::Reply;
    Reply page = Reply::text(page_html());
    page.content_type = "text/html; charset=utf-8";
    for (char const* path : {"/", "/home", "/postgame", "/agente", "/overlay", "/toast/*", "/champ-select/*"})
        server.on("GET", path, page);
    server.on("POST", "/__events", [&](RecordedRequest const& r) {
        auto doc = nlohmann::json::parse(r.body, nullptr, false);
        if (!doc.is_discarded() && !events_path.empty()) {
            std::lock_guard<std::mutex> lock(events_mutex);
            std::ofstream(events_path, std::ios::app) << doc.dump() << "\n";
        }
        return Reply::json("{}");
    });
    std::mutex commands_mutex;
    std::condition_variable commands_queued;
    std::deque<std::string> commands;
    bool stopping = false;
    server.on("POST", "/__page-command", [&](RecordedRequest const& r) {
        auto doc = nlohmann::json::parse(r.body, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) return Reply::status_only(400);
        {
            std::lock_guard<std::mutex> lock(commands_mutex);
            commands.push_back(doc.dump());
        }
        commands_queued.notify_all();
        return Reply::json("{}");
    });
    server.on("GET", "/__page-command/wait", [&](RecordedRequest const&) {
        std::unique_lock<std::mutex> lock(commands_mutex);
        commands_queued.wait_for(lock, kHoldSeconds, [&] { return stopping || !commands.empty(); });
        return Reply::json(commands.empty() ? "false" : "true");
    });
    server.on("GET", "/__page-command", [&](RecordedRequest const&) {
        std::lock_guard<std::mutex> lock(commands_mutex);
        if (commands.empty()) return Reply::json("null");
        Reply next = Reply::json(commands.front());
        commands.pop_front();
        return next;
    });
    // What the API has received so far, in order, for runs that check who
    // sent what: each request under /api/ as {"method", "path",
    // "authorization" (the header, "" when absent), "body" (its first 8 KiB)}.
    server.on("GET", "/__requests", [&](RecordedRequest const&) {
        nlohmann::json out = nlohmann::json::array();
        for (auto const& r : server.requests()) {
            if (r.path.rfind("/api/", 0) != 0) continue;
            out.push_back({{"method", r.method},
                           {"path", r.path},
                           {"authorization", r.header("Authorization")},
                           {"body", r.body.substr(0, 8192)}});
        }
        return Reply::json(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
    server.on("POST", "/api/users/online", Reply::json("{}"));
    server.on("POST", "/api/auth/link-riot", Reply::json(R"({"switched":false,"linked":false})"));
    server.on("GET", yonu::platform::release_folder() + "manifest.json", Reply::json(manifest));
    if (!service.start()) return 3;

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::string const origin = service.server().url();
    std::printf("ready %s\n", origin.c_str());
    std::fflush(stdout);
    while (!g_stop.load()) usleep(20 * 1000);
    {
        std::lock_guard<std::mutex> lock(commands_mutex);
        stopping = true;
    }
    commands_queued.notify_all();
    service.stop();
    return 0;
}
