// File URIs, both ways: the scheme test, the path a local "file:" URI
// names, and the URI of a path as Python's Path.as_uri writes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quvela {

// The scheme (ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) before the first
// ":"), in lower case; nothing when the text has none.
std::optional<std::string> uri_scheme(std::string_view uri);

// Whether the URI's scheme is "file", in any case.
bool is_file_uri(std::string_view uri);

// "file://" and the path, percent-encoded as Python's Path.as_uri does
// (every byte but ASCII letters, digits and "/-._~").
std::string file_uri_of(const std::filesystem::path& path);

// A "file:" URI with an empty or "localhost" authority, no parameters, query
// or fragment, percent-decoded, "~" expanded. The result is always absolute
// ("value must be an unqualified local file URI" otherwise).
std::filesystem::path file_uri_to_path(std::string_view uri);

// Takes the authority ("//host", up to the path, query or fragment) off the
// front of what follows a URI's scheme and its colon; empty when there is
// none. `rest` keeps the path, query and fragment.
std::string_view take_uri_authority(std::string_view& rest);

}  // namespace quvela
