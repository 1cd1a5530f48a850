// Reading a request body into its RequestModel: the body must be JSON no
// deeper than the parser's cap, and every field error is reported at its
// location under "body". Failures are request-validation errors (422).
#pragma once

#include "api/http.hpp"
#include "api/requests.hpp"

namespace quvela::api {

// The JSON value of a body, or RequestValidationError.
Json parse_request_json(const HttpRequest& request);
// A record's ValidationError as a request-validation error under "body".
[[noreturn]] void rethrow_as_body_errors(const ValidationError& error);

template <RequestModel R>
R read_body(const HttpRequest& request) {
    Json json = parse_request_json(request);
    try {
        return domain::read<R>(json);
    } catch (const ValidationError& error) {
        rethrow_as_body_errors(error);
    }
}

}  // namespace quvela::api
