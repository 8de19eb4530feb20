#include "desktop/core/config_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/util/debug_log.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;

std::string slurp(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(std::string const& path, std::string const& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

int mode_of(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Each test gets its own data folder (XDG_DATA_HOME) and debug log.
class ConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "yonu-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        log_ = root_ + "/debug.log";
        set_debug_log_path_for_tests(log_);
        dir_ = root_ + "/yonu";
        file_ = dir_ + "/config.json";
    }
    void TearDown() override {
        set_debug_log_path_for_tests("");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string log_text() const { return slurp(log_); }

    std::string root_, log_, dir_, file_;
};

TEST_F(ConfigManagerTest, FirstStartHasDefaultsAndWritesNothing) {
    ConfigManager cfg;
    EXPECT_TRUE(fs::is_directory(dir_));
    EXPECT_EQ(mode_of(dir_), 0700);
    EXPECT_EQ(cfg.configPath, file_);
    EXPECT_FALSE(cfg.load());
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(cfg.recording.outputDir, dir_ + "/recordings");
    EXPECT_FALSE(fs::exists(dir_ + "/recordings"));
    EXPECT_EQ(cfg.coach.volume, 80);
    EXPECT_EQ(cfg.coach.categories.size(), 10u);
    EXPECT_EQ(cfg.assistant.overlayPosition, "top-right");
}

TEST_F(ConfigManagerTest, DefaultFileTextIsExact) {
    ConfigManager cfg;
    ASSERT_TRUE(cfg.save());
    std::string const expected = R"({
  "assistant": {
    "autoApplyRunes": false,
    "autoApplySpells": false,
    "overlay": {
      "elements": {
        "advantage_chart": true,
        "build_panel": true,
        "rec_badge": true
      },
      "enabled": true,
      "position": "top-right"
    }
  },
  "authToken": "",
  "coach": {
    "categories": {
      "build": true,
      "champ_select": true,
      "jungle": true,
      "kill_death": true,
      "mental": true,
      "minimap": true,
      "objectives": true,
      "role": true,
      "tips": true,
      "ward": true
    },
    "enabled": true,
    "voice": "yonu",
    "volume": 80
  },
  "recording": {
    "autoClip": true,
    "autoShare": "never",
    "bitrateKbps": 2000,
    "captureCoach": false,
    "captureDiscord": false,
    "captureMic": false,
    "captureVoice": false,
    "enabled": true,
    "encoder": "auto",
    "fps": 30,
    "maxStorageBytes": 21474836480,
    "micDeviceId": "",
    "multitrackAudio": false,
    "outputDir": ")" + dir_ + R"(/recordings",
    "qualityPreset": "normal",
    "resolution": "1080p",
    "voiceProcess": "",
    "watermarkEnabled": true
  },
  "trayHintSeen": false,
  "windows": {}
})";
    EXPECT_EQ(slurp(file_), expected);
    EXPECT_EQ(mode_of(file_), 0600);
}

TEST_F(ConfigManagerTest, RoundTripKeepsEverySettingAndSortsKeys) {
    {
        ConfigManager cfg;
        cfg.authToken = "tok";
        cfg.collectorCommand = "python x";
        cfg.lolInstallDir = "/games/lol";
        cfg.agenteDeviceId = "dev-1";
        cfg.agenteToken = "agent-secret";
        cfg.recording.fps = 60;
        cfg.recording.maxStorageBytes = 5;
        cfg.recording.voiceProcess = "Discord.exe";
        cfg.coach.voice = "Jo\xC3\xA3o";
        cfg.coach.categories["novidade"] = false;
        cfg.assistant.overlayElements["extra"] = false;
        cfg.trayHintSeen = true;
        ASSERT_TRUE(cfg.set_window_state("main", WindowState{10, 20, 800, 600, true, 1.1f}));
    }
    std::string const text = slurp(file_);
    EXPECT_NE(text.find("\"scale\": 1.100000023841858"), std::string::npos);
    EXPECT_NE(text.find("\"voice\": \"Jo\xC3\xA3o\""), std::string::npos);  // raw UTF-8
    EXPECT_LT(text.find("\"agente\""), text.find("\"assistant\""));
    EXPECT_LT(text.find("\"assistant\""), text.find("\"authToken\""));
    EXPECT_LT(text.find("\"authToken\""), text.find("\"coach\""));
    EXPECT_LT(text.find("\"coach\""), text.find("\"collectorCommand\""));
    EXPECT_LT(text.find("\"collectorCommand\""), text.find("\"lolInstallDir\""));

    ConfigManager again;
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.authToken, "tok");
    EXPECT_EQ(again.collectorCommand, "python x");
    EXPECT_EQ(again.lolInstallDir, "/games/lol");
    EXPECT_EQ(again.agenteDeviceId, "dev-1");
    EXPECT_EQ(again.agenteToken, "agent-secret");
    EXPECT_EQ(again.recording.fps, 60);
    EXPECT_EQ(again.recording.maxStorageBytes, 5);
    EXPECT_EQ(again.recording.voiceProcess, "Discord.exe");
    EXPECT_EQ(again.coach.voice, "Jo\xC3\xA3o");
    EXPECT_FALSE(again.coach.categories.at("novidade"));
    EXPECT_FALSE(again.assistant.overlayElements.at("extra"));
    EXPECT_TRUE(again.trayHintSeen);
    WindowState ws;
    ASSERT_TRUE(again.window_state("main", ws));
    EXPECT_EQ(ws.x, 10);
    EXPECT_EQ(ws.h, 600);
    EXPECT_TRUE(ws.maximized);
    EXPECT_FLOAT_EQ(ws.scale, 1.1f);
    EXPECT_NE(log_text().find("[Yonu] coach.voice loaded from disk: Jo\xC3\xA3o"), std::string::npos);
}

