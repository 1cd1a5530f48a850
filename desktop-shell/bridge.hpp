// The bridge between the page and the shell: a relay script in a script
// world of its own stamps each message with its sender's origin, and the
// handler answers only the app's own top frame (desktop_config,
// dialog.open, artifact.download).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "launch.hpp"

namespace quvela::desktop {

// What the bridge's commands reach. `plane` is null until the setup step
// has launched the control plane.
struct BridgeTargets {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    const ControlPlane* plane = nullptr;
};

// Registers the handler and injects the relay into the app's top frames;
// `targets` must outlive `content`.
void install_bridge(WebKitUserContentManager* content, BridgeTargets& targets);

}  // namespace quvela::desktop
