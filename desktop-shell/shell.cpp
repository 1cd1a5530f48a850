#include "shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launch.hpp"
#include "site.hpp"
#include "webview_origins_values.hpp"

namespace quvela::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PRODUCT_NAME = "Quvela";
constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 820;
constexpr int WINDOW_MIN_WIDTH = 960;
constexpr int WINDOW_MIN_HEIGHT = 640;
// The bridge lives in a script world of its own: pages and frames in the
// default world cannot reach its handler.
constexpr const char* BRIDGE_WORLD = "quvela-bridge";
constexpr const char* BRIDGE_HANDLER = "quvela";

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// "quvela" and "localhost" out of "quvela://localhost".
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

// The fixed description of the application, built once on its own thread.
struct AppContext {
    std::unique_ptr<Site> site;
    std::string page_uri;
    std::string relay_script;
};

// Forwards the page's bridge messages to the native handler, stamped with
// the sender's origin and whether it is this top frame; the answer goes
// back over the port the page sent.
constexpr const char* RELAY_TEMPLATE = R"JS((() => {
  const APP_ORIGIN = "@ORIGIN@";
  if (window.top !== window || window.location.origin !== APP_ORIGIN) return;
  const handler = window.webkit.messageHandlers.@HANDLER@;
  window.addEventListener("message", (event) => {
    const data = event.data;
    if (!data || typeof data !== "object" || typeof data.quvelaInvoke !== "string") return;
    const port = event.ports && event.ports[0];
    if (!port) return;
    const message = {
      command: data.quvelaInvoke,
      args: data.args === undefined ? null : data.args,
      origin: String(event.origin),
      topFrame: event.source === window,
    };
    handler.postMessage(message).then(
      (value) => port.postMessage({ ok: true, value }),
      (error) => port.postMessage({ ok: false, error: String((error && error.message) || error) }));
  });
})();
)JS";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

AppContext build_context() {
    AppContext context;
    context.site = std::make_unique<Site>(site_files(), script_hashes());
    context.page_uri = app_prefix() + "index.html";
    context.relay_script = replace_all(replace_all(RELAY_TEMPLATE, "@ORIGIN@", WEBVIEW_SCHEME_ORIGIN),
                                       "@HANDLER@", BRIDGE_HANDLER);
    return context;
}

// Builds the context on a thread with an 8 MiB stack.
AppContext build_context_on_thread() {
    struct Job {
        AppContext context;
        bool failed = false;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u << 20);
    pthread_t thread;
    auto body = [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
            job->context = build_context();
        } catch (...) {
            job->failed = true;
        }
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, body, &job) != 0) fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (job.failed) {
        std::fprintf(stderr, "the generated application context failed during creation\n");
        std::_Exit(101);
    }
    return std::move(job.context);
}

struct Shell {
    AppContext context;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<ControlPlane> plane;
    GtkFileChooserNative* dialog = nullptr;
};

Shell* shell = nullptr;

// ---- serving the page -------------------------------------------------