TEST_F(ConfigManagerTest, StrictKeyOfWrongTypeStopsLoadingAndKeepsABackupBeforeTheNextSave) {
    std::string const original =
        R"({"authToken":"keep-me","recording":{"fps":"60","encoder":"x264"},"trayHintSeen":true})";
    ConfigManager pre;  // creates the folder
    spit(file_, original);
    ConfigManager cfg;
    EXPECT_FALSE(cfg.load());
    EXPECT_NE(log_text().find("[Yonu] Erro ao ler config.json: [json.exception.type_error.302]"), std::string::npos);
    EXPECT_EQ(cfg.authToken, "keep-me");  // read before the failing key
    EXPECT_EQ(cfg.recording.fps, 30);
    EXPECT_FALSE(cfg.trayHintSeen);  // after it: default
    EXPECT_FALSE(fs::exists(file_ + ".bak"));

    ASSERT_TRUE(cfg.set_tray_hint_seen(true));
    EXPECT_EQ(slurp(file_ + ".bak"), original);
    EXPECT_EQ(mode_of(file_ + ".bak"), 0600);
    // Later saves leave the copy alone.
    ASSERT_TRUE(cfg.set_auth_token("other"));
    EXPECT_EQ(slurp(file_ + ".bak"), original);
}

TEST_F(ConfigManagerTest, CommentIsASyntaxErrorBeforeAnyValueApplies) {
    ConfigManager pre;
    spit(file_, "// hi\n{\"authToken\":\"x\"}");
    ConfigManager cfg;
    EXPECT_FALSE(cfg.load());
    EXPECT_EQ(cfg.authToken, "");
    EXPECT_NE(log_text().find("[Yonu] Erro ao ler config.json: [json.exception.parse_error"), std::string::npos);
}

TEST_F(ConfigManagerTest, DamagedFileLeavesNoByteOfTheTokenInTheLog) {
    // The reader's own message would quote the text read so far.
    std::string const token = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXBheWxvYWQ.sig-Zq81";
    for (std::string text :
         {"{\"authToken\":\"" + token + "\n\"}", "{\"authToken\":\"" + token + "\\q\"}", "{\"authToken\":\"" + token}) {
        ConfigManager pre;
        spit(file_, text);
        ConfigManager cfg;
        EXPECT_FALSE(cfg.load());
        std::string const log = log_text();
        EXPECT_NE(log.find("[Yonu] Erro ao ler config.json: [json.exception.parse_error.101] at byte "),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("eyJ"), std::string::npos) << log;
        EXPECT_EQ(log.find("sig-Zq81"), std::string::npos) << log;
    }
}

