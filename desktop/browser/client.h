#pragma once
// The client of every windowed browser (the main window and the auxiliary
// windows): life span, page messages, navigation policy, certificate
// errors, the error page, console/title/fullscreen.
//
// Runs on the UI thread only (the engine's callbacks and the owner's calls);
// no locks. Owners hold it by shared_ptr; the engine holds it while a
// browser lives.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/browser/web_engine.h"

namespace yonu {

namespace web = platform::web;

// Main-frame navigations may leave the trusted origins only for these
// (https, the domain or any subdomain): a chat service, then a payment provider.
inline constexpr const char* kExternalAllowList[6] = {
    "discord.com", "discord.gg", "mercadopago.com", "mercadopago.com.br", "mercadolivre.com", "mlstatic.com",
};

bool is_navigable_url(const std::string& url);

// How "openExternal" and refused navigations reach the system browser; the
// default runs `xdg-open URL` (argument vector, detached). Tests replace it.
using SystemBrowserOpener = std::function<void(const std::string& url)>;
void set_system_browser_opener(SystemBrowserOpener opener);
// Whether "mailto:" addresses go out with web addresses (the default) or
// are refused like any other scheme. Process-wide, set at start-up.
void set_external_mailto_allowed(bool allowed);

namespace detail {
// The scheme filter of the system browser: http(s) and, unless turned off,
// mailto only.
bool external_url_allowed(const std::string& url);
std::string html_escape(const std::string& text);
std::string base64_encode(const std::string& bytes);
// The error page as a data URL.
std::string build_error_page_url(int error_code, const std::string& error_text, const std::string& failed_url);
// The console line the client logs, or "" when the level is not logged.
std::string console_log_line(web::LogSeverity level, const std::string& message, const std::string& source, int line,
                             const std::string& page_url);
}  // namespace detail

class YonuClient : public web::Client {
public:
    explicit YonuClient(std::function<void()> on_closed);

    std::function<void()> on_created;
    // A window-manager close of the browser's own window; returns true when
    // handled (the browser stays). Unset: the browser closes.
    std::function<bool()> on_close_requested;
    std::function<void(const std::string& name, const std::string& payload)> ipc_forward;

    std::shared_ptr<web::Browser> GetBrowser() const;
    void CloseBrowser(bool force_close);
    void SendToRenderer(const std::string& event, const std::string& payload);

    // Engine callbacks.
    bool on_process_message_received(std::shared_ptr<web::Browser> browser, std::shared_ptr<web::Frame> frame,
                                     web::ProcessId source, const web::ProcessMessage& message) override;
    bool on_before_popup(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame>,
                         const std::string& target_url) override;
    void on_after_created(std::shared_ptr<web::Browser> browser) override;
    bool do_close(std::shared_ptr<web::Browser>) override { return false; }
    bool on_close_request(std::shared_ptr<web::Browser>) override { return on_close_requested && on_close_requested(); }
    void on_before_close(std::shared_ptr<web::Browser> browser) override;
    bool on_before_browse(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame> frame, const std::string& url,
                          bool user_gesture, bool is_redirect) override;
    bool on_certificate_error(std::shared_ptr<web::Browser>, int cert_error, const std::string& request_url,
                              std::shared_ptr<web::CertificateCallback> callback) override;
    void on_load_error(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame> frame, int error_code,
                       const std::string& error_text, const std::string& failed_url) override;
    void on_load_end(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame> frame, int http_status_code) override;
    bool on_media_access_request(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame> frame, bool audio,
                                 bool video) override;
    bool on_console_message(std::shared_ptr<web::Browser> browser, web::LogSeverity level, const std::string& message,
                            const std::string& source, int line) override;
    void on_title_change(std::shared_ptr<web::Browser> browser, const std::string& title) override;
    void on_fullscreen_mode_change(std::shared_ptr<web::Browser> browser, bool fullscreen) override;

    const std::string& error_page_url() const { return error_page_url_; }

private:
    void handle_ipc_message(const std::shared_ptr<web::Browser>& browser, const std::string& name,
                            const std::string& payload);

    std::function<void()> on_closed_;
    std::vector<std::shared_ptr<web::Browser>> browsers_;
    std::string error_page_url_;
    // A page can retry a refused navigation forever: the log says it once.
    bool unasked_refusal_logged_ = false;
};

}  // namespace yonu
