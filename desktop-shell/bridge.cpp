/*
 * Carries commands from the page to native code and brings the answers back. The page posts a
 * window message with a port; the relay adds the sender's origin and frame and passes it to the
 * native handler, which checks both before it dispatches on the command name. A reply resolves the
 * relay's promise and reaches the port as ok true, while an error message rejects it and arrives
 * as ok false. The handler keeps no state of its own: it reads the shared BridgeTargets afresh for
 * each message.
 */
#include "bridge.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "dialogs.hpp"
#include "downloads.hpp"
#include "js_values.hpp"
#include "scheme.hpp"
#include "webview_origins_values.hpp"

namespace quvela::desktop {
namespace {

// The bridge lives in a script world of its own: pages and frames in the
// default world cannot reach its handler.
constexpr const char* BRIDGE_WORLD = "quvela-bridge";
constexpr const char* BRIDGE_HANDLER = "quvela";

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

// Resumes the search after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

#ifdef QUVELA_DESKTOP_TEST_COMMANDS
// The test build's report channel: one line appended to a file the test names.
void test_report(JSCValue* args, WebKitScriptMessageReply* reply, JSCContext* context) {
    const char* path = std::getenv("QUVELA_DESKTOP_TEST_REPORT");
    std::string line = args && jsc_value_is_object(args) ? property_string(args, "line") : "";
    if (path) std::ofstream(path, std::ios::app) << line << "\n" << std::flush;
    // The page is answered even when no report file is named, so its promise does not stay
    // pending.
    reply_text(reply, context, "null");
}
#endif

// Combines two stamps from the relay, origin and topFrame, with the address the view shows at this
// moment. A view without an address yet has a null uri and is refused.
bool from_app_page(const BridgeTargets& targets, JSCValue* message) {
    const char* uri = webkit_web_view_get_uri(targets.view);
    return property_string(message, "origin") == WEBVIEW_SCHEME_ORIGIN && property_true(message, "topFrame") &&
           uri && std::string_view(uri).starts_with(app_prefix());
}

// Returning TRUE tells WebKit that the reply is taken care of, so each branch must answer it or
// pass it to a function that will.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    // The struct is held by pointer, so a plane set after install_bridge is seen by the next
    // message.
    const BridgeTargets& targets = *static_cast<const BridgeTargets*>(data);
    JSCContext* context = jsc_value_get_context(message);
    if (!jsc_value_is_object(message) || !from_app_page(targets, message)) {
        webkit_script_message_reply_return_error_message(reply, "the bridge answers the application's own page only");
        return TRUE;
    }
    std::string command = property_string(message, "command");
    // This is a new reference, released at the end; the command functions just borrow it. The
    // relay turns missing arguments into a JavaScript null, so they must expect a value that is
    // not an object.
    JSCValue* args = jsc_value_object_get_property(message, "args");
    if (command == "desktop_config") {
        // The plane stays null until it has been launched, and a page that asks earlier gets an
        // error it can show or retry on.
        if (targets.plane) {
            reply_text(reply, context, desktop_config_json(targets.plane->config()));
        } else {
            webkit_script_message_reply_return_error_message(
                reply, "state not managed for field `controlPlane` on command `desktop_config`");
        }
    } else if (command == "dialog.open") {
        open_file_dialog(targets.window, args, reply, context);
    } else if (command == "artifact.download") {
        if (targets.plane) {
            download_artifact(targets.plane->config(), args, reply, context);
        } else {
            webkit_script_message_reply_return_error_message(
                reply, "state not managed for field `controlPlane` on command `artifact.download`");
        }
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

}  // namespace

void install_bridge(WebKitUserContentManager* content, BridgeTargets& targets) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_HANDLER, BRIDGE_WORLD);
    // The handler name is the signal's detail, so messages for other handler names do not arrive
    // here.
    std::string signal_name = std::string("script-message-with-reply-received::") + BRIDGE_HANDLER;
    g_signal_connect(content, signal_name.c_str(), G_CALLBACK(on_bridge_message), &targets);
    const std::string script = replace_all(replace_all(RELAY_TEMPLATE, "@ORIGIN@", WEBVIEW_SCHEME_ORIGIN),
                                           "@HANDLER@", BRIDGE_HANDLER);
    // The trailing star makes the relay run on pages below the app prefix and nowhere else.
    std::string pattern = app_prefix() + "*";
    const char* allow[] = {pattern.c_str(), nullptr};
    // Injection at document start puts the listener in place before the page's own scripts can
    // post a message. The world must be the one the handler was registered in, or the relay would
    // not find it.
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, allow, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    // The content manager keeps its own reference to the script.
    webkit_user_script_unref(relay);
}

}  // namespace quvela::desktop
