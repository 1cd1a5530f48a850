/*
 * Saves files to the user's download folder by two routes. For an artifact, download_artifact
 * checks the page's arguments, packs them into a StreamedDownload and hands it to a GTask;
 * stream_to_disk does the blocking network and disk work on a worker thread, and on_streamed then
 * answers the page in the main context that started the task. The worker touches plain fields and
 * leaves the reply and the JavaScript context alone, as those belong to the starting thread. For a
 * page download WebKit does the transfer, and the signal handlers here decide whether it may run
 * and where it lands.
 */
#include "downloads.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <libsoup/soup.h>

#include "download_file.hpp"
#include "js_values.hpp"
#include "scheme.hpp"

namespace quvela::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* FOLDER_NOT_WRITABLE = "The download folder cannot be written.";

// Falls back to Downloads under the home directory when no download folder is configured for the
// user. Mode 0700 applies to directories created here; an existing folder keeps its own.
fs::path download_folder() {
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    fs::path folder = special ? fs::path(special) : fs::path(g_get_home_dir()) / "Downloads";
    g_mkdir_with_parents(folder.c_str(), 0700);
    return folder;
}

// An artifact streamed from the control plane's download route straight to
// the download folder, hashed on the way: its bytes never enter the page, so
// a result of many gigabytes costs the page nothing. The file appears under
// its final name only once its size and SHA-256 match what the page listed.
struct StreamedDownload {
    // Filled in before the worker starts and only read after that.
    std::string url, token, name, expected_sha256;
    fs::path folder;
    // Counted references taken in download_artifact and dropped in free_streamed, so both outlast
    // the bridge call that asked for the download.
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    // results
    unsigned status = 0;
    std::string body;  // the route's answer when it refused
    // Empty means nothing has failed so far; on_streamed chooses between an answer and an error by
    // it.
    std::string error;
    fs::path target;
    std::uint64_t size = 0;
    std::string sha256;
};

constexpr std::size_t STREAM_CHUNK = 1u << 20;
// A refusal is kept in memory, so reading stops once this much has arrived.
constexpr std::size_t REFUSAL_CAP = 64u << 10;

// Accepts the 8-4-4-4-12 layout: 36 characters with dashes at 8, 13, 18 and 23 and hex digits of
// either case elsewhere. The ids are pasted into a URL path unescaped, so this check is what keeps
// slashes, dots and query marks out of it.
bool uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !g_ascii_isxdigit(text[i])) return false;
    }
    return true;
}

