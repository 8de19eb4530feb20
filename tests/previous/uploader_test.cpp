// The earlier build's direct uploader against the fake service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/http.h"
#include "platform/system_info.h"
#include "previous/clips/uploader.h"
#include "service/fake_service.h"
#include "service/fake_service_previous.h"

namespace yonu::previous {
namespace {

namespace fs = std::filesystem;
using peers::Reply;

class UploaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc_.start());
        platform::set_default_ca_file(svc_.ca_file());
        dir_ = fs::temp_directory_path() / ("yonu_prev_upload_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        previous_sink_ = platform::set_debug_output_sink([this](std::string const& line) {
            std::lock_guard lock(mutex_);
            lines_ += line;
        });
        uploader_.set_api_base(svc_.api_base());
        uploader_.set_auth_token("tok-1");
    }
    void TearDown() override {
        platform::set_debug_output_sink(previous_sink_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string video(std::size_t bytes) {
        std::string const path = (dir_ / ("v" + std::to_string(bytes) + ".mp4")).string();
        std::ofstream out(path, std::ios::binary);
        std::string data(bytes, '\0');
        for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 7);
        out << data;
        return path;
    }
    std::string lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    peers::FakeService svc_;
    peers::PreviousRoutes routes_{svc_.server()};
    Uploader uploader_;
    fs::path dir_;
    std::mutex mutex_;
    std::string lines_;
    platform::DebugOutputSink previous_sink_;
};

TEST_F(UploaderTest, OnePostWithTheThreeFieldsAndTheBearer) {
    std::string const path = video(std::size_t{1536} * 1024);
    UploadResult const r = uploader_.upload_sync(path, {{{"eventName", "Ace"}}}, {{"gameId", 5}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.recordingId, "rec-1");
    auto const uploads = routes_.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(std::regex_match(uploads[0].boundary, std::regex("----YonuBoundary[A-Za-z0-9]{16}")))
        << uploads[0].boundary;
    EXPECT_EQ(uploads[0].authorization, "Bearer tok-1");
    ASSERT_EQ(uploads[0].parts.size(), 3u);
    EXPECT_EQ(uploads[0].parts[0].name, "video");
    EXPECT_EQ(uploads[0].parts[0].filename, "recording.mp4");
    EXPECT_EQ(uploads[0].parts[0].content_type, "video/mp4");
    EXPECT_EQ(uploads[0].parts[0].body.size(), std::size_t{1536} * 1024);
    EXPECT_EQ(uploads[0].parts[1].name, "events");
    EXPECT_EQ(uploads[0].parts[1].body, R"([{"eventName":"Ace"}])");
    EXPECT_EQ(uploads[0].parts[2].name, "metadata");
    EXPECT_EQ(uploads[0].parts[2].body, R"({"gameId":5})");
    EXPECT_NE(lines().find("[Yonu] Tamanho do video: 1 MB\n"), std::string::npos);
    EXPECT_NE(lines().find("[Yonu] Enviando para: " + svc_.api_base() + "/recordings/upload\n"), std::string::npos);
    EXPECT_NE(lines().find("[Yonu] Upload concluido! ID: rec-1\n"), std::string::npos);
}

TEST_F(UploaderTest, RepliesAndFailures) {
    std::string const path = video(100);
    struct Case {
        Reply reply;
        bool ok;
        std::string id;
        std::string error;
    } const cases[] = {
        {Reply::json(R"({"id":"a","recordingId":"b"})"), true, "a", ""},
        {Reply::json(R"({"recordingId":"b"})"), true, "b", ""},
        {Reply::json(R"({"id":7,"recordingId":"b"})"), true, "", ""},
        {Reply::text("not json"), true, "", ""},
        {Reply::status_only(500), false, "", "Upload falhou. Status: 500 Erro: "},
        {Reply::json(R"({"message":"no"})", 403), false, "",
         R"(Upload falhou. Status: 403 Erro:  Body: {"message":"no"})"},
    };
    for (auto const& c : cases) {
        routes_.script_upload({c.reply});
        UploadResult const r = uploader_.upload_sync(path, nlohmann::json::array(), nlohmann::json::object());
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.recordingId, c.id);
        EXPECT_EQ(r.error, c.error);
    }
    UploadResult const missing = uploader_.upload_sync((dir_ / "none.mp4").string(), {}, {});
    EXPECT_EQ(missing.error, "Nao foi possivel abrir o arquivo: " + (dir_ / "none.mp4").string());
    UploadResult const empty = uploader_.upload_sync(video(0), {}, {});
    EXPECT_EQ(empty.error, "Arquivo de video vazio: " + video(0));

    // Logged out: nothing is sent, with or without a token.
    std::size_t const sent = svc_.server().requests().size();
    uploader_.set_auth_token("");
    UploadResult const bare = uploader_.upload_sync(path, {}, {});
    EXPECT_FALSE(bare.ok);
    EXPECT_EQ(bare.error, "Upload sem login: nada enviado");
    EXPECT_EQ(svc_.server().requests().size(), sent);
}

TEST_F(UploaderTest, SecondUploadWhileBusyIsRefusedAtOnce) {
    std::string const path = video(1000);
    Reply slow = Reply::json(R"({"id":"slow"})");
    slow.delay = std::chrono::milliseconds(800);
    routes_.script_upload({slow});
    std::mutex m;
    std::condition_variable cv;
    std::optional<UploadResult> first;
    uploader_.upload_async(path, {}, {}, [&](UploadResult const& r) {
        std::lock_guard lock(m);
        first = r;
        cv.notify_all();
    });
    EXPECT_TRUE(uploader_.busy());
    std::optional<UploadResult> second;
    uploader_.upload_async(path, {}, {}, [&](UploadResult const& r) { second = r; });
    ASSERT_TRUE(second.has_value());  // answered on this thread, before returning
    EXPECT_FALSE(second->ok);
    EXPECT_EQ(second->error, "Upload ja em andamento");
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return first.has_value(); }));
    EXPECT_EQ(first->recordingId, "slow");
    EXPECT_EQ(routes_.uploads().size(), 1u);
}

}  // namespace
}  // namespace yonu::previous
