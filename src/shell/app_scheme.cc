// The application's own origin: the "loomwise" URI scheme, which serves the embedded
// pages, registered once with the web context as secure and CORS-enabled; and the
// program's default window icon.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "shell/gtk_app.h"

namespace loomwise::shell {

namespace {

// Only .html, .css and .png get a type of their own; any other path is served as
// application/octet-stream.
std::string mime_for_asset(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace

void GtkApp::register_scheme() {
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, APP_SCHEME, &GtkApp::serve_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, APP_SCHEME);
  if (context_.default_window_icon) {
    const RgbaImage& icon = *context_.default_window_icon;
    // gdk_pixbuf_new_from_data uses the buffer without copying it, so the pixels are kept in
    // icon_pixels_ to outlive the pixbuf that the default icon holds.
    icon_pixels_ = icon.pixels;
    // Eight-bit RGBA with alpha and rows of width * 4 bytes. There is no destroy function, because
    // the member owns the memory.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon_pixels_.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
}

void GtkApp::serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path is looked up as "". An asset missing from the table finishes the request with a
  // not-found error.
  std::optional<std::string> bytes = self->context_.assets.lookup(path ? path : "");
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The asset moves into a heap string that the GBytes frees through its free function, so the
  // bytes live as long as the stream that reads them after this call returns.
  auto* copy = new std::string(std::move(*bytes));
  GBytes* data_bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                                  [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
  gint64 size = static_cast<gint64>(g_bytes_get_size(data_bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data_bytes);
  g_bytes_unref(data_bytes);
  webkit_uri_scheme_request_finish(request, stream, size, mime_for_asset(path ? path : "").c_str());
  g_object_unref(stream);
}

std::string GtkApp::app_url(const std::string& page) const {
  // For example, the page "index.html" gives APP_SCHEME, "://", APP_SCHEME_HOST and "/index.html"
  // joined together.
  return std::string(APP_SCHEME) + "://" + APP_SCHEME_HOST + "/" + page;
}

}  // namespace loomwise::shell
