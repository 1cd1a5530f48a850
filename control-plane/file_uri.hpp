// File URIs, both ways: the scheme test, the path a local "file:" URI
// names, and the URI of a path as Python's Path.as_uri writes it. The path
// of a URI (file_uri_to_path, take_uri_authority) is declared with the other
// edge checks in guards.hpp and defined here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "guards.hpp"

namespace quvela {

// The scheme (ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) before the first
// ":"), in lower case; nothing when the text has none.
std::optional<std::string> uri_scheme(std::string_view uri);

// Whether the URI's scheme is "file", in any case.
bool is_file_uri(std::string_view uri);

// "file://" and the path, percent-encoded as Python's Path.as_uri does
// (every byte but ASCII letters, digits and "/-._~").
std::string file_uri_of(const std::filesystem::path& path);

}  // namespace quvela
