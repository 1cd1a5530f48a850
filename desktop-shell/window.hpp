// The main window: the web view of the app's page with its policies (the
// app's own pages only, no script dialogs, no permissions), its website data
// beside the control plane's data directory, the page's title and icon.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "bridge.hpp"
#include "site.hpp"

namespace quvela::desktop {

constexpr std::string_view PRODUCT_NAME = "Quvela";

struct Window {
    GtkWidget* window = nullptr;  // null once it is destroyed
    WebKitWebView* view = nullptr;
};

// Creates the window (not shown yet) serving `site`, with the bridge to
// `targets` (whose window and view it sets), and starts loading `page_uri`.
// Destroying the window ends the GTK main loop. `window`, `site` and
// `targets` must outlive it.
void create_window(Window& window, Site& site, BridgeTargets& targets, const std::string& page_uri);

}  // namespace quvela::desktop
