#include "updater/main_window.h"

#include <gtk/gtk.h>

#include <clocale>

#include "updater/wide_text.h"

namespace yonu {
namespace {

constexpr char kCss[] = R"css(
#yonu-updater label { font-family: "Segoe UI", sans-serif; }
#yonu-status { color: #F0F0F5; font-size: 15px; font-weight: 700; }
#yonu-status.failed { color: #EF4444; }
#yonu-detail { color: #A0A0AF; font-size: 13px; font-weight: 400; }
#yonu-bar trough { min-height: 16px; border-radius: 0; border: none; background-color: #1E1E2A; background-image: none; }
#yonu-bar progress { min-height: 16px; border-radius: 0; border: none; background-color: #7C5CFF; background-image: none; }
#yonu-button { font-family: "Segoe UI", sans-serif; font-size: 13px; }
)css";

void set_rgb(cairo_t* cr, unsigned rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

bool toolkit_ready() {
    static int state = -1;  // gtk_init_check may run once per process
    if (state < 0) {
        gdk_set_program_class(MainWindow::kWindowClass);
        state = gtk_init_check(nullptr, nullptr) ? 1 : 0;
        std::setlocale(LC_NUMERIC, "C");  // GTK applied the user's locale: numbers we write keep "."
    }
    return state == 1;
}

}  // namespace

MainWindow::MainWindow(std::shared_ptr<platform::Clock> clock, std::function<void()> closeAction)
    : model_(std::move(clock)), closeAction_(std::move(closeAction)) {}

MainWindow::~MainWindow() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_) g_source_remove(idle_);
        idle_ = 0;
    }
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
    if (window_ && !destroyed_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }
}

bool MainWindow::Create() {
    if (!toolkit_ready()) return false;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window_) return false;
    gtk_widget_set_name(window_, "yonu-updater");
    gtk_window_set_title(GTK_WINDOW(window_), kTitle);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_widget_set_app_paintable(window_, TRUE);

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    fixed_ = gtk_fixed_new();
    gtk_widget_set_size_request(fixed_, kWidth, kHeight);
    gtk_container_add(GTK_CONTAINER(window_), fixed_);

    status_ = gtk_label_new("");
    gtk_widget_set_name(status_, "yonu-status");
    detail_ = gtk_label_new("");
    gtk_widget_set_name(detail_, "yonu-detail");
    for (GtkWidget* label : {status_, detail_}) {
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
    }
    bar_ = gtk_progress_bar_new();
    gtk_widget_set_name(bar_, "yonu-bar");
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(bar_), 0.05);
    button_ = gtk_button_new_with_label("Fechar");
    gtk_widget_set_name(button_, "yonu-button");
    gtk_widget_set_no_show_all(button_, TRUE);
    for (GtkWidget* w : {status_, detail_, bar_, button_}) gtk_fixed_put(GTK_FIXED(fixed_), w, 0, 0);

    g_signal_connect(window_, "draw", G_CALLBACK(&MainWindow::OnDraw), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::OnDelete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&MainWindow::OnDestroy), this);
    g_signal_connect(button_, "clicked", G_CALLBACK(&MainWindow::OnClicked), this);

    // Centred on the primary screen.
    GdkRectangle area{0, 0, kWidth, kHeight};
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(gdk_display_get_default()))
        gdk_monitor_get_geometry(primary, &area);
    else if (GdkMonitor* first = gdk_display_get_monitor(gdk_display_get_default(), 0))
        gdk_monitor_get_geometry(first, &area);
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - kWidth) / 2, area.y + (area.height - kHeight) / 2);

    Layout();
    model_.Start();
    Render();
    timer_ = g_timeout_add(30, &MainWindow::OnTimer, this);
    return true;
}

void MainWindow::Show() {
    if (window_) gtk_widget_show_all(window_);
}

void MainWindow::RunLoop() {
    if (!window_ || destroyed_) return;
    gtk_main();
}

void MainWindow::Post(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    if (!idle_) idle_ = g_idle_add(&MainWindow::OnIdle, this);
}

void MainWindow::PostProgress(std::int32_t index, std::int32_t count, std::uint64_t done, std::uint64_t total,
                              std::wstring const& text) {
    Event e;
    e.index = index;
    e.count = count;
    e.done = done;
    e.total = total;
    e.text = text;
    Post(std::move(e));
}

void MainWindow::PostFinished(bool success, std::wstring const& error) {
    Event e;
    e.finished = true;
    e.success = success;
    e.text = error;
    Post(std::move(e));
}

int MainWindow::OnIdle(void* self) {
    auto* w = static_cast<MainWindow*>(self);
    {
        std::lock_guard<std::mutex> lock(w->mutex_);
        w->idle_ = 0;
    }
    w->Drain();
    return G_SOURCE_REMOVE;
}