void release_answer(gpointer data) {
    delete static_cast<std::shared_ptr<const std::string>*>(data);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
    std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = parsed ? g_uri_get_path(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    if (host != origin_host()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    SiteAnswer answer = shell->context.site->answer(path);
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
    if (answer.html) soup_message_headers_append(headers, "Content-Security-Policy", shell->context.site->csp().c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- the bridge ---------------------------------------------------------

std::string property_string(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string text;
    if (value && jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        text = raw;
        g_free(raw);
    }
    if (value) g_object_unref(value);
    return text;
}

bool property_true(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    bool result = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    return result;
}

void reply_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

struct DialogRequest {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bool multiple;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<DialogRequest*>(data);
    std::string json = "null";
    bool valid = true;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::string list;
        std::size_t count = 0;
        for (GSList* item = files; item; item = item->next) {
            auto* path = static_cast<char*>(item->data);
            if (!g_utf8_validate(path, -1, nullptr)) valid = false;
            if (count++) list += ',';
            append_json_string(list, path);
        }
        g_slist_free_full(files, g_free);
        if (count) json = request->multiple ? "[" + list + "]" : list;
    }
    if (valid) {
        reply_text(request->reply, request->context, json);
    } else {
        webkit_script_message_reply_return_error_message(request->reply, "the chosen path is not valid UTF-8");
    }
    webkit_script_message_reply_unref(request->reply);
    g_object_unref(request->context);
    delete request;
    g_object_unref(shell->dialog);
    shell->dialog = nullptr;
}

void open_dialog(JSCValue* args, WebKitScriptMessageReply* reply, JSCContext* context) {
    if (shell->dialog) {
        webkit_script_message_reply_return_error_message(reply, "a file dialog is already open");
        return;
    }
    bool is_object = args && jsc_value_is_object(args);
    bool directory = is_object && property_true(args, "directory");
    bool multiple = is_object && property_true(args, "multiple");
    std::string title = is_object ? property_string(args, "title") : "";
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? "Open" : title.c_str(), GTK_WINDOW(shell->window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (is_object) {
        JSCValue* filters = jsc_value_object_get_property(args, "filters");
        if (filters && jsc_value_is_array(filters)) {
            for (guint i = 0;; ++i) {
                JSCValue* entry = jsc_value_object_get_property_at_index(filters, i);
                if (!entry || !jsc_value_is_object(entry)) {
                    if (entry) g_object_unref(entry);
                    break;
                }
                GtkFileFilter* filter = gtk_file_filter_new();
                std::string name = property_string(entry, "name");
                gtk_file_filter_set_name(filter, name.c_str());
                JSCValue* extensions = jsc_value_object_get_property(entry, "extensions");
                for (guint j = 0; extensions && jsc_value_is_array(extensions); ++j) {
                    JSCValue* extension = jsc_value_object_get_property_at_index(extensions, j);
                    bool is_text = extension && jsc_value_is_string(extension);
                    if (is_text) {
                        char* raw = jsc_value_to_string(extension);
                        std::string pattern = std::string("*.") + raw;
                        g_free(raw);
                        gtk_file_filter_add_pattern(filter, pattern.c_str());
                    }
                    if (extension) g_object_unref(extension);
                    if (!is_text) break;
                }
                if (extensions) g_object_unref(extensions);
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
                g_object_unref(entry);
            }
        }
        if (filters) g_object_unref(filters);
    }
    auto* request = new DialogRequest{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), multiple};
    shell->dialog = dialog;
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---- downloads ------------------------------------------------------------

fs::path download_folder() {
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    fs::path folder = special ? fs::path(special) : fs::path(g_get_home_dir()) / "Downloads";
    g_mkdir_with_parents(folder.c_str(), 0700);
    return folder;
}

// The last component of a suggested name; hidden or empty names get a prefix.
std::string safe_download_name(std::string_view suggested) {
    std::string name = fs::path(std::string(suggested)).filename().string();
    if (name.empty() || name == "." || name == ".." || name.front() == '.') name = "download" + name;
    return name;
}

// `name` in `folder`, or "stem (n).ext" with the first n that is free.
fs::path free_target(const fs::path& folder, const std::string& name, int from = 1) {
    fs::path target = folder / name;
    fs::path stem = fs::path(name).stem(), extension = fs::path(name).extension();
    for (int n = from; fs::exists(fs::symlink_status(target)); ++n)
        target = folder / (stem.string() + " (" + std::to_string(n) + ")" + extension.string());
    return target;
}

// An artifact streamed from the control plane's download route straight to
// the download folder, hashed on the way: its bytes never enter the page, so
// a result of many gigabytes costs the page nothing. The file appears under
// its final name only once its size and SHA-256 match what the page listed.
struct StreamedDownload {
    std::string url, token, name, expected_sha256;
    fs::path folder;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    // results
    unsigned status = 0;
    std::string body;  // the route's answer when it refused
    std::string error;
    fs::path target;
    std::uint64_t size = 0;
    std::string sha256;
};

constexpr std::size_t STREAM_CHUNK = 1u << 20;
constexpr std::size_t REFUSAL_CAP = 64u << 10;

bool uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !g_ascii_isxdigit(text[i])) return false;
    }
    return true;
}

void stream_to_disk(StreamedDownload& d) {
    SoupSession* session = soup_session_new();
    soup_session_set_timeout(session, 0);
    SoupMessage* message = soup_message_new("GET", d.url.c_str());
    if (!message) {
        d.error = "The artifact address is not valid.";
        g_object_unref(session);
        return;
    }
    std::string bearer = "Bearer " + d.token;
    soup_message_headers_append(soup_message_get_request_headers(message), "Authorization", bearer.c_str());
    GError* error = nullptr;
    GInputStream* in = soup_session_send(session, message, nullptr, &error);
    if (!in) {
        d.error = "The control plane could not be reached. Check the connection and try again.";
        g_clear_error(&error);
        g_object_unref(message);
        g_object_unref(session);
        return;
    }
    d.status = soup_message_get_status(message);
    std::vector<char> buffer(STREAM_CHUNK);
    if (d.status != 200) {
        while (d.body.size() < REFUSAL_CAP) {
            gssize got = g_input_stream_read(in, buffer.data(), buffer.size(), nullptr, nullptr);
            if (got <= 0) break;
            d.body.append(buffer.data(), static_cast<std::size_t>(got));
        }
    } else {
        // A private temporary sibling, created exclusively; renamed into place
        // only when complete and matching.
        fs::path part;
        int fd = -1;
        for (int n = 0; fd < 0 && n < 100; ++n) {
            part = d.folder / ("." + d.name + "." + std::to_string(g_random_int()) + ".part");
            fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) {
            d.error = "The download folder cannot be written.";
        } else {
            GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
            bool ok = true;
            for (;;) {
                gssize got = g_input_stream_read(in, buffer.data(), buffer.size(), nullptr, &error);
                if (got < 0) {
                    d.error = "The artifact download was interrupted.";
                    g_clear_error(&error);
                    ok = false;
                    break;
                }
                if (got == 0) break;
                g_checksum_update(checksum, reinterpret_cast<const guchar*>(buffer.data()), got);
                for (gssize done = 0; done < got;) {
                    ssize_t put = ::write(fd, buffer.data() + done, static_cast<std::size_t>(got - done));
                    if (put < 0 && errno == EINTR) continue;
                    if (put <= 0) {
                        ok = false;
                        break;
                    }
                    done += put;
                }
                if (!ok) {
                    if (d.error.empty()) d.error = "The download folder cannot be written.";
                    break;
                }
                d.size += static_cast<std::uint64_t>(got);
            }
            d.sha256 = g_checksum_get_string(checksum);
            g_checksum_free(checksum);
            if (ok && ::fsync(fd) != 0) {
                d.error = "The download folder cannot be written.";
                ok = false;
            }
            ::close(fd);
            if (ok && !d.expected_sha256.empty() && g_ascii_strcasecmp(d.expected_sha256.c_str(), d.sha256.c_str()) != 0) {
                d.error = "The downloaded artifact does not match its listed SHA-256 digest; it was not kept.";
                ok = false;
            }
            // link() never replaces an existing file: a name taken meanwhile
            // moves on to the next free one.
            for (int n = 1; ok; ++n) {
                d.target = free_target(d.folder, d.name, n);
                if (::link(part.c_str(), d.target.c_str()) == 0) break;
                if (errno != EEXIST) {
                    d.error = "The download folder cannot be written.";
                    ok = false;
                }
            }
            ::unlink(part.c_str());
            if (ok) {
                int dir = ::open(d.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dir >= 0) {
                    ::fsync(dir);
                    ::close(dir);
                }
            }
        }
    }
    g_input_stream_close(in, nullptr, nullptr);
    g_object_unref(in);
    g_object_unref(message);
    g_object_unref(session);
}

// The route's own `detail` text when it gives one.
std::string refusal_text(JSCContext* context, const StreamedDownload& d) {
    std::string text;
    if (!d.body.empty() && g_utf8_validate(d.body.data(), static_cast<gssize>(d.body.size()), nullptr)) {
        JSCValue* parsed = jsc_value_new_from_json(context, d.body.c_str());
        if (parsed && jsc_value_is_object(parsed)) text = property_string(parsed, "detail");
        if (parsed) g_object_unref(parsed);
        jsc_context_clear_exception(context);
    }
    return text.empty() ? "Download failed (" + std::to_string(d.status) + ")" : text;
}

void on_streamed(GObject*, GAsyncResult* result, gpointer) {
    auto* d = static_cast<StreamedDownload*>(g_task_get_task_data(G_TASK(result)));
    if (d->error.empty() && d->status != 200) d->error = refusal_text(d->context, *d);
    if (d->error.empty()) {
        std::string json = "{\"path\":";
        append_json_string(json, d->target.string());
        json += ",\"size_bytes\":" + std::to_string(d->size) + ",\"sha256\":";
        append_json_string(json, d->sha256);
        json += "}";
        reply_text(d->reply, d->context, json);
    } else {
        webkit_script_message_reply_return_error_message(d->reply, d->error.c_str());
    }
}

void free_streamed(gpointer data) {
    auto* d = static_cast<StreamedDownload*>(data);
    webkit_script_message_reply_unref(d->reply);
    g_object_unref(d->context);
    delete d;
}

void download_artifact(JSCValue* args, WebKitScriptMessageReply* reply, JSCContext* context) {
    bool is_object = args && jsc_value_is_object(args);
    std::string job = is_object ? property_string(args, "jobId") : "";
    std::string artifact = is_object ? property_string(args, "artifactId") : "";
    std::string expected = is_object ? property_string(args, "sha256") : "";
    if (!shell->plane) {
        webkit_script_message_reply_return_error_message(
            reply, "state not managed for field `controlPlane` on command `artifact.download`");
        return;
    }
    if (!uuid_text(job) || !uuid_text(artifact)) {
        webkit_script_message_reply_return_error_message(reply, "artifact.download needs a job id and an artifact id");
        return;
    }
    if (!expected.empty() && (expected.size() != 64 || !std::all_of(expected.begin(), expected.end(), [](char c) { return g_ascii_isxdigit(c); }))) {
        webkit_script_message_reply_return_error_message(reply, "artifact.download: sha256 is not a hex digest");
        return;
    }
    const DesktopConfig& config = shell->plane->config();
    auto* d = new StreamedDownload;
    d->url = config.api_root + "/jobs/" + job + "/artifacts/" + artifact + "/download";
    d->token = config.launch_token;
    d->name = safe_download_name(is_object ? property_string(args, "fileName") : "");
    d->expected_sha256 = expected;
    d->folder = download_folder();
    d->reply = webkit_script_message_reply_ref(reply);
    d->context = JSC_CONTEXT(g_object_ref(context));
    GTask* task = g_task_new(nullptr, nullptr, on_streamed, nullptr);
    g_task_set_task_data(task, d, free_streamed);
    g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
        stream_to_disk(*static_cast<StreamedDownload*>(data));
    });
    g_object_unref(task);
}

