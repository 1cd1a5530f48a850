#include "api/request_body.hpp"

namespace quvela::api {

Json parse_request_json(const HttpRequest& request) {
    if (request.body.empty())
        throw RequestValidationError({FieldError{{"body"}, "Field required", "missing"}});
    try {
        return parse_json(request.body);
    } catch (const ValueError& error) {
        // The parser's own text may quote the body; only the depth refusal
        // is named, the rest is one fixed message.
        std::string_view text = error.what();
        std::string message = text.find("nesting deeper") != std::string_view::npos
                                  ? "JSON nesting is deeper than " + std::to_string(JsonParseOptions{}.max_depth) +
                                        " levels"
                                  : "JSON decode error";
        throw RequestValidationError({FieldError{{"body"}, std::move(message), "json_invalid"}});
    }
}

void rethrow_as_body_errors(const ValidationError& error) {
    std::vector<FieldError> errors = error.errors();
    for (FieldError& item : errors) item.loc.insert(item.loc.begin(), "body");
    throw RequestValidationError(std::move(errors));
}

}  // namespace quvela::api
