// Downloads into the user's download folder: the page's own (blob and
// same-app files WebKit saves) and the control plane's artifacts, streamed
// to disk by the shell so their bytes never pass through the page.
#pragma once

#include <webkit2/webkit2.h>

#include "launch.hpp"

namespace quvela::desktop {

// The page's downloads go to the download folder under the name the page
// suggests, cut to its last component and never over another file; any
// other download is cancelled.
void route_page_downloads(WebKitWebContext* context);

// artifact.download {jobId, artifactId, fileName, sha256}: streams the
// artifact from the control plane described by `config` and answers
// {path, size_bytes, sha256}, or the reason it was not kept.
void download_artifact(const DesktopConfig& config, JSCValue* args, WebKitScriptMessageReply* reply,
                       JSCContext* context);

}  // namespace quvela::desktop
