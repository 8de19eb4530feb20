// GTK dialogs, run on the UI thread while a worker waits.
#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/dialogs.h"
#include "platform/ui_timers.h"

namespace yonu::platform {

namespace {

std::atomic<std::thread::id> g_ui_thread{};

// A worker's dialog runs on the UI thread from an idle source of its own:
// the posted task only adds that source and returns. Run inside the posted
// task, the dialog's loop would sit in the dispatch of the UI timers' source,
// which GLib never dispatches again while it runs: no posted task and no
// timer of the program would run for as long as the dialog stays open.
template <class F>
auto on_ui(F f) -> decltype(f()) {
    if (on_ui_thread()) return f();
    using Task = std::packaged_task<decltype(f())()>;
    auto task = std::make_shared<Task>(std::move(f));
    auto result = task->get_future();
    ui_timers().post([task] {
        auto* held = new std::shared_ptr<Task>(task);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (**static_cast<std::shared_ptr<Task>*>(p))();
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer p) { delete static_cast<std::shared_ptr<Task>*>(p); });
    });
    return result.get();
}

class GtkDialogs final : public Dialogs {
public:
    bool available() override {
        return on_ui([] { return static_cast<bool>(gtk_init_check(nullptr, nullptr)); });
    }

    std::optional<std::string> save_file(SaveFileRequest const& r) override {
        return on_ui([r]() -> std::optional<std::string> {
            if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
            GtkWidget* d =
                gtk_file_chooser_dialog_new(r.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancelar",
                                            GTK_RESPONSE_CANCEL, "_Salvar", GTK_RESPONSE_ACCEPT, nullptr);
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, r.filter_name.c_str());
            gtk_file_filter_add_pattern(filter, r.pattern.c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), filter);
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), r.default_name.c_str());
            std::optional<std::string> out;
            if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
                if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                    std::string path = f;
                    g_free(f);
                    std::string const ext = "." + r.default_extension;
                    if (!r.default_extension.empty() &&
                        (path.size() < ext.size() || path.compare(path.size() - ext.size(), ext.size(), ext) != 0) &&
                        path.find('.', path.find_last_of('/') + 1) == std::string::npos)
                        path += ext;
                    out = path;
                }
            }
            gtk_widget_destroy(d);
            return out;
        });
    }

    std::optional<std::string> pick_folder(std::string const& title, std::string const& start) override {
        return on_ui([title, start]() -> std::optional<std::string> {
            if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
            GtkWidget* d =
                gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancelar",
                                            GTK_RESPONSE_CANCEL, "_Selecionar", GTK_RESPONSE_ACCEPT, nullptr);
            gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), TRUE);
            if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start.c_str());
            std::optional<std::string> out;
            if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
                if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                    out = f;
                    g_free(f);
                }
            }
            gtk_widget_destroy(d);
            return out;
        });
    }

    bool message_box(std::string const& text, std::string const& caption, MessageIcon icon,
                     MessageButtons buttons) override {
        return on_ui([=]() -> bool {
            if (!gtk_init_check(nullptr, nullptr)) return false;
            GtkWidget* d = gtk_message_dialog_new(
                nullptr, GTK_DIALOG_MODAL, icon == MessageIcon::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                buttons == MessageButtons::YesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text.c_str());
            gtk_window_set_title(GTK_WINDOW(d), caption.c_str());
            int const r = gtk_dialog_run(GTK_DIALOG(d));
            gtk_widget_destroy(d);
            return buttons == MessageButtons::YesNo ? r == GTK_RESPONSE_YES : true;
        });
    }
};

std::mutex& slot_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Dialogs>& slot() {
    static std::shared_ptr<Dialogs> d = std::make_shared<GtkDialogs>();
    return d;
}

}  // namespace

Dialogs& dialogs() {
    std::lock_guard<std::mutex> lock(slot_mutex());
    return *slot();
}

std::shared_ptr<Dialogs> set_dialogs(std::shared_ptr<Dialogs> d) {
    std::lock_guard<std::mutex> lock(slot_mutex());
    auto previous = slot();
    slot() = d ? std::move(d) : std::make_shared<GtkDialogs>();
    return previous;
}

void mark_ui_thread() { g_ui_thread.store(std::this_thread::get_id()); }

bool on_ui_thread() { return g_ui_thread.load() == std::this_thread::get_id(); }

}  // namespace yonu::platform
