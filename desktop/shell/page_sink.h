#pragma once
// The four channels through which native code reaches the pages: the main
// page (through the application state's main browser client, skipped while
// that client does not exist), the compact champ-select window, the in-game
// overlay and the upload-queue window. Each channel is a delivery function,
// so that tests can record what reaches which page.
//
// UI thread only.
#include <functional>
#include <string>

namespace yonu {

struct AppState;

class PageSink {
public:
    using Deliver = std::function<void(std::string const& event, std::string const& payload)>;

    PageSink(AppState& app, Deliver main, Deliver champ_select, Deliver overlay, Deliver upload_queue);
    // The browser host's windows, with the main page on `app.client`.
    static PageSink real(AppState& app);

    AppState& app() const { return *app_; }

    // The main page; nothing when the application state has no main client.
    void main(std::string const& event, std::string const& payload) const;
    void champ_select(std::string const& event, std::string const& payload) const;
    void overlay(std::string const& event, std::string const& payload) const;
    void upload_queue_window(std::string const& event, std::string const& payload) const;
    // The queue pages: the main page (when its client exists), then the
    // upload-queue window (enviar_evento_da_fila).
    void queue_pages(std::string const& event, std::string const& payload) const;

private:
    AppState* app_;
    Deliver main_;
    Deliver champ_select_;
    Deliver overlay_;
    Deliver upload_queue_;
};

// The program's own sink: the real windows over `g_app`.
PageSink const& app_page_sink();

}  // namespace yonu