TEST_F(ConfigManagerTest, ReadRules) {
    ConfigManager pre;
    spit(file_,
         "\xEF\xBB\xBF"
         R"({
      "authToken": 5,
      "newerKey": {"x": 1},
      "recording": {"bitrateKbps": true, "maxStorageBytes": 1.9e3, "captureDiscord": true, "micDeviceId": 3},
      "coach": {"volume": 150, "categories": {"novidade": true, "ward": "no"}},
      "assistant": {"overlay": {"position": 5, "elements": {"rec_badge": false, "x": "y"}}},
      "windows": {"main": {"x": -5, "y": 2.7, "w": 100, "h": 50, "scale": 1.25},
                  "zero": {"w": 0, "h": 10}, "bad": 7},
      "agente": "not an object"
    })");
    ConfigManager cfg;
    ASSERT_TRUE(cfg.load());
    EXPECT_EQ(cfg.authToken, "");
    EXPECT_EQ(cfg.recording.bitrateKbps, 1);
    EXPECT_EQ(cfg.recording.maxStorageBytes, 1900);
    EXPECT_TRUE(cfg.recording.captureVoice);  // older file: Discord on, no captureVoice
    EXPECT_NE(log_text().find("[Config] captureVoice ausente com Discord ligado: ligando a voz do LoL junto "
                              "(config antigo)"),
              std::string::npos);
    EXPECT_EQ(cfg.recording.micDeviceId, "");
    EXPECT_EQ(cfg.coach.volume, 100);
    EXPECT_TRUE(cfg.coach.categories.at("novidade"));
    EXPECT_TRUE(cfg.coach.categories.at("ward"));
    EXPECT_EQ(cfg.assistant.overlayPosition, "top-right");
    EXPECT_FALSE(cfg.assistant.overlayElements.at("rec_badge"));
    EXPECT_EQ(cfg.assistant.overlayElements.count("x"), 0u);
    WindowState ws;
    ASSERT_TRUE(cfg.window_state("main", ws));
    EXPECT_EQ(ws.x, -5);
    EXPECT_EQ(ws.y, 2);
    EXPECT_EQ(ws.scale, 1.25f);
    EXPECT_FALSE(cfg.window_state("zero", ws));
    EXPECT_FALSE(cfg.window_state("bad", ws));

    ASSERT_TRUE(cfg.save());
    std::string const text = slurp(file_);
    EXPECT_EQ(text.find("newerKey"), std::string::npos);
    EXPECT_NE(text.find("\"novidade\": true"), std::string::npos);
    EXPECT_NE(text.find("\"scale\": 1.25"), std::string::npos);
}

TEST_F(ConfigManagerTest, CoachVolumeIsClamped) {
    struct Case {
        char const* value;
        int volume;
    };
    for (auto const& c : {Case{"150", 100}, Case{"-5", 0}, Case{"55.9", 55}, Case{"\"80\"", 42}, Case{"1e300", 100},
                          Case{"-1e300", 0}}) {
        ConfigManager pre;
        spit(file_, std::string(R"({"coach":{"volume":)") + c.value + "}}");
        ConfigManager cfg;
        cfg.coach.volume = 42;
        EXPECT_TRUE(cfg.load()) << c.value;
        EXPECT_EQ(cfg.coach.volume, c.volume) << c.value;

        ConfigManager page;
        page.coach.volume = 42;
        EXPECT_TRUE(page.update_coach_from_json(std::string(R"({"volume":)") + c.value + "}"));
        EXPECT_EQ(page.coach.volume, c.volume) << c.value;
    }
}

TEST_F(ConfigManagerTest, MaxStorageRefusesABool) {
    ConfigManager pre;
    spit(file_, R"({"recording":{"maxStorageBytes":true}})");
    ConfigManager cfg;
    EXPECT_FALSE(cfg.load());
    EXPECT_EQ(cfg.recording.maxStorageBytes, 21474836480LL);
}

TEST_F(ConfigManagerTest, CaptureVoicePresentIsKept) {
    ConfigManager pre;
    spit(file_, R"({"recording":{"captureDiscord":true,"captureVoice":false}})");
    ConfigManager cfg;
    ASSERT_TRUE(cfg.load());
    EXPECT_FALSE(cfg.recording.captureVoice);
    EXPECT_EQ(log_text().find("[Config]"), std::string::npos);
}

TEST_F(ConfigManagerTest, SettersSaveOnlyOnChange) {
    ConfigManager cfg;
    EXPECT_TRUE(cfg.set_auth_token(""));
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_TRUE(cfg.set_auth_token("abc"));
    ASSERT_TRUE(fs::exists(file_));
    fs::remove(file_);
    EXPECT_TRUE(cfg.set_auth_token("abc"));
    EXPECT_FALSE(fs::exists(file_));

    EXPECT_FALSE(cfg.set_window_state("main", WindowState{0, 0, 100, 0, false, 1.0f}));
    EXPECT_FALSE(cfg.set_window_state("main", WindowState{0, 0, 0, 100, false, 1.0f}));
    EXPECT_EQ(cfg.windows.count("main"), 0u);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_TRUE(cfg.set_window_state("main", WindowState{1, 2, 3, 4, false, 1.0f}));
    fs::remove(file_);
    EXPECT_TRUE(cfg.set_window_state("main", WindowState{1, 2, 3, 4, false, 1.0f}));
    EXPECT_FALSE(fs::exists(file_));

    // Empty agent id drops the whole "agente" object; an empty token its key.
    EXPECT_TRUE(cfg.set_agent_device_id("d"));
    EXPECT_NE(slurp(file_).find("\"agente\""), std::string::npos);
    EXPECT_EQ(slurp(file_).find("\"token\""), std::string::npos);
    EXPECT_TRUE(cfg.set_agent_device_id(""));
    EXPECT_EQ(slurp(file_).find("\"agente\""), std::string::npos);
}

