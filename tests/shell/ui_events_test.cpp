// Every page event: its receivers, in order, and its payload's keys and types.
#include <functional>

#include "desktop/clips/clip_generator.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/league/lcu_service.h"
#include "desktop/recording/recorder.h"
#include "desktop/recording/recording_store.h"
#include "desktop/shell/spectate.h"
#include "desktop/shell/update_checker.h"
#include "dispatch_fixture.h"
#include "platform/audio_sources.h"

namespace yonu::testing {
namespace {

using json = nlohmann::json;

// An insight record with the coaching service's fields.
struct Insight {
    std::string id, text, audioRef, audioPath;
    int32_t audioDurationMs = 0, priority = 0, cooldownSec = 0;
    int64_t expiresAtMs = 0;
    json ui = json::object();
};

class Events : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        with_client();
        g_last_share_viewers.clear();
    }
    void TearDown() override {
        g_last_share_viewers.clear();
        set_app_page_sink_for_tests(nullptr);
        DispatchTest::TearDown();
    }
};

// "key:type" with type one of s (text), b (bool), i (integer), a (array), o (object).
bool has_shape(json const& doc, std::vector<std::string> const& shape) {
    if (!doc.is_object() || doc.size() != shape.size()) return false;
    for (auto const& s : shape) {
        auto key = s.substr(0, s.find(':'));
        char t = s.back();
        if (!doc.contains(key)) return false;
        json const& v = doc[key];
        bool ok = (t == 's' && v.is_string()) || (t == 'b' && v.is_boolean()) || (t == 'i' && v.is_number_integer()) ||
                  (t == 'a' && v.is_array()) || (t == 'o' && v.is_object());
        if (!ok) return false;
    }
    return true;
}