#ifdef QUVELA_DESKTOP_TEST_COMMANDS
// The test build's report channel: one line appended to a file the test names.
void test_report(JSCValue* args, WebKitScriptMessageReply* reply, JSCContext* context) {
    const char* path = std::getenv("QUVELA_DESKTOP_TEST_REPORT");
    std::string line = args && jsc_value_is_object(args) ? property_string(args, "line") : "";
    if (path) std::ofstream(path, std::ios::app) << line << "\n" << std::flush;
    reply_text(reply, context, "null");
}
#endif

bool from_app_page(JSCValue* message) {
    const char* uri = webkit_web_view_get_uri(shell->view);
    return property_string(message, "origin") == WEBVIEW_SCHEME_ORIGIN && property_true(message, "topFrame") &&
           uri && std::string_view(uri).starts_with(app_prefix());
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    JSCContext* context = jsc_value_get_context(message);
    if (!jsc_value_is_object(message) || !from_app_page(message)) {
        webkit_script_message_reply_return_error_message(reply, "the bridge answers the application's own page only");
        return TRUE;
    }
    std::string command = property_string(message, "command");
    JSCValue* args = jsc_value_object_get_property(message, "args");
    if (command == "desktop_config") {
        if (shell->plane) {
            reply_text(reply, context, desktop_config_json(shell->plane->config()));
        } else {
            webkit_script_message_reply_return_error_message(
                reply, "state not managed for field `controlPlane` on command `desktop_config`");
        }
    } else if (command == "dialog.open") {
        open_dialog(args, reply, context);
    } else if (command == "artifact.download") {
        download_artifact(args, reply, context);
#ifdef QUVELA_DESKTOP_TEST_COMMANDS
    } else if (command == "test.report") {
        test_report(args, reply, context);
#endif
    } else {
        std::string text = "command " + command + " not found";
        webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
    if (args) g_object_unref(args);
    return TRUE;
}

// ---- navigation, downloads, dialogs, permissions ---------------------------

bool admitted_uri(std::string_view uri) {
    std::string prefix = app_prefix();
    return uri.starts_with(prefix) || uri.starts_with("blob:" + prefix);
}

// Navigations stay on the app's own pages. Frames made from inline markup
// (about:srcdoc, about:blank) load nothing and may exist; they are not the
// app's page for the bridge.
bool admitted_navigation(std::string_view uri) {
    return admitted_uri(uri) || uri == "about:srcdoc" || uri == "about:blank";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && admitted_navigation(uri)) webkit_policy_decision_use(decision);
            else webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_download(decision);
                return TRUE;
            }
            return FALSE;
        }
        default:
            return FALSE;
    }
}

