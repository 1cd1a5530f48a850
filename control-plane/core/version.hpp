// The application version both programs carry. It is written into bundle
// manifests, provenance records, backup metadata, reports and support bundles.
#pragma once

#include <string_view>

namespace quvela {

inline constexpr std::string_view APP_VERSION = "0.1.0";

}  // namespace quvela