// Runs on the worker thread and leaves its outcome in `d`: an error text, a refusing status with
// its body, or the target, size and digest. Each exit releases the GLib objects made up to that
// point.
void stream_to_disk(StreamedDownload& d) {
    SoupSession* session = soup_session_new();
    // Zero turns off the socket timeout, so a route that pauses during a long transfer is not cut
    // off.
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
    // The refusal is stored raw, because reading its JSON takes the JavaScript context, which this
    // thread must not use.
    if (d.status != 200) {
        while (d.body.size() < REFUSAL_CAP) {
            gssize got = g_input_stream_read(in, buffer.data(), buffer.size(), nullptr, nullptr);
            if (got <= 0) break;
            d.body.append(buffer.data(), static_cast<std::size_t>(got));
        }
    } else {
        // A private temporary sibling, created exclusively; published only
        // when complete and matching.
        DownloadFile file(d.folder, d.name);
        if (!file.open()) {
            d.error = FOLDER_NOT_WRITABLE;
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
                // Zero is the end of the stream; a negative count was an error and is handled
                // above.
                if (got == 0) break;
                g_checksum_update(checksum, reinterpret_cast<const guchar*>(buffer.data()), got);
                if (!file.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
                    d.error = FOLDER_NOT_WRITABLE;
                    ok = false;
                    break;
                }
                d.size += static_cast<std::uint64_t>(got);
            }
            // The string belongs to the checksum, so it is copied before the free. Asking for it
            // also closes the checksum to further updates.
            d.sha256 = g_checksum_get_string(checksum);
            g_checksum_free(checksum);
            if (ok && !file.close_synced()) {
                d.error = FOLDER_NOT_WRITABLE;
                ok = false;
            }
            // An empty expectation skips the comparison. Case is ignored because GChecksum writes
            // lowercase hex while the page may pass uppercase.
            if (ok && !d.expected_sha256.empty() && g_ascii_strcasecmp(d.expected_sha256.c_str(), d.sha256.c_str()) != 0) {
                d.error = "The downloaded artifact does not match its listed SHA-256 digest; it was not kept.";
                ok = false;
            }
            if (ok) {
                // A folder that cannot be synced may lose the file in a
                // crash: the download has failed, whatever its bytes.
                if (auto target = file.publish()) d.target = *target;
                else d.error = FOLDER_NOT_WRITABLE;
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
    // The body comes off the network, so its encoding is checked before it goes to the JSON
    // parser.
    if (!d.body.empty() && g_utf8_validate(d.body.data(), static_cast<gssize>(d.body.size()), nullptr)) {
        JSCValue* parsed = jsc_value_new_from_json(context, d.body.c_str());
        if (parsed && jsc_value_is_object(parsed)) text = property_string(parsed, "detail");
        if (parsed) g_object_unref(parsed);
        // Text that is not JSON leaves an exception on the page's context; it is cleared so that
        // later calls do not find it.
        jsc_context_clear_exception(context);
    }
    // A 404 without a usable detail reads "Download failed (404)".
    return text.empty() ? "Download failed (" + std::to_string(d.status) + ")" : text;
}

void on_streamed(GObject*, GAsyncResult* result, gpointer) {
    auto* d = static_cast<StreamedDownload*>(g_task_get_task_data(G_TASK(result)));
    // A failure before any response leaves status 0 with an error already set, so that text is
    // kept and the refusal body is consulted only when nothing else went wrong.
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

// Runs when the last reference to the task goes, after on_streamed has used the reply and the
// context.
void free_streamed(gpointer data) {
    auto* d = static_cast<StreamedDownload*>(data);
    webkit_script_message_reply_unref(d->reply);
    g_object_unref(d->context);
    delete d;
}

}  // namespace

void download_artifact(const DesktopConfig& config, JSCValue* args, WebKitScriptMessageReply* reply,
                       JSCContext* context) {
    bool is_object = args && jsc_value_is_object(args);
    std::string job = is_object ? property_string(args, "jobId") : "";
    std::string artifact = is_object ? property_string(args, "artifactId") : "";
    std::string expected = is_object ? property_string(args, "sha256") : "";
    // Arguments that are not an object gave empty strings above, so they are refused here as well.
    if (!uuid_text(job) || !uuid_text(artifact)) {
        webkit_script_message_reply_return_error_message(reply, "artifact.download needs a job id and an artifact id");
        return;
    }
    // The digest is optional, but one that is given must have 64 hex digits: 256 bits at four bits
    // each.
    if (!expected.empty() && (expected.size() != 64 || !std::all_of(expected.begin(), expected.end(), [](char c) { return g_ascii_isxdigit(c); }))) {
        webkit_script_message_reply_return_error_message(reply, "artifact.download: sha256 is not a hex digest");
        return;
    }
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
    // Nothing is returned through the task itself: when the function ends, GTask completes and
    // on_streamed reads the results from the task data.
    g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
        stream_to_disk(*static_cast<StreamedDownload*>(data));
    });
    // The running task holds its own reference, so the one from g_task_new can go at once.
    g_object_unref(task);
}

namespace {

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
    fs::path folder = download_folder();
    fs::path target = free_download_target(folder, safe_download_name(suggested ? suggested : ""));
    // If a file takes the chosen name before WebKit creates it, the download fails instead of
    // replacing that file.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, target.c_str());
    // TRUE marks the destination as decided and stops further handlers of the signal.
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    // A request without an address is treated like one that is not admitted. The destination
    // handler is connected after this test, so a cancelled download gets no target here.
    if (!uri || !admitted_uri(uri)) {
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace

void route_page_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace quvela::desktop