// The page's downloads go to the user's download folder under the name the
// page suggests, cut to its last component and never over another file.
gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
    fs::path folder = download_folder();
    fs::path target = free_target(folder, safe_download_name(suggested ? suggested : ""));
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, target.c_str());
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (!uri || !admitted_uri(uri)) {
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// alert, confirm and prompt show nothing: the page asks inside itself.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(view);
    std::string text = title && *title ? title : std::string(PRODUCT_NAME);
    gtk_window_set_title(GTK_WINDOW(shell->window), text.c_str());
}

gboolean quit_loop(gpointer) {
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
}

void on_window_destroy(GtkWidget*, gpointer) {
    shell->window = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
}

// WebKit's own website data (the page's local storage) sits beside the
// control plane's data directory, never inside it.
WebKitWebsiteDataManager* website_data_manager() {
    try {
        fs::path data = resolve_data_directory();
        fs::path own = data.parent_path() / (data.filename().string() + "-webview");
        g_mkdir_with_parents(own.c_str(), 0700);
        return webkit_website_data_manager_new("base-data-directory", (own / "data").c_str(), "base-cache-directory",
                                               (own / "cache").c_str(), nullptr);
    } catch (const LaunchError&) {
        return webkit_website_data_manager_new_ephemeral();
    }
}

