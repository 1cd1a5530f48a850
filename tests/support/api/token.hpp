// The launch token of every service a test or a benchmark starts, and the
// header that presents it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quvela::api::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// 64 URL-safe characters, as a real launch token has.
inline const std::string TEST_TOKEN = "quvela-test-token-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";

inline HeaderList auth() { return {{"Authorization", "Bearer " + TEST_TOKEN}}; }

}  // namespace quvela::api::testing
