// JSON Schema 2020-12 validation over quvela::Json for the keywords that the
// workflow catalogue uses. A schema is compiled once; a keyword outside that
// set is refused when compiling instead of being ignored, so a schema can never
// quietly mean less than it says.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "portable/json.hpp"

namespace quvela::workflows {

// A location inside an instance: member names and array positions.
using JsonPathElement = std::variant<std::string, std::size_t>;
using JsonPath = std::vector<JsonPathElement>;

// Element by element: names by code point, positions numerically, a path
// before its extensions.
bool path_less(const JsonPath& a, const JsonPath& b);
// The elements joined by "." ("box_size.1"); empty for the root.
std::string path_text(const JsonPath& path);

struct SchemaError {
    JsonPath path;  // where in the instance
    std::string message;
};

// A schema that is not a valid 2020-12 schema for this validator.
QUVELA_ERROR_KIND(InvalidSchemaError, ValueError);

inline constexpr const char* DRAFT_202012 = "https://json-schema.org/draft/2020-12/schema";

class JsonSchema {
public:
    // Throws InvalidSchemaError for an ill-formed schema or an unknown keyword.
    explicit JsonSchema(const Json& schema);

    // Every error, depth first, keywords in the schema's order.
    std::vector<SchemaError> validate(const Json& instance) const;
    bool is_valid(const Json& instance) const;

    struct Node;

private:
    std::shared_ptr<const Node> root_;
};

// Exact numeric order of two JSON numbers (integers of any size and doubles):
// negative, zero or positive.
int compare_numbers(const Json& a, const Json& b);

}  // namespace quvela::workflows
