// The bridge's file dialog: the native chooser over the window, one at a
// time, answering the page with the chosen path or paths as JSON.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quvela::desktop {

// dialog.open {title, directory, multiple, filters: [{name, extensions}]}:
// null when cancelled, a path, or a list of paths with `multiple`.
void open_file_dialog(GtkWindow* parent, JSCValue* args, WebKitScriptMessageReply* reply, JSCContext* context);

}  // namespace quvela::desktop
