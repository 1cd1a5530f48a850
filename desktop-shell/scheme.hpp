// The app's own URI scheme: the embedded page served from
// "quvela://localhost" with its security headers, and the addresses that
// count as the app's own.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "site.hpp"

namespace quvela::desktop {

// "quvela" and "localhost" out of "quvela://localhost", and the page's
// prefix "quvela://localhost/".
std::string origin_scheme();
std::string origin_host();
std::string app_prefix();

// An address of the app's own pages or of a blob they made.
bool admitted_uri(std::string_view uri);

// Serves `site` (which must outlive `context`) on the app's scheme.
void serve_app_scheme(WebKitWebContext* context, Site& site);

}  // namespace quvela::desktop