TEST_F(Events, EveryEventReachesExactlyItsReceivers) {
    PageSink const& s = ctx->sink;
    LocalRecording entry;
    entry.path = "/r/a.mp4";
    ClipGenerated clip;
    clip.videoPath = "/r/clips/c.mp4";
    struct Case {
        std::string event;
        std::function<void()> send;
        std::vector<std::string> to;     // channels in order
        std::vector<std::string> shape;  // empty: payload checked elsewhere
    };
    std::vector<Case> const cases = {
        {"accountSwitched",
         [&] { send_account_switched(s, "a", "r", "linked"); },
         {"main"},
         {"accessToken:s", "refreshToken:s", "reason:s"}},
        {"agenteEstado",
         [&] {
             send_agente_estado(s, {{"atividade", "parado"}});
         },
         {"main"},
         {"atividade:s"}},
        {"applyRunesResult", [&] { send_apply_runes_result(s, true); }, {"champ"}, {"success:b"}},
        {"assistantConfig",
         [&] { send_assistant_config(s, R"({"autoApplyRunes":true})"); },
         {"main", "champ", "overlay"},
         {"autoApplyRunes:b"}},
        {"assistantConfigSaved", [&] { send_assistant_config_saved(s); }, {"main"}, {"success:b"}},
        {"audioActivity",
         [&] { send_audio_activity(s, true, false, true, false); },
         {"overlay"},
         {"micOn:b", "voiceOn:b", "me:b", "allies:b"}},
        {"banChampionResult", [&] { send_ban_champion_result(s, false, 3); }, {"champ"}, {"success:b", "championId:i"}},
        {"buildSuggestion",
         [&] {
             send_build_suggestion(s, {{"items", json::array()}});
         },
         {"overlay"},
         {"items:a"}},
        {"champSelectState", [&] { send_champ_select_state(s, R"({"myTeam":[]})"); }, {"champ"}, {"myTeam:a"}},
        {"clipAdjusted",
         [&] { send_clip_adjusted(s, "/c.mp4", 1, 2, 3, 4); },
         {"main"},
         {"clipPath:s", "startMs:i", "endMs:i", "anchorOffsetMs:i", "durationMs:i"}},
        {"clipGenerated",
         [&] { send_clip_generated(s, "BR1_1", clip, false); },
         {"main"},
         {"matchId:s", "clipPath:s", "thumbPath:s", "sidecarPath:s", "title:s", "startMs:i", "endMs:i"}},
        {"clipGeneratorError",
         [&] { send_clip_generator_error(s, "BR1_1", "parent_missing"); },
         {"main"},
         {"matchId:s", "error:s"}},
        {"clipProgress",
         [&] { send_clip_progress(s, "BR1_1", 5, 50); },
         {"main"},
         {"matchId:s", "startedAtMs:i", "pct:i"}},
        {"coachConfig", [&] { send_coach_config(s, R"({"enabled":true})"); }, {"main"}, {"enabled:b"}},
        {"coachConfigSaved", [&] { send_coach_config_saved(s); }, {"main"}, {"success:b"}},
        {"coachingAdvantageChart",
         [&] {
             send_coaching_advantage_chart(s, {{"points", json::array()}});
         },
         {"main", "overlay"},
         {"points:a"}},
        {"coachingInsights",
         [&] { send_coaching_insights(s, coaching_insights_payload(std::vector<Insight>{Insight{}})); },
         {"main", "overlay"},
         {"insights:a"}},
        {"diagnostics",
         [&] {
             send_diagnostics(s, {{"recording", false}});
         },
         {"main"},
         {"recording:b"}},
        {"encoderInfo",
         [&] { send_encoder_info(s, EncoderSupport{}); },
         {"main"},
         {"nvenc:b", "amf:b", "qsv:b", "x264:b"}},
        {"folderSelected", [&] { send_folder_selected(s, std::nullopt); }, {"main"}, {"path:s", "cancelled:b"}},
        {"gameflowPhase", [&] { send_gameflow_phase(s, "Lobby"); }, {"main"}, {"phase:s"}},
        {"localClips", [&] { send_local_clips(s, {entry}); }, {"main"}, {"clips:a"}},
        {"localRecording",
         [&] {
             send_local_recording(s, {{"matchId", "x"}, {"error", "not_found"}});
         },
         {"main"},
         {"matchId:s", "error:s"}},
        {"localRecordingDeleted", [&] { send_local_recording_deleted(s, "x", true); }, {"main"}, {"matchId:s", "ok:b"}},
        {"localRecordings", [&] { send_local_recordings(s, {entry}); }, {"main"}, {"recordings:a"}},
        {"lolFolder", [&] { send_lol_folder(s, "/lol"); }, {"main"}, {"found:b", "path:s"}},
        {"lolFolderResult", [&] { send_lol_folder_result(s, "", "/lol"); }, {"main"}, {"success:b", "path:s"}},
        {"logsFolderOpened", [&] { send_logs_folder_opened(s, "/l"); }, {"main"}, {"path:s"}},
        {"microphones", [&] { send_microphones(s, {}); }, {"main"}, {}},
        {"navigate", [&] { send_navigate(s, "/"); }, {"main"}, {"path:s"}},
        {"overlayCommand", [&] { send_overlay_command(s, "start"); }, {"overlay"}, {"action:s"}},
        {"postgameData",
         [&] {
             send_postgame_data(s, {{"hasRecording", false}});
         },
         {"main"},
         {"hasRecording:b"}},
        {"processingJobs", [&] { send_processing_jobs(s, {}); }, {"main", "queue"}, {}},
        {"recordingError", [&] { send_recording_error(s, "c", "m"); }, {"main"}, {"code:s", "message:s"}},
        {"recordingFinished", [&] { send_recording_finished(s, "/r/a.mp4"); }, {"main"}, {"path:s"}},
        {"recordingSkipped",
         [&] { send_recording_skipped(s, "disk", 12, "/r"); },
         {"overlay", "main"},
         {"reason:s", "freeMb:i", "dir:s"}},
        {"recordingSkippedNoAuth", [&] { send_recording_skipped_no_auth(s); }, {"main"}, {}},
        {"recordingState", [&] { send_recording_state(s, true); }, {"main", "overlay"}, {"recording:b"}},
        {"recordingsCleared",
         [&] { send_recordings_cleared(s, 2, 10); },
         {"main"},
         {"removed:i", "storageUsageBytes:i"}},
        {"selectChampionResult",
         [&] { send_select_champion_result(s, true, false, 64); },
         {"champ"},
         {"success:b", "lock:b", "championId:i"}},
        {"setSpellsResult", [&] { send_set_spells_result(s, true); }, {"champ"}, {"success:b"}},
        {"settings",
         [&] {
             send_settings(s, {{"storageUsageBytes", 0}, {"recordingCount", 0}});
         },
         {"main"},
         {"storageUsageBytes:i", "recordingCount:i"}},
        {"settingsSaved", [&] { send_settings_saved(s); }, {"main"}, {"success:b"}},
        {"shareViewers",
         [&] { send_share_viewers(s, std::string(R"({"viewers":2})")); },
         {"overlay", "champ"},
         {"viewers:i"}},
        {"spectateResult", [&] { enviar_resultado_spec(s, "falhou"); }, {"main", "champ"}, {"success:b", "error:s"}},
        {"storageUsage", [&] { send_storage_usage(s, 5); }, {"main"}, {"bytes:i"}},
        {"summonerName", [&] { send_summoner_name(s, "n"); }, {"main"}, {"name:s"}},
        {"tournamentJoinResult",
         [&] {
             send_tournament_join_result(s, {false, 0, "LCU nao disponivel"});
         },
         {"main"},
         {"success:b", "http_code:i", "error:s"}},
        {"tournamentStartResult",
         [&] { send_tournament_start_result(s, R"({"success":false})"); },
         {"champ", "main"},
         {"success:b"}},
        {"trayHint", [&] { send_tray_hint(s, true); }, {"main"}, {"seen:b"}},
        {"updateStatus",
         [&] { send_update_status(s, true, UpdateAvailableInfo{}); },
         {"main"},
         {"hasUpdate:b", "currentVersion:s", "newVersion:s", "releaseNotes:s", "releaseDate:s", "forceUpdate:b",
          "filesChanged:i", "downloadSize:i"}},
        {"uploadQueue", [&] { send_upload_queue(s, {UploadJob{}}); }, {"main", "queue"}, {"jobs:a"}},
        {"uploadStatus", [&] { send_upload_status(s); }, {"main"}, {"status:s", "recordingId:s", "error:s"}},
        {"windowState", [&] { send_window_state(s, false); }, {"main"}, {"maximized:b"}},
    };
    std::set<std::string> names;
    for (auto const& c : cases) {
        names.insert(c.event);
        c.send();
        auto const sent = events();
        std::vector<std::string> to;
        for (auto const& e : sent) {
            EXPECT_EQ(e.event, c.event);
            EXPECT_EQ(e.payload, sent[0].payload);
            to.push_back(e.channel);
        }
        EXPECT_EQ(to, c.to) << c.event;
        if (!c.shape.empty() && !sent.empty()) {
            EXPECT_TRUE(has_shape(json::parse(sent[0].payload), c.shape)) << c.event << ": " << sent[0].payload;
        }
    }
    // painelAberto is the tray panel's own: its show operation sends it.
    EXPECT_EQ(names.size() + 1, 55u);
}