GdkPixbuf* window_icon() {
    std::string_view pixels = window_icon_rgba();
    GBytes* bytes = g_bytes_new_static(pixels.data(), pixels.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    return icon;
}

void create_window() {
    WebKitWebsiteDataManager* data = website_data_manager();
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    std::string scheme = origin_scheme();
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                         scheme.c_str());
    g_signal_connect(web_context, "download-started", G_CALLBACK(on_download_started), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_HANDLER, BRIDGE_WORLD);
    std::string signal_name = std::string("script-message-with-reply-received::") + BRIDGE_HANDLER;
    g_signal_connect(content, signal_name.c_str(), G_CALLBACK(on_bridge_message), nullptr);
    std::string pattern = app_prefix() + "*";
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        shell->context.relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, allow, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);

    WebKitSettings* settings = webkit_settings_new();
#ifdef QUVELA_DESKTOP_TEST_COMMANDS
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                               "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web_context);
    g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(shell->view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    g_signal_connect(shell->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(shell->view, "notify::title", G_CALLBACK(on_title_changed), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell->window = window;
    gtk_window_set_title(GTK_WINDOW(window), std::string(PRODUCT_NAME).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), WINDOW_WIDTH, WINDOW_HEIGHT);
    GdkGeometry hints{};
    hints.min_width = WINDOW_MIN_WIDTH;
    hints.min_height = WINDOW_MIN_HEIGHT;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_role(GTK_WINDOW(window), "main");
    GdkPixbuf* icon = window_icon();
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell->view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
    webkit_web_view_load_uri(shell->view, shell->context.page_uri.c_str());
}

// Launches the control plane; a failure ends the application before the
// page is shown.
void setup() {
    LaunchResult result = start_control_plane();
    if (!result.plane) fatal("Failed to setup app: error encountered during setup hook: " + result.error);
    shell->plane = std::move(result.plane);
    gtk_widget_show_all(shell->window);
}

}  // namespace

int run(int argc, char** argv) {
    static Shell instance;
    shell = &instance;
    instance.context = build_context_on_thread();

    if (!gtk_init_check(&argc, &argv))
        fatal("error while building the Quvela desktop application: cannot open the display");
    g_set_prgname("quvela-desktop");
    g_set_application_name(std::string(PRODUCT_NAME).c_str());

    struct sigaction action {};
    action.sa_handler = request_termination;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGTERM, &action, nullptr) != 0) fatal("unable to install the SIGTERM handler");
    try {
        std::thread([] { run_termination_watcher([] { g_idle_add(quit_loop, nullptr); }); }).detach();
    } catch (const std::system_error& error) {
        fatal(std::string("unable to start the termination watcher: ") + error.what());
    }

    // The window exists (and its page begins to load) before the setup
    // step; both run on this thread, so the page's first bridge call is
    // answered after the launch.
    create_window();
    setup();
    gtk_main();

    // The final exit: closing the window or the watcher's request.
    if (instance.plane) instance.plane->stop();
    if (instance.window) gtk_widget_destroy(instance.window);
    return 0;
}

}  // namespace quvela::desktop
