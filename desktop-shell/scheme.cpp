/*
 * Answers WebKit's requests on the app's own scheme out of the embedded site. serve_app_scheme
 * registers the handler with a pointer to the Site; a request's URI is then split, its host
 * compared with the configured origin, and its path given to Site::answer, whose status, body and
 * type become the response. The scheme, host and prefix helpers all read one origin constant, so
 * registration, the host check and admitted_uri agree with each other.
 */
#include "scheme.hpp"

#include <libsoup/soup.h>

#include <memory>

#include "webview_origins_values.hpp"

namespace quvela::desktop {

std::string origin_scheme() {
    std::string_view origin = WEBVIEW_SCHEME_ORIGIN;
    return std::string(origin.substr(0, origin.find(':')));
}

std::string origin_host() {
    std::string_view origin = WEBVIEW_SCHEME_ORIGIN;
    return std::string(origin.substr(origin.find("://") + 3));
}

std::string app_prefix() {
    return std::string(WEBVIEW_SCHEME_ORIGIN) + "/";
}

bool admitted_uri(std::string_view uri) {
    std::string prefix = app_prefix();
    return uri.starts_with(prefix) || uri.starts_with("blob:" + prefix);
}

namespace {

// Drops the one reference to the body that the handler put on the heap; runs when the last user of
// the GBytes lets go.
void release_answer(gpointer data) {
    delete static_cast<std::shared_ptr<const std::string>*>(data);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    Site& site = *static_cast<Site*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The path keeps its escapes here because Site::answer decodes them; decoding in both places
    // would turn "%2541" into "A".
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
    // A URI that does not parse leaves the host empty, so it fails the comparison below and gets
    // the same error as a foreign host.
    std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = parsed ? g_uri_get_path(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    if (host != origin_host()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    SiteAnswer answer = site.answer(path);
    // The GBytes points into the string without copying it, and WebKit may read the stream after
    // this function returns. The heap-held shared_ptr keeps the string alive until then, whether
    // or not the Site caches it.
    auto* holder = new std::shared_ptr<const std::string>(answer.body);
    GBytes* bytes = g_bytes_new_with_free_func((*holder)->data(), (*holder)->size(), release_answer, holder);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body->size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                          answer.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    // WebKit's nosniff check reads the type from the header map only.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    if (answer.html) soup_message_headers_append(headers, "Content-Security-Policy", site.csp().c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void serve_app_scheme(WebKitWebContext* context, Site& site) {
    const std::string scheme = origin_scheme();
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, &site, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                         scheme.c_str());
}

}  // namespace quvela::desktop