TEST_F(Events, PayloadsWithFixedForms) {
    send_processing_jobs(ctx->sink, {});
    send_recording_skipped_no_auth(ctx->sink);
    send_recording_finished(ctx->sink, "");  // nothing for an empty path
    auto sent = events();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].payload, "[]");
    EXPECT_EQ(sent[2].payload, "{}");

    Insight bare{"i1", "texto", "", "", 0, 2, 30, 99, {{"k", 1}}};
    Insight voiced = bare;
    voiced.audioRef = "ref-1";
    voiced.audioPath = "/cache/a.mp3";
    voiced.audioDurationMs = 1200;
    auto doc = json::parse(coaching_insights_payload(std::vector<Insight>{bare, voiced}));
    EXPECT_FALSE(doc["insights"][0].contains("audio"));
    EXPECT_EQ(doc["insights"][1]["audio"],
              json::parse(R"({"durationMs":1200,"localPath":"/cache/a.mp3","ref":"ref-1"})"));
    EXPECT_EQ(doc["insights"][0]["ui"], json::parse(R"({"k":1})"));

    // The upload queue's jobs carry twelve keys, whichever way they are sent.
    UploadJob job;
    job.localId = "ul_1";
    EXPECT_EQ(json::parse(upload_queue_payload({job}))["jobs"][0].size(), 12u);
}

TEST_F(Events, BadTextNeverThrowsAndMainEventsNeedTheClient) {
    send_summoner_name(ctx->sink, std::string("bad \xff\xfe name"));
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].payload.find("\xEF\xBF\xBD"), std::string::npos);

    app.client.reset();
    send_recording_finished(ctx->sink, "/r/a.mp4");
    send_upload_queue(ctx->sink, {});
    send_recording_state(ctx->sink, false);
    sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel, "queue");
    EXPECT_EQ(sent[1].channel, "overlay");
}

TEST_F(Events, ShareViewersAreKeptForTheOverlay) {
    send_share_viewers(ctx->sink, std::nullopt);
    EXPECT_TRUE(events().empty());
    send_share_viewers(ctx->sink, std::string(R"({"viewers":3})"));
    events();
    send_share_viewers(ctx->sink, std::nullopt);
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, "overlay");
    EXPECT_EQ(sent[0].payload, R"({"viewers":3})");
}

TEST_F(Events, ShellFormsGoThroughTheProgramSink) {
    set_app_page_sink_for_tests(&ctx->sink);
    send_tray_hint(false);
    send_overlay_command("stop");
    send_account_switched("a", "r", "switched");
    enviar_resultado_spec("");
    auto sent = events();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].event, "trayHint");
    EXPECT_EQ(sent[1].channel, "overlay");
    EXPECT_EQ(sent[3].payload, R"({"success":true})");
}

}  // namespace
}  // namespace yonu::testing
