// Whether a run's file input can be read where the bundle builder will read
// it, told as a sentence that names the input and its file: a file moved or
// deleted after the run was drafted is reported before staging, not as a
// failed launch that names only an error kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quvela::workflows {

// Nothing for an input that is not a file URI or whose file can be read.
std::optional<std::string> input_file_problem(std::string_view logical_name, std::string_view uri);

}  // namespace quvela::workflows