void MainWindow::Drain() {
    std::deque<Event> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events.swap(events_);
    }
    for (Event const& e : events) {
        if (destroyed_) return;
        if (e.finished) {
            Render();
            Apply(model_.OnFinished(e.success, e.text));
        } else {
            model_.OnProgress(e.index, e.count, e.done, e.total, e.text);
        }
    }
    if (!destroyed_) Render();
}

void MainWindow::Apply(ProgressModel::Action a) {
    if (a.relaunch && closeAction_) closeAction_();
    if (a.cancel && cancelAction_) cancelAction_();
    Render();
    if (a.destroy && window_ && !destroyed_) gtk_widget_destroy(window_);
}

void MainWindow::PressButton() { Apply(model_.OnButton()); }

void MainWindow::RequestClose() { Apply(model_.OnCloseRequest()); }

void MainWindow::Layout() {
    int const W = kWidth, H = kHeight;
    gtk_fixed_move(GTK_FIXED(fixed_), status_, 20, 72);
    gtk_widget_set_size_request(status_, W - 40, 22);
    gtk_fixed_move(GTK_FIXED(fixed_), detail_, 20, 98);
    gtk_widget_set_size_request(detail_, W - 40, 18);
    gtk_fixed_move(GTK_FIXED(fixed_), bar_, 20, 128);
    gtk_widget_set_size_request(bar_, W - 40, 16);
    gtk_fixed_move(GTK_FIXED(fixed_), button_, W - 120, H - 44);
    gtk_widget_set_size_request(button_, 100, 30);
}

void MainWindow::Render() {
    if (!window_ || destroyed_) return;
    gtk_label_set_text(GTK_LABEL(status_), WideToUtf8(model_.status()).c_str());
    gtk_label_set_text(GTK_LABEL(detail_), WideToUtf8(model_.detail()).c_str());
    GtkStyleContext* sc = gtk_widget_get_style_context(status_);
    if (model_.statusIsError())
        gtk_style_context_add_class(sc, "failed");
    else
        gtk_style_context_remove_class(sc, "failed");
    if (!model_.marquee()) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), model_.percent() / 100.0);
    if (model_.buttonVisible())
        gtk_widget_show(button_);
    else
        gtk_widget_hide(button_);
    gtk_widget_queue_draw(window_);
}

bool MainWindow::Tick() {
    if (destroyed_) return false;
    if (model_.marquee()) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar_));
    Apply(model_.OnTick());
    return !destroyed_;
}

int MainWindow::OnTimer(void* self) {
    auto* w = static_cast<MainWindow*>(self);
    if (w->Tick()) return G_SOURCE_CONTINUE;
    w->timer_ = 0;
    return G_SOURCE_REMOVE;
}

void MainWindow::Paint(cairo_t* cr) {
    int const W = gtk_widget_get_allocated_width(window_);
    int const H = gtk_widget_get_allocated_height(window_);
    set_rgb(cr, 0x14141C);
    cairo_rectangle(cr, 0, 0, W, H);
    cairo_fill(cr);
    set_rgb(cr, 0x1E1E2A);
    cairo_rectangle(cr, 0, 0, W, 56);
    cairo_fill(cr);

    PangoLayout* layout = gtk_widget_create_pango_layout(window_, kTitle);
    PangoFontDescription* font = pango_font_description_from_string("Segoe UI, sans-serif Bold 15px");
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_width(layout, (W - 40) * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    set_rgb(cr, 0xF0F0F5);
    cairo_move_to(cr, 20, 16 + (32 - th) / 2.0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);

    set_rgb(cr, 0x7C5CFF);
    cairo_rectangle(cr, 0, 54, W, 2);
    cairo_fill(cr);
}

int MainWindow::OnDraw(GtkWidget*, cairo_t* cr, void* self) {
    static_cast<MainWindow*>(self)->Paint(cr);
    return FALSE;  // the children draw on top
}

int MainWindow::OnDelete(GtkWidget*, void*, void* self) {
    static_cast<MainWindow*>(self)->RequestClose();
    return TRUE;  // the model decides; RequestClose destroys when it may
}

void MainWindow::OnDestroy(GtkWidget*, void* self) {
    auto* w = static_cast<MainWindow*>(self);
    w->destroyed_ = true;
    if (w->timer_) g_source_remove(w->timer_);
    w->timer_ = 0;
    if (gtk_main_level() > 0) gtk_main_quit();
}

void MainWindow::OnClicked(GtkWidget*, void* self) { static_cast<MainWindow*>(self)->PressButton(); }

}  // namespace yonu
