/*
 * Shows the native file chooser for the page and answers when the user has chosen.
 * open_file_dialog builds the chooser from the page's arguments, stores the pending reply in a
 * DialogRequest and returns at once. GTK later calls on_dialog_response, which sends the answer
 * and releases what the request held. open_dialog links the two: it is set before the chooser is
 * shown and cleared after the answer, and while it is set further requests are refused.
 */
#include "dialogs.hpp"

#include <string>

#include "js_values.hpp"

namespace quvela::desktop {
namespace {

// The one file dialog that may be open.
GtkFileChooserNative* open_dialog = nullptr;

// What must survive between showing the chooser and its response. It owns one reference to the
// reply and one to the context, both given back in on_dialog_response.
struct DialogRequest {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bool multiple;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<DialogRequest*>(data);
    // Stays "null" for each response other than accept, so cancelling or closing the chooser is an
    // answer and not an error.
    std::string json = "null";
    bool valid = true;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::string list;
        std::size_t count = 0;
        for (GSList* item = files; item; item = item->next) {
            auto* path = static_cast<char*>(item->data);
            // File names on Linux are plain bytes, while the JSON answer has to be UTF-8. One bad
            // name fails the whole answer, but the loop goes on and the list is still freed below.
            if (!g_utf8_validate(path, -1, nullptr)) valid = false;
            if (count++) list += ',';
            append_json_string(list, path);
        }
        g_slist_free_full(files, g_free);
        // With `multiple` even a single path comes back inside a list; without it the path stands
        // alone. An accept without any file keeps "null".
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
    // GTK does not own a native chooser, so the reference from its creation is dropped here.
    // Clearing the pointer lets the next request open a dialog.
    g_object_unref(open_dialog);
    open_dialog = nullptr;
}

}  // namespace

void open_file_dialog(GtkWindow* parent, JSCValue* args, WebKitScriptMessageReply* reply, JSCContext* context) {
    // A second request is refused rather than queued, and the first dialog and its pending reply
    // stay untouched.
    if (open_dialog) {
        webkit_script_message_reply_return_error_message(reply, "a file dialog is already open");
        return;
    }
    bool is_object = args && jsc_value_is_object(args);
    bool directory = is_object && property_true(args, "directory");
    bool multiple = is_object && property_true(args, "multiple");
    std::string title = is_object ? property_string(args, "title") : "";
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? "Open" : title.c_str(), parent,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (is_object) {
        JSCValue* filters = jsc_value_object_get_property(args, "filters");
        if (filters && jsc_value_is_array(filters)) {
            // The array length is not read: an index past the end yields undefined, which is not
            // an object and ends the loop. An entry of another type ends it too, so filters after
            // it are dropped.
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
                // Stops in the same way at the first value that is not a string. An extension
                // "pdb" becomes the pattern "*.pdb", so extensions are given without the dot.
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
                // The chooser takes over the filter's floating reference, so it is not
                // unreferenced here.
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
                g_object_unref(entry);
            }
        }
        if (filters) g_object_unref(filters);
    }
    // The message handler returns before the user has chosen, so the reply and the context each
    // need a reference that lasts until the response.
    auto* request = new DialogRequest{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), multiple};
    open_dialog = dialog;
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace quvela::desktop