TEST_F(ConfigManagerTest, ExistingLooseFileIsTightenedOnSave) {
    ConfigManager cfg;
    spit(file_, "{}");
    ::chmod(file_.c_str(), 0644);
    ASSERT_TRUE(cfg.set_auth_token("secret"));
    EXPECT_EQ(mode_of(file_), 0600);
}

TEST_F(ConfigManagerTest, Fragments) {
    ConfigManager cfg;
    EXPECT_EQ(cfg.assistant_to_json(),
              R"({"autoApplyRunes":false,"autoApplySpells":false,"overlay":{"elements":{"advantage_chart":true,)"
              R"("build_panel":true,"rec_badge":true},"enabled":true,"position":"top-right"}})");
    EXPECT_EQ(cfg.coach_to_json().substr(0, 30), R"({"categories":{"build":true,"c)");
    EXPECT_NE(cfg.recording_to_json().find(R"("bitrateKbps":2000,)"), std::string::npos);

    EXPECT_TRUE(cfg.update_coach_from_json("[]"));
    EXPECT_TRUE(cfg.update_coach_from_json(R"({"voice":"nova","enabled":false})"));
    EXPECT_EQ(cfg.coach.voice, "nova");
    EXPECT_FALSE(cfg.coach.enabled);
    EXPECT_NE(log_text().find("[Yonu] coach.voice update: yonu -> nova"), std::string::npos);
    EXPECT_FALSE(cfg.update_coach_from_json(R"({"enabled":"yes"})"));
    EXPECT_NE(log_text().find("[Yonu] Erro ao parsear coach JSON: "), std::string::npos);

    EXPECT_FALSE(cfg.update_recording_from_json("{"));
    EXPECT_NE(log_text().find("[Yonu] Erro ao parsear recording JSON: "), std::string::npos);
    EXPECT_TRUE(cfg.update_recording_from_json(R"({"captureDiscord":true,"fps":24})"));
    EXPECT_FALSE(cfg.recording.captureVoice);  // no rule for older files here
    EXPECT_EQ(cfg.recording.fps, 24);
    EXPECT_FALSE(cfg.update_recording_from_json(R"({"bitrateKbps":4000,"fps":null})"));
    EXPECT_EQ(cfg.recording.bitrateKbps, 2000);  // nothing of a refused payload applies
    EXPECT_EQ(cfg.recording.fps, 24);

    EXPECT_TRUE(cfg.update_assistant_from_json(R"({"overlay":{"position":5,"enabled":false}})"));
    EXPECT_EQ(cfg.assistant.overlayPosition, "top-right");
    EXPECT_FALSE(cfg.assistant.overlayEnabled);
    EXPECT_FALSE(cfg.update_assistant_from_json("{x"));
    EXPECT_NE(log_text().find("[Yonu] Erro ao parsear assistant JSON: "), std::string::npos);
}

TEST_F(ConfigManagerTest, InvalidUtf8FromOutsideDoesNotBreakSaving) {
    ConfigManager cfg;
    EXPECT_TRUE(cfg.set_lol_install_dir("/jogos/\xFFlol"));
    ConfigManager again;
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.lolInstallDir, "/jogos/\xEF\xBF\xBDlol");
}

TEST_F(ConfigManagerTest, StorageUsageCountsFilesDirectlyInside) {
    ConfigManager cfg;
    cfg.recording.outputDir = root_ + "/rec";
    EXPECT_EQ(cfg.get_storage_usage(), 0);
    fs::create_directories(root_ + "/rec/clips");
    spit(root_ + "/rec/a.mp4", std::string(100, 'a'));
    spit(root_ + "/rec/a.json", std::string(11, 'b'));
    spit(root_ + "/rec/clips/c.mp4", std::string(1000, 'c'));
    EXPECT_EQ(cfg.get_storage_usage(), 111);
}

}  // namespace
}  // namespace yonu
