// The folder picker a worker asks for, on the real GTK under the test's X
// display: while it is open, tasks posted to the UI thread still run.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/dialogs.h"
#include "platform/ui_timers.h"

namespace yonu::platform {
namespace {

// The open file chooser, if any.
GtkDialog* open_dialog() {
    GtkDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_DIALOG(w->data);
    g_list_free(windows);
    return found;
}

TEST(DialogLoop, PostedTasksRunWhileAWorkersFolderPickerIsOpen) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
    mark_ui_thread();
    set_dialogs(nullptr);  // the GTK dialogs

    std::atomic<bool> posted_ran{false};
    std::atomic<bool> timed_out{false};
    std::atomic<bool> opened{false};
    auto picking = std::async(std::launch::async, [] { return dialogs().pick_folder("Pasta", ""); });

    // Once the picker shows, a task is posted; it closes the picker when it runs.
    std::pair<std::atomic<bool>*, std::atomic<bool>*> watched(&opened, &posted_ran);
    guint const watch = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* state = static_cast<std::pair<std::atomic<bool>*, std::atomic<bool>*>*>(data);
            if (state->first->load() || open_dialog() == nullptr) return G_SOURCE_CONTINUE;
            state->first->store(true);
            std::atomic<bool>* ran = state->second;
            ui_timers().post([ran] {
                ran->store(true);
                if (GtkDialog* d = open_dialog()) gtk_dialog_response(d, GTK_RESPONSE_CANCEL);
            });
            return G_SOURCE_CONTINUE;
        },
        &watched);
    // A way out when the posted task never runs: the picker is closed from a
    // source of its own after a generous bound.
    guint const bound = g_timeout_add_seconds(
        20,
        [](gpointer data) -> gboolean {
            static_cast<std::atomic<bool>*>(data)->store(true);
            if (GtkDialog* d = open_dialog()) gtk_dialog_response(d, GTK_RESPONSE_CANCEL);
            return G_SOURCE_CONTINUE;
        },
        &timed_out);

    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (picking.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_source_remove(watch);
    g_source_remove(bound);

    ASSERT_EQ(picking.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the picker never closed";
    EXPECT_EQ(picking.get(), std::nullopt);
    EXPECT_TRUE(opened.load()) << "the picker never showed";
    EXPECT_TRUE(posted_ran.load());
    EXPECT_FALSE(timed_out.load()) << "the posted task waited for the picker to close";
}

}  // namespace
}  // namespace yonu::platform
