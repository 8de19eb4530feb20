#include <gtk/gtk.h>

#include "platform/app_identity.h"

namespace yonu::platform {

void set_default_window_icon() {
    static bool done = false;
    if (done) return;
    done = true;
    GList* icons = nullptr;
    for (int const size : {48, 128, 256}) {
        std::string const file = app_icon_file(size);
        if (file.empty()) continue;
        if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) icons = g_list_append(icons, pixbuf);
    }
    // Without them the window manager's generic icon stays.
    if (!icons) return;
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

}  // namespace yonu::platform
