#include "platform/browser/media_source_gst.h"

#include "platform/browser/main_context_call.h"

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace yonu::platform::web {
namespace {

MediaSourceConfig g_config;
std::vector<const gchar*> g_protocols;  // g_config.schemes', null-terminated
std::thread::id g_main_thread;

// The request for `uri`, made on the main thread (where the extension knows
// the frames): at once when this is it, else by handing it over, waiting a
// bounded time (the main thread may itself be waiting on the player).
bool vouch_on_main_thread(const std::string& uri, media::Request& out) {
    if (std::this_thread::get_id() == g_main_thread) {
        out = g_config.vouch(uri);
        return true;
    }
    return run_on_main_context([&] { out = g_config.vouch(uri); }, std::chrono::seconds(3));
}

}  // namespace
}  // namespace yonu::platform::web

// ------------------------------------------------------------------ element

extern "C" {

struct YonuMediaSrc {
    GstBaseSrc parent;
    gchar* uri;
    int fd;
    gint64 size;
};

struct YonuMediaSrcClass {
    GstBaseSrcClass parent_class;
};

static void yonu_media_src_uri_handler_init(gpointer iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(YonuMediaSrc, yonu_media_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, yonu_media_src_uri_handler_init))

}  // extern "C"

namespace {

using yonu::platform::web::g_config;
namespace media = yonu::platform::web::media;

YonuMediaSrc* self_of(gpointer p) { return reinterpret_cast<YonuMediaSrc*>(p); }

GstStaticPadTemplate g_src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void close_file(YonuMediaSrc* self) {
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
    self->size = 0;
}

gboolean src_start(GstBaseSrc* base) {
    YonuMediaSrc* self = self_of(base);
    close_file(self);
    GST_OBJECT_LOCK(self);
    const std::string uri = self->uri ? self->uri : "";
    GST_OBJECT_UNLOCK(self);
    if (uri.empty()) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No media address was given."), (nullptr));
        return FALSE;
    }
    media::Request request;
    if (!yonu::platform::web::vouch_on_main_thread(uri, request)) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("The page did not answer for \"%s\".", uri.c_str()), (nullptr));
        return FALSE;
    }
    const int sock = media::connect_to(g_config.socket_path);
    media::Answer answer;
    const bool asked = sock >= 0 && media::send_request(sock, request) && media::receive_answer(sock, answer, 10000);
    if (sock >= 0) ::close(sock);
    if (!asked || !answer.ok) {
        if (answer.fd >= 0) ::close(answer.fd);
        const std::string why = sock < 0 ? "the program is not reachable" : answer.error;
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("\"%s\" was refused: %s", uri.c_str(), why.c_str()), (nullptr));
        return FALSE;
    }
    self->fd = answer.fd;
    self->size = answer.size;
    return TRUE;
}

gboolean src_stop(GstBaseSrc* base) {
    close_file(self_of(base));
    return TRUE;
}

gboolean src_get_size(GstBaseSrc* base, guint64* size) {
    YonuMediaSrc* self = self_of(base);
    if (self->fd < 0) return FALSE;
    *size = static_cast<guint64>(self->size);
    return TRUE;
}

gboolean src_is_seekable(GstBaseSrc*) { return TRUE; }

GstFlowReturn src_fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buf) {
    YonuMediaSrc* self = self_of(base);
    if (self->fd < 0) return GST_FLOW_ERROR;
    if (offset >= static_cast<guint64>(self->size)) return GST_FLOW_EOS;
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
    gsize got = 0;
    while (got < length) {
        const ssize_t n = ::pread(self->fd, map.data + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            gst_buffer_unmap(buf, &map);
            GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr), ("read: %s", g_strerror(errno)));
            return GST_FLOW_ERROR;
        }
        if (n == 0) break;
        got += static_cast<gsize>(n);
    }
    gst_buffer_unmap(buf, &map);
    if (got == 0) return GST_FLOW_EOS;
    gst_buffer_resize(buf, 0, static_cast<gssize>(got));
    GST_BUFFER_OFFSET(buf) = offset;
    GST_BUFFER_OFFSET_END(buf) = offset + got;
    return GST_FLOW_OK;
}

void src_finalize(GObject* object) {
    YonuMediaSrc* self = self_of(object);
    close_file(self);
    g_free(self->uri);
    G_OBJECT_CLASS(yonu_media_src_parent_class)->finalize(object);
}

}  // namespace

extern "C" {

static void yonu_media_src_class_init(YonuMediaSrcClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = src_finalize;
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &g_src_template);
    gst_element_class_set_static_metadata(element, "Program media source", "Source/File",
                                          "Reads the program's recordings for its pages", "yonu");
    GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
    base->start = src_start;
    base->stop = src_stop;
    base->get_size = src_get_size;
    base->is_seekable = src_is_seekable;
    base->fill = src_fill;
}

static void yonu_media_src_init(YonuMediaSrc* self) {
    self->uri = nullptr;
    self->fd = -1;
    self->size = 0;
    gst_base_src_set_blocksize(GST_BASE_SRC(self), 64 * 1024);
}

static GstURIType uri_get_type(GType) { return GST_URI_SRC; }

static const gchar* const* uri_get_protocols(GType) { return yonu::platform::web::g_protocols.data(); }

static gchar* uri_get_uri(GstURIHandler* handler) {
    YonuMediaSrc* self = self_of(handler);
    GST_OBJECT_LOCK(self);
    gchar* uri = g_strdup(self->uri);
    GST_OBJECT_UNLOCK(self);
    return uri;
}

static gboolean uri_set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
    YonuMediaSrc* self = self_of(handler);
    if (GST_STATE(self) == GST_STATE_PLAYING || GST_STATE(self) == GST_STATE_PAUSED) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE, "The address cannot change while playing.");
        return FALSE;
    }
    GST_OBJECT_LOCK(self);
    g_free(self->uri);
    self->uri = g_strdup(uri);
    GST_OBJECT_UNLOCK(self);
    return TRUE;
}

static void yonu_media_src_uri_handler_init(gpointer iface, gpointer) {
    auto* i = static_cast<GstURIHandlerInterface*>(iface);
    i->get_type = uri_get_type;
    i->get_protocols = uri_get_protocols;
    i->get_uri = uri_get_uri;
    i->set_uri = uri_set_uri;
}

}  // extern "C"

namespace yonu::platform::web {

bool register_media_source(MediaSourceConfig config) {
    if (config.schemes.empty() || config.socket_path.empty() || !config.vouch) return false;
    if (!gst_is_initialized()) {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            if (error) g_error_free(error);
            return false;
        }
    }
    g_config = std::move(config);
    g_main_thread = std::this_thread::get_id();
    g_protocols.clear();
    for (const auto& s : g_config.schemes) g_protocols.push_back(s.c_str());
    g_protocols.push_back(nullptr);
    return gst_element_register(nullptr, "yonumediasrc", GST_RANK_PRIMARY + 100, yonu_media_src_get_type());
}

}  // namespace yonu::platform::web
