#include "desktop/input/key_overlay_render.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "desktop/input/c_locale.h"
#include "desktop/util/debug_log.h"
#include "platform/ui_timers.h"

namespace yonu {

namespace web = platform::web;

namespace {

// ------------------------------------------------------------ injections

UiPoster& ui_poster() {
    static UiPoster poster;
    return poster;
}

std::shared_ptr<platform::Clock>& caller_clock() {
    static std::shared_ptr<platform::Clock> clock = platform::real_clock();
    return clock;
}

detail::KeyOverlayBrowserCreator& browser_creator() {
    static detail::KeyOverlayBrowserCreator creator;
    return creator;
}

void post_to_ui(std::function<void()> task) {
    if (auto const& poster = ui_poster()) {
        poster(std::move(task));
    } else {
        platform::ui_timers().post(std::move(task));
    }
}

bool make_browser(web::WindowInfo const& info, std::shared_ptr<web::Client> client, std::string const& url,
                  web::BrowserSettings const& settings) {
    if (auto const& creator = browser_creator()) return creator(info, std::move(client), url, settings);
    return web::create_browser(info, std::move(client), url, settings);
}

using Ms = std::chrono::milliseconds;

// The exporter's own time cap, from the request's range.
int64_t time_cap_ms(KeyFramesRequest const& req) {
    return std::max<int64_t>(90000, 3 * (req.endMs - req.startMs) + 20000);
}

bool is_loopback_host(std::string const& url) {
    auto const sep = url.find("://");
    if (sep == std::string::npos) return false;
    std::string host = url.substr(sep + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (!host.empty() && host[0] == '[') return host.rfind("[::1]", 0) == 0;
    host = host.substr(0, host.find(':'));
    return host == "127.0.0.1" || host == "localhost";
}

// ------------------------------------------------------------ wait state

struct Espera {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    // The caller gave up before the UI thread took the job: it must not run.
    bool abandoned = false;
    KeyFramesResult result;
};

// ------------------------------------------------------------ exporter

constexpr std::uint32_t kInjectTimer = 1;
constexpr std::uint32_t kStepTimer = 2;
constexpr std::uint32_t kWatchTimer = 3;

class Exportador : public web::Client, public web::RenderHandler, public std::enable_shared_from_this<Exportador> {
public:
    Exportador(KeyFramesRequest req, std::shared_ptr<Espera> espera)
        : req_(std::move(req)), espera_(std::move(espera)), page_path_(req_.webUrl + "/overlay/keys") {}

    ~Exportador() override {
        if (file_) std::fclose(file_);
    }

    void set_total(int32_t total) { total_ = total; }

    void abre() {
        file_ = std::fopen(req_.outPath.c_str(), "wb");
        if (!file_) {
            termina(false, "nao abriu " + req_.outPath);
            return;
        }
        url_ = page_path_ + "?export=1&scale=" + input_detail::format_c("%.4f", req_.scale);
        cap_ = now() + Ms(time_cap_ms(req_));
        web::WindowInfo info;
        info.windowless = true;
        info.external_begin_frame = true;
        info.x = 0;
        info.y = 0;
        info.width = req_.stripWidth;
        info.height = req_.stripHeight;
        web::BrowserSettings settings;
        settings.windowless_frame_rate = req_.fps;
        settings.background_color = 0;
        if (!make_browser(info, shared_from_this(), url_, settings)) {
            termina(false, "browser nao criado");
            return;
        }
        auto self = shared_from_this();
        timers().set(owner(), kWatchTimer, Ms(60), [self] { self->vigia(); });
    }

    // Client
    std::shared_ptr<web::RenderHandler> render_handler() override { return shared_from_this(); }
    void on_after_created(std::shared_ptr<web::Browser> browser) override {
        browser_ = std::move(browser);
        // Created after the export ended: nothing to do with it.
        if (finished_ && browser_) browser_->host()->close_browser(true);
    }
    void on_before_close(std::shared_ptr<web::Browser>) override { browser_.reset(); }
    bool on_before_popup(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame>, std::string const&) override {
        return true;
    }
    bool on_before_browse(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame>, std::string const& url, bool,
                          bool) override {
        // Only the export page, with its own query.
        bool const ours =
            url.rfind(page_path_, 0) == 0 &&
            (url.size() == page_path_.size() || url[page_path_.size()] == '?' || url[page_path_.size()] == '#');
        return !ours;
    }
    bool on_certificate_error(std::shared_ptr<web::Browser>, int, std::string const& request_url,
                              std::shared_ptr<web::CertificateCallback> callback) override {
        if (!is_loopback_host(request_url) || !callback) return false;
        callback->cont();
        return true;
    }
    void on_load_end(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame> frame, int) override {
        if (!frame || !frame->is_main() || loaded_ || finished_) return;
        loaded_ = true;
        auto self = shared_from_this();
        timers().set(owner(), kInjectTimer, Ms(450), [self] {
            self->timers().kill(self->owner(), kInjectTimer);
            self->injeta();
        });
    }
    void on_load_error(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame> frame, int,
                       std::string const& error_text, std::string const&) override {
        if (!frame || !frame->is_main()) return;
        termina(false, "carregou nada: " + error_text);
    }
    void on_title_change(std::shared_ptr<web::Browser>, std::string const& title) override;

    // RenderHandler
    void get_view_rect(std::shared_ptr<web::Browser>, web::Rect& rect) override {
        rect = web::Rect{0, 0, req_.stripWidth, req_.stripHeight};
    }
    void on_paint(std::shared_ptr<web::Browser>, web::PaintElementType type, std::vector<web::Rect> const&,
                  void const* buffer, int width, int height) override;

private:
    platform::UiTimers& timers() { return platform::ui_timers(); }
    std::uint64_t owner() const { return reinterpret_cast<std::uintptr_t>(this); }
    platform::Clock::SteadyTime now() { return timers().clock().now(); }

    void injeta();
    void passo();
    void grava_e_avanca();
    void vigia();
    void termina(bool success, std::string const& text);
    void pede_quadro() {
        if (browser_) browser_->host()->send_external_begin_frame();
    }
    void raise_box(int w, int h) {
        box_w_ = std::max(box_w_, w);
        box_h_ = std::max(box_h_, h);
    }

    KeyFramesRequest req_;
    std::shared_ptr<Espera> espera_;
    std::string page_path_;
    std::string url_;
    std::shared_ptr<web::Browser> browser_;
    std::FILE* file_ = nullptr;
    std::vector<unsigned char> held_;
    int32_t total_ = 1;
    int32_t step_ = 0;
    int32_t written_ = 0;
    int32_t sem_pintura_ = 0;
    int32_t sem_mudanca_ = 0;
    bool awaiting_answer_ = false;
    int64_t page_time_ = -1;
    std::string last_signature_;
    bool loaded_ = false, injected_ = false, awaiting_paint_ = false, finished_ = false;
    platform::Clock::SteadyTime last_progress_{};
    platform::Clock::SteadyTime cap_{};
    int box_w_ = 0, box_h_ = 0;
};

void Exportador::injeta() {
    if (finished_) return;
    if (!browser_) {
        termina(false, "browser sumiu");
        return;
    }
    // Only JSON we serialise ourselves goes into the script.
    std::string const keys = req_.keys.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string const defs = req_.keyDefs.is_object()
                                 ? req_.keyDefs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                 : std::string("null");
    if (auto frame = browser_->main_frame())
        frame->execute_java_script("window.__yonuKeys = " + keys + ";window.__yonuKeyDefs = " + defs +
                                       ";if (window.__yonuSetTime) window.__yonuSetTime(0);",
                                   "", 0);
    injected_ = true;
    step_ = 0;
    auto self = shared_from_this();
    timers().set(owner(), kStepTimer, Ms(120), [self] {
        self->timers().kill(self->owner(), kStepTimer);
        self->passo();
    });
}

void Exportador::passo() {
    if (!injected_ || !browser_ || finished_) return;
    if (step_ >= total_) {
        termina(true, "");
        return;
    }
    awaiting_answer_ = true;
    int64_t const t =
        req_.startMs + static_cast<int64_t>(static_cast<double>(step_) * 1000.0 / static_cast<double>(req_.fps));
    page_time_ = t;
    last_progress_ = now();
    if (auto frame = browser_->main_frame())
        frame->execute_java_script("window.__yonuSetTime && window.__yonuSetTime(" + std::to_string(t) + ")", "", 0);
}

void Exportador::on_title_change(std::shared_ptr<web::Browser>, std::string const& title) {
    if (finished_) return;
    int w = 0, h = 0;
    char tail = 0;
    if (std::sscanf(title.c_str(), "kex:box:%d:%d%c", &w, &h, &tail) == 2) {
        raise_box(w, h);
        return;
    }
    std::string const prefix = "kex:t:";
    if (title.rfind(prefix, 0) != 0 || title.size() <= prefix.size()) return;
    auto const colon = title.find(':', prefix.size());
    if (colon == std::string::npos) return;
    std::string const number = title.substr(prefix.size(), colon - prefix.size());
    char* end = nullptr;
    long long const t = std::strtoll(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0') return;
    if (!awaiting_answer_ || t != page_time_) return;
    awaiting_answer_ = false;
    std::string signature = title.substr(colon + 1);
    if (signature.size() > 4) {
        auto const at = signature.rfind("|box:");
        if (at != std::string::npos) {
            if (std::sscanf(signature.c_str() + at, "|box:%d:%d%c", &w, &h, &tail) == 2) raise_box(w, h);
            signature.resize(at);
        }
    }
    if (!held_.empty() && signature == last_signature_) {
        ++sem_mudanca_;
        grava_e_avanca();
        return;
    }
    last_signature_ = signature;
    awaiting_paint_ = true;
    last_progress_ = now();
    pede_quadro();
}

void Exportador::on_paint(std::shared_ptr<web::Browser>, web::PaintElementType type, std::vector<web::Rect> const&,
                          void const* buffer, int width, int height) {
    if (type != web::PaintElementType::view || !buffer || !injected_ || width != req_.stripWidth ||
        height != req_.stripHeight)
        return;
    std::size_t const bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    auto const* p = static_cast<unsigned char const*>(buffer);
    held_.assign(p, p + bytes);
    detail::unpremultiply_bgra(held_.data(), bytes / 4);
    if (awaiting_paint_) {
        awaiting_paint_ = false;
        grava_e_avanca();
    }
}

void Exportador::grava_e_avanca() {
    if (file_ && !held_.empty()) {
        if (std::fwrite(held_.data(), 1, held_.size(), file_) == held_.size()) ++written_;
    }
    ++step_;
    auto self = shared_from_this();
    post_to_ui([self] { self->passo(); });
}

void Exportador::vigia() {
    if (finished_) return;
    auto const t = now();
    if (!loaded_ && !injected_ && t >= cap_) {
        termina(false, "pagina nao carregou");
        return;
    }
    if (t >= cap_) {
        termina(true, "teto de tempo");
        return;
    }
    if (injected_ && t - last_progress_ > Ms(250)) {
        if (awaiting_answer_) {
            awaiting_answer_ = false;
            last_signature_.clear();
            awaiting_paint_ = true;
            last_progress_ = t;
            pede_quadro();
        } else if (awaiting_paint_) {
            ++sem_pintura_;
            awaiting_paint_ = false;
            grava_e_avanca();
        }
    }
}

void Exportador::termina(bool success, std::string const& text) {
    if (finished_) return;
    finished_ = true;
    injected_ = false;
    timers().kill(owner(), kWatchTimer);
    timers().kill(owner(), kInjectTimer);
    timers().kill(owner(), kStepTimer);
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (browser_) browser_->host()->close_browser(true);
    {
        std::lock_guard<std::mutex> lock(espera_->mutex);
        espera_->result.ok = success && written_ > 0;
        espera_->result.width = req_.stripWidth;
        espera_->result.height = req_.stripHeight;
        espera_->result.frames = written_;
        espera_->result.error = text;
        espera_->done = true;
    }
    espera_->cv.notify_all();
    if (written_ > 0) {
        std::string line = "[KeyFrames] " + std::to_string(written_) + " quadros (" + std::to_string(sem_mudanca_) +
                           " sem mudanca, " + std::to_string(sem_pintura_) + " sem pintura)";
        if (!text.empty()) line += " \xe2\x80\x94 " + text;
        dbg_log(line.c_str());
    }
    if (box_w_ >= req_.stripWidth - 7 || box_h_ >= req_.stripHeight - 7)
        dbg_log(("[KeyFrames] faixa " + std::to_string(box_w_) + "x" + std::to_string(box_h_) + " nao coube em " +
                 std::to_string(req_.stripWidth) + "x" + std::to_string(req_.stripHeight) +
                 " \xe2\x80\x94 key-overlay.css cresceu, ajustar FAIXA_W/FAIXA_H")
                    .c_str());
}

}  // namespace

// ------------------------------------------------------------ public

void set_key_overlay_ui_poster(UiPoster poster) { ui_poster() = std::move(poster); }

void detail::set_key_overlay_clock(std::shared_ptr<platform::Clock> clock) {
    caller_clock() = clock ? std::move(clock) : platform::real_clock();
}

void detail::set_key_overlay_browser_creator(KeyOverlayBrowserCreator creator) {
    browser_creator() = std::move(creator);
}

int32_t detail::key_overlay_total_frames(int64_t startMs, int64_t endMs, int32_t fps) {
    auto const n = static_cast<int64_t>(static_cast<double>(endMs - startMs) / 1000.0 * static_cast<double>(fps));
    return n <= 0 ? 1 : static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

void detail::unpremultiply_bgra(unsigned char* px, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, px += 4) {
        unsigned const a = px[3];
        if (a == 0 || a == 255) continue;
        for (int c = 0; c < 3; ++c) px[c] = static_cast<unsigned char>(std::min(255u, (px[c] * 255u + a / 2) / a));
    }
}

KeyStripBox key_strip_box(int v) {
    KeyStripBox box;
    if (v < 1) return box;
    double scale = v / 960.0;
    if (scale >= 2.4) {
        scale = 2.4;
    } else if (scale <= 1.0) {
        scale = 1.0;
    }
    box.scale = scale;
    box.width = static_cast<int32_t>((std::lround(430.0 * scale) + 9) & ~1L);
    box.height = static_cast<int32_t>((std::lround(52.0 * scale) + 9) & ~1L);
    return box;
}

KeyFramesResult render_key_overlay_frames(const KeyFramesRequest& req) {
    KeyFramesResult r;
    if (req.stripWidth <= 0 || req.stripHeight <= 0 || req.endMs <= req.startMs || req.outPath.empty() ||
        req.webUrl.empty()) {
        r.error = "parametros invalidos";
        return r;
    }
    if (!req.keys.is_array() || req.keys.empty()) {
        r.error = "sem trilha";
        return r;
    }
    auto espera = std::make_shared<Espera>();
    post_to_ui([copy = req, espera]() mutable {
        {
            std::lock_guard<std::mutex> lock(espera->mutex);
            if (espera->abandoned) return;
            espera->started = true;
        }
        espera->cv.notify_all();
        int32_t const total = detail::key_overlay_total_frames(copy.startMs, copy.endMs, copy.fps);
        auto exporter = std::make_shared<Exportador>(std::move(copy), espera);
        exporter->set_total(total);
        exporter->abre();
    });
    auto& clock = *caller_clock();
    std::unique_lock<std::mutex> lock(espera->mutex);
    if (!clock.wait_for(espera->cv, lock, Ms(5000), [&] { return espera->started || espera->done; })) {
        espera->abandoned = true;
        r.error = "UI nao respondeu";
        return r;
    }
    if (!clock.wait_for(espera->cv, lock, Ms(time_cap_ms(req) + 10000), [&] { return espera->done; })) {
        espera->result.ok = false;
        espera->result.error = "tempo esgotado";
    }
    return espera->result;
}

}  // namespace yonu
