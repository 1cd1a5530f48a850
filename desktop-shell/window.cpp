/*
 * Builds the program's GTK window around one WebKit view and answers that view's signals.
 * create_window prepares the website data store and the web context first, since the view takes
 * them at construction, then fills in the caller's Window and BridgeTargets and starts the load
 * last, when the handlers are already connected. The title and destroy handlers receive the
 * caller's Window by address, while the policy, dialog and permission handlers use no state of
 * their own.
 */
#include "window.hpp"

#include <filesystem>

#include "downloads.hpp"
#include "launch.hpp"
#include "scheme.hpp"

namespace quvela::desktop {
namespace {

namespace fs = std::filesystem;

constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 820;
constexpr int WINDOW_MIN_WIDTH = 960;
constexpr int WINDOW_MIN_HEIGHT = 640;

// Navigations stay on the app's own pages. Frames made from inline markup
// (about:srcdoc, about:blank) load nothing and may exist; they are not the
// app's page for the bridge.
bool admitted_navigation(std::string_view uri) {
    return admitted_uri(uri) || uri == "about:srcdoc" || uri == "about:blank";
}

// Returning TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's
// default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // A request without a URI is refused like a foreign one; the null test must come
            // first, because a string_view cannot be built from null.
            if (uri && admitted_navigation(uri)) webkit_policy_decision_use(decision);
            else webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Refused whatever the address, so a link or script that asks for a new window gets none,
        // even for the app's own pages.
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // Content the view cannot display becomes a download instead of a failed page;
            // displayable types fall through to the default.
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

// alert, confirm and prompt show nothing: the page asks inside itself.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    // A confirm is answered as cancelled. TRUE below keeps WebKit from showing its own dialog for
    // the other kinds too.
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    const Window& window = *static_cast<const Window*>(data);
    const char* title = webkit_web_view_get_title(view);
    // A missing or empty page title, as before the page has set one, falls back to the product
    // name.
    std::string text = title && *title ? title : std::string(PRODUCT_NAME);
    gtk_window_set_title(GTK_WINDOW(window.window), text.c_str());
}

void on_window_destroy(GtkWidget*, gpointer data) {
    static_cast<Window*>(data)->window = nullptr;
    // gtk_main_quit may be called only while a main loop runs, so a window destroyed before
    // gtk_main starts skips it.
    if (gtk_main_level() > 0) gtk_main_quit();
}

// WebKit's own website data (the page's local storage) sits beside the
// control plane's data directory, never inside it.
WebKitWebsiteDataManager* website_data_manager() {
    try {
        fs::path data = resolve_data_directory();
        // The folder is a sibling named after the data directory: for /a/state it is
        // /a/state-webview, with "data" and "cache" inside it.
        fs::path own = data.parent_path() / (data.filename().string() + "-webview");
        g_mkdir_with_parents(own.c_str(), 0700);
        return webkit_website_data_manager_new("base-data-directory", (own / "data").c_str(), "base-cache-directory",
                                               (own / "cache").c_str(), nullptr);
    } catch (const LaunchError&) {
        // Without a resolvable data directory the window still opens, but its website data lives
        // in memory and ends with the process.
        return webkit_website_data_manager_new_ephemeral();
    }
}

GdkPixbuf* window_icon() {
    std::string_view pixels = window_icon_rgba();
    // The bytes are wrapped, not copied, so the pixels must stay in place as long as the icon
    // does; the generated array is static. The pixbuf takes its own reference, which lets this one
    // go at once. A row is 32 * 4 = 128 bytes without padding, the layout the embed step writes.
    GBytes* bytes = g_bytes_new_static(pixels.data(), pixels.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    return icon;
}

}  // namespace

void create_window(Window& shell_window, Site& site, BridgeTargets& targets, const std::string& page_uri) {
    WebKitWebsiteDataManager* data = website_data_manager();
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    serve_app_scheme(web_context, site);
    route_page_downloads(web_context);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    install_bridge(content, targets);

    WebKitSettings* settings = webkit_settings_new();
#ifdef QUVELA_DESKTOP_TEST_COMMANDS
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                               "user-content-manager", content, "settings", settings, nullptr));
    // The view holds its own references to these three by now, so the ones from their creation are
    // dropped.
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web_context);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), &shell_window);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell_window.window = window;
    shell_window.view = view;
    targets.window = GTK_WINDOW(window);
    targets.view = view;
    // PRODUCT_NAME is a string_view, which promises no terminating null, hence the std::string
    // copy for the C call.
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
    // The new view has a floating reference, which the container takes over; from here the window
    // owns it.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &shell_window);
    webkit_web_view_load_uri(view, page_uri.c_str());
}

}  // namespace quvela::desktop
