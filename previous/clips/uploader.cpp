#include "previous/clips/uploader.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "desktop/core/http_client.h"
#include "platform/json_text.h"
#include "platform/system_info.h"

namespace yonu::previous {

namespace {

// The uploader's progress lines go to the debugger output, not the log file.
void say(std::string const& text) { platform::output_debug_string(text + "\n"); }

}  // namespace

Uploader::~Uploader() {
    if (worker_.joinable()) worker_.join();
}

void Uploader::set_api_base(std::string const& base) {
    std::lock_guard lock(mutex_);
    api_base_ = base;
}

void Uploader::set_auth_token(std::string const& token) {
    std::lock_guard lock(mutex_);
    auth_token_ = token;
}

void Uploader::upload_async(std::string const& video_path, nlohmann::json const& events, nlohmann::json const& metadata,
                            Completion done) {
    if (busy_.load()) {
        if (done) done(UploadResult{false, "", "Upload ja em andamento"});
        return;
    }
    if (worker_.joinable()) worker_.join();
    busy_ = true;
    worker_ = std::thread([this, video_path, events, metadata, done = std::move(done)] {
        UploadResult const result = upload_sync(video_path, events, metadata);
        busy_ = false;
        if (done) done(result);
    });
}

UploadResult Uploader::upload_sync(std::string const& path, nlohmann::json const& events,
                                   nlohmann::json const& metadata) {
    UploadResult result;
    say("[Yonu] Iniciando upload de: " + path);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        result.error = "Nao foi possivel abrir o arquivo: " + path;
        say("[Yonu] " + result.error);
        return result;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        result.error = "Arquivo de video vazio: " + path;
        return result;
    }
    say("[Yonu] Tamanho do video: " + std::to_string(bytes.size() >> 20) + " MB");

    std::vector<MultipartField> fields(3);
    fields[0].name = "video";
    fields[0].filename = "recording.mp4";
    fields[0].content_type = "video/mp4";
    fields[0].data = std::move(bytes);
    fields[1].name = "events";
    fields[1].value = events.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    fields[2].name = "metadata";
    fields[2].value = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    std::string base, token;
    {
        std::lock_guard lock(mutex_);
        base = api_base_;
        token = auth_token_;
    }
    // Never sent bare: without the account's token the recording is nobody's.
    if (token.empty()) {
        result.error = "Upload sem login: nada enviado";
        say("[Yonu] " + result.error);
        return result;
    }
    HttpClient http;
    http.set_auth_token(token);
    std::string const url = base + "/recordings/upload";
    say("[Yonu] Enviando para: " + url);
    HttpResponse const r = http.post_multipart(url, fields);

    if (r.ok) {
        auto const doc = yonu::platform::parse_json_or_discarded(r.body);
        if (doc.is_object()) {
            auto id = doc.find("id");
            if (id == doc.end()) id = doc.find("recordingId");
            if (id != doc.end() && id->is_string()) result.recordingId = id->get<std::string>();
        }
        result.ok = true;
        say("[Yonu] Upload concluido! ID: " + result.recordingId);
        return result;
    }
    result.error = "Upload falhou. Status: " + std::to_string(r.status) + " Erro: " + r.error;
    if (!r.body.empty()) result.error += " Body: " + r.body;
    say("[Yonu] " + result.error);
    return result;
}

}  // namespace yonu::previous
