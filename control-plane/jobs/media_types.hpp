// The media type of a result file, guessed from its name's extension with the
// platform's standard table (built-in entries and the system mime.types).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quvela::jobs {

// None when the extension is unknown. A compression suffix (".gz", ...) is
// looked through: "a.tar.gz" is "application/x-tar".
std::optional<std::string> guess_media_type(std::string_view file_name);

}  // namespace quvela::jobs
