#include "portable/errors.hpp"

#include "portable/error_kinds.hpp"

namespace quvela::worker {

Json parse_json_text(std::string_view text) {
    JsonParseOptions options;
    options.python_constants = true;
    // Values nest up to 513 levels deep, the limit the worker counts in values below the top.
    options.max_depth = 513;
    try {
        return parse_json(text, options);
    } catch (const ValueError&) {
        throw WorkerError(BAD_JSON, "invalid JSON");
    }
}

}  // namespace quvela::worker
