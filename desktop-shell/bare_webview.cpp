// The bench's baseline: a bare WebKitGTK window serving the same embedded
// page from the same scheme, with nothing else of the shell (no control
// plane, no bridge). Writes "loaded" to $QUVELA_DESKTOP_TEST_REPORT when the
// page has finished loading.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "site.hpp"

namespace {

// Set by main before the view loads anything, since serve dereferences it without a check.
std::unique_ptr<quvela::desktop::Site> site;

// Runs when the last reference to the GBytes goes away and drops the share of the body that serve
// put on the heap.
void release(gpointer data) {
    delete static_cast<std::shared_ptr<const std::string>*>(data);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    auto answer = site->answer(webkit_uri_scheme_request_get_path(request));
    // The GBytes points into the body instead of copying it, and WebKit may read the stream after
    // serve has returned, so a heap-held shared_ptr keeps the body alive until release runs.
    auto* holder = new std::shared_ptr<const std::string>(answer.body);
    GBytes* bytes = g_bytes_new_with_free_func((*holder)->data(), (*holder)->size(), release, holder);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body->size()));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    // The response takes ownership of the headers, which is why they have no unref below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request, response and stream hold their own references by now, so these calls give up
    // just the ones serve created.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    // The signal also fires when a load starts, is redirected and is committed; those stages are
    // ignored.
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (const char* path = std::getenv("QUVELA_DESKTOP_TEST_REPORT")) std::ofstream(path, std::ios::app) << "loaded\n";
}

}  // namespace

int main(int argc, char** argv) {
    site = std::make_unique<quvela::desktop::Site>(quvela::desktop::site_files(), quvela::desktop::script_hashes());
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "quvela", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "quvela");
    // The web context can be set only while the view is being constructed, so it is passed as a
    // property here.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quvela://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
