// The two origins under which the desktop webview serves the web UI: the
// application's own URL scheme and the http form on its local host name. The
// control plane admits cross-origin requests from exactly these, and the page
// recognises the desktop shell by them; their values come from
// webview-origins.json at the repository root, which the shell reads too.
#pragma once

#include <array>
#include <string_view>

#include "webview_origins_values.hpp"

namespace quvela {

inline constexpr std::array<std::string_view, 2> WEBVIEW_ORIGINS = {WEBVIEW_SCHEME_ORIGIN,
                                                                    WEBVIEW_HTTP_ORIGIN};

}  // namespace quvela
