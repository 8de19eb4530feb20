#include "desktop/browser/client.h"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "desktop/browser/js_bridge.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/dpi.h"
#include "platform/child_process.h"

namespace yonu {

namespace {

std::mutex& opener_mutex() {
    static std::mutex m;
    return m;
}
SystemBrowserOpener& opener_storage() {
    static SystemBrowserOpener opener;
    return opener;
}

void log_line(const std::string& line) { dbg_log(line.c_str()); }
// A line a frame or page can make us write as often as it likes.
void page_log_line(const std::string& line) { dbg_log_from(log_source::kPage, line.c_str()); }

std::atomic<bool> g_external_mailto_allowed{true};

std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void open_in_system_browser(const std::string& url) {
    if (!detail::external_url_allowed(url)) {
        page_log_line("[Yonu] openExternal recusado (scheme nao permitido): " + url);
        return;
    }
    SystemBrowserOpener opener;
    {
        std::lock_guard lock(opener_mutex());
        opener = opener_storage();
    }
    if (opener) {
        opener(url);
        return;
    }
    platform::SpawnOptions options;
    options.argv = {"xdg-open", url};
    options.search_path = true;
    options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::StreamMode::Null;
    options.new_session = true;
    platform::spawn_detached(std::move(options));
}

bool host_matches(const std::string& host, const std::string& domain) {
    if (host == domain) return true;
    const std::string suffix = "." + domain;
    return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void set_system_browser_opener(SystemBrowserOpener opener) {
    std::lock_guard lock(opener_mutex());
    opener_storage() = std::move(opener);
}

bool is_navigable_url(const std::string& url) {
    if (is_trusted_url(url)) return true;
    const auto sep = url.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    if (ascii_lower(url.substr(0, sep)) != "https") return false;
    const std::string host = detail::url_host(url);
    if (host.empty()) return false;
    for (const char* domain : kExternalAllowList)
        if (host_matches(host, domain)) return true;
    return false;
}

void set_external_mailto_allowed(bool allowed) { g_external_mailto_allowed = allowed; }

namespace detail {

bool external_url_allowed(const std::string& url) {
    if (url.size() < 7) return false;
    const std::string prefix = ascii_lower(url.substr(0, 8));
    return prefix.rfind("http://", 0) == 0 || prefix == "https://" ||
           (g_external_mailto_allowed.load() && prefix.rfind("mailto:", 0) == 0);
}

std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string base64_encode(const std::string& bytes) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string build_error_page_url(int error_code, const std::string& error_text, const std::string& failed_url) {
    const std::string retry =
        "location.replace(" +
        nlohmann::json(failed_url).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
    std::string page;
    page += "<html><head><meta charset=\"utf-8\"></head><body style=\"";
    page += "background:#1a1a2e; color:#e0e0e0; ";
    page += "font-family:system-ui,sans-serif; ";
    page += "display:flex; align-items:center; justify-content:center; ";
    page += "height:100vh; margin:0; text-align:center;\">";
    page += "<div>";
    page += "<h1 style=\"color:#e94560;\">Erro ao carregar</h1>";
    page += "<p>Nao foi possivel acessar a pagina.</p>";
    page += "<p style=\"color:#888; font-size:14px;\">URL: ";
    page += html_escape(failed_url);
    page += "</p>";
    page += "<p style=\"color:#888; font-size:14px;\">Erro: ";
    page += html_escape(error_text);
    page += " (";
    page += std::to_string(error_code);
    page += ")</p>";
    page += "<button onclick=\"";
    page += html_escape(retry);
    page += "\" style=\"";
    page += "margin-top:20px; padding:10px 24px; background:#e94560; ";
    page += "color:white; border:none; border-radius:8px; ";
    page += "cursor:pointer; font-size:16px;\">Tentar novamente</button>";
    page += "</div></body></html>";
    return "data:text/html;charset=utf-8;base64," + base64_encode(page);
}

std::string console_log_line(web::LogSeverity level, const std::string& message, const std::string& source, int line,
                             const std::string& page_url) {
    const int lv = static_cast<int>(level);
    if (lv <= static_cast<int>(web::LogSeverity::info)) return {};
    const char* prefix = lv == static_cast<int>(web::LogSeverity::warning) ? "[Console] WARN " : "[Console] ERROR ";
    std::string msg = message.substr(0, 600);
    std::string src = source.size() > 160 ? source.substr(source.size() - 160) : source;
    std::string page = page_url;
    if (const auto q = page.find('?'); q != std::string::npos) page.resize(q);
    if (page.size() > 120) page.resize(120);
    return std::string(prefix) + msg + " @ " + src + ":" + std::to_string(line) + " page=" + page;
}

}  // namespace detail

YonuClient::YonuClient(std::function<void()> on_closed) : on_closed_(std::move(on_closed)) {}

std::shared_ptr<web::Browser> YonuClient::GetBrowser() const { return browsers_.empty() ? nullptr : browsers_.front(); }

void YonuClient::CloseBrowser(bool force_close) {
    if (browsers_.empty()) return;
    if (auto host = browsers_.front()->host()) host->close_browser(force_close);
}

void YonuClient::SendToRenderer(const std::string& event, const std::string& payload) {
    if (browsers_.empty()) return;
    auto frame = browsers_.front()->main_frame();
    // While a browser is being destroyed the engine may have no main frame.
    if (!frame || !frame->is_valid()) return;
    frame->send_process_message(web::ProcessId::renderer, web::ProcessMessage{kResponseMessage, {event, payload}});
}

bool YonuClient::on_process_message_received(std::shared_ptr<web::Browser> browser, std::shared_ptr<web::Frame> frame,
                                             web::ProcessId, const web::ProcessMessage& message) {
    if (message.name != kIpcMessage) return false;
    const std::string url = frame ? frame->url() : std::string();
    if (frame && frame->is_main() && is_trusted_url(url)) {
        if (message.args.empty()) return true;
        const std::string& name = message.args[0];
        const std::string payload = message.args.size() > 1 ? message.args[1] : std::string();
        handle_ipc_message(browser, name, payload);
        return true;
    }
    page_log_line("[Yonu] IPC descartado de frame nao confiavel: " + url);
    return true;
}

void YonuClient::handle_ipc_message(const std::shared_ptr<web::Browser>&, const std::string& name,
                                    const std::string& payload) {
    if (name == "openExternal") {
        open_in_system_browser(payload);
        return;
    }
    if (ipc_forward) {
        ipc_forward(name, payload);
        return;
    }
    log_line("[Yonu] IPC nao tratado (sem forward): " + name);
}

bool YonuClient::on_before_popup(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame>,
                                 const std::string& target_url) {
    if (!target_url.empty()) open_in_system_browser(target_url);
    return true;
}

void YonuClient::on_after_created(std::shared_ptr<web::Browser> browser) {
    browsers_.push_back(browser);
    if (auto host = browser->host()) host->set_zoom_level(0.0);
    if (on_created) on_created();
}

void YonuClient::on_before_close(std::shared_ptr<web::Browser> browser) {
    for (auto it = browsers_.begin(); it != browsers_.end(); ++it) {
        if ((*it)->is_same(*browser)) {
            browsers_.erase(it);
            break;
        }
    }
    if (on_closed_) on_closed_();
}

bool YonuClient::on_before_browse(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame> frame,
                                  const std::string& url, bool user_gesture, bool) {
    if (!frame || !frame->is_main()) return false;
    if (is_navigable_url(url) || url == "about:blank" || (!error_page_url_.empty() && url == error_page_url_))
        return false;
    // Only what the user asked for (a click, a key) goes to the system
    // browser; a page or one of its frames may not open it on its own.
    if (!user_gesture) {
        if (!unasked_refusal_logged_)
            page_log_line("[Yonu] Navegacao do main frame bloqueada (origem nao confiavel): " + url);
        unasked_refusal_logged_ = true;
        return true;
    }
    page_log_line("[Yonu] Navegacao do main frame bloqueada (origem nao confiavel): " + url);
    open_in_system_browser(url);
    return true;
}

bool YonuClient::on_media_access_request(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame> frame, bool, bool) {
    // The microphone is for our own pages (voice chat with the coach), never
    // for whatever a page happens to show.
    return frame && frame->is_valid() && frame->is_main() && is_trusted_url(frame->url());
}

bool YonuClient::on_certificate_error(std::shared_ptr<web::Browser>, int, const std::string& request_url,
                                      std::shared_ptr<web::CertificateCallback> callback) {
    const std::string host = detail::url_host(request_url);
    if ((host == "127.0.0.1" || host == "localhost") && callback) {
        callback->cont();
        return true;
    }
    return false;
}

void YonuClient::on_load_error(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame> frame, int error_code,
                               const std::string& error_text, const std::string& failed_url) {
    if (error_code == web::kErrAborted) return;
    // Only a page of the program's own gets the error page in its place: a
    // navigation elsewhere that fails (a frame's top.location, say) leaves
    // the program's page as it is, and no address a frame chose is shown or
    // retried.
    if (!is_trusted_url(failed_url)) {
        page_log_line("[Yonu] Falha ao carregar pagina externa (pagina atual mantida): " + failed_url.substr(0, 200));
        return;
    }
    error_page_url_ = detail::build_error_page_url(error_code, error_text, failed_url);
    if (frame) frame->load_url(error_page_url_);
}

void YonuClient::on_load_end(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame> frame, int http_status_code) {
    if (!frame || !frame->is_main()) return;
    log_line("[Yonu] Pagina carregada. Status: " + std::to_string(http_status_code) + " URL: " + frame->url());
}

bool YonuClient::on_console_message(std::shared_ptr<web::Browser> browser, web::LogSeverity level,
                                    const std::string& message, const std::string& source, int line) {
    std::string page;
    if (browser)
        if (auto main = browser->main_frame()) page = main->url();
    const std::string text = detail::console_log_line(level, message, source, line, page);
    if (!text.empty()) page_log_line(text);
    return false;
}

void YonuClient::on_title_change(std::shared_ptr<web::Browser> browser, const std::string& title) {
    if (!browser) return;
    auto host = browser->host();
    if (host && host->window_handle() != 0) host->set_window_title(title);
}

void YonuClient::on_fullscreen_mode_change(std::shared_ptr<web::Browser> browser, bool fullscreen) {
    if (!browser) return;
    auto host = browser->host();
    if (!host) return;
    if (host->window_handle() == 0) return;
    // The page goes fullscreen with the window that holds it, not with the
    // view embedded inside that window.
    const auto top = host->root_window_handle();
    if (top != 0 && set_window_fullscreen(top, fullscreen))
        log_line(std::string("[Yonu] Tela cheia ") + (fullscreen ? "ligada" : "desligada"));
}

}  // namespace yonu
