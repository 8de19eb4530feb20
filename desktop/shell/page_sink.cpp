#include "desktop/shell/page_sink.h"

#include "desktop/browser/champ_select_window.h"
#include "desktop/browser/client.h"
#include "desktop/browser/overlay.h"
#include "desktop/browser/toast.h"
#include "desktop/shell/app_state.h"

namespace yonu {

PageSink::PageSink(AppState& app, Deliver main, Deliver champ_select, Deliver overlay, Deliver upload_queue)
    : app_(&app),
      main_(std::move(main)),
      champ_select_(std::move(champ_select)),
      overlay_(std::move(overlay)),
      upload_queue_(std::move(upload_queue)) {}

PageSink PageSink::real(AppState& app) {
    AppState* state = &app;
    return PageSink(
        app,
        [state](std::string const& event, std::string const& payload) {
            if (state->client) state->client->SendToRenderer(event, payload);
        },
        [](std::string const& event, std::string const& payload) {
            champ_select_window::send_to_renderer(event, payload);
        },
        [](std::string const& event, std::string const& payload) { overlay_send_to_renderer(event, payload); },
        [](std::string const& event, std::string const& payload) { toast_upload_queue_send(event, payload); });
}

void PageSink::main(std::string const& event, std::string const& payload) const {
    if (app_->client && main_) main_(event, payload);
}

void PageSink::champ_select(std::string const& event, std::string const& payload) const {
    if (champ_select_) champ_select_(event, payload);
}

void PageSink::overlay(std::string const& event, std::string const& payload) const {
    if (overlay_) overlay_(event, payload);
}

void PageSink::upload_queue_window(std::string const& event, std::string const& payload) const {
    if (upload_queue_) upload_queue_(event, payload);
}

void PageSink::queue_pages(std::string const& event, std::string const& payload) const {
    main(event, payload);
    upload_queue_window(event, payload);
}

PageSink const& app_page_sink() {
    static PageSink const sink = PageSink::real(g_app);
    return sink;
}

}  // namespace yonu
