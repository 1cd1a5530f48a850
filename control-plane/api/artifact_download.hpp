// Sending a verified artifact to the client. The file is opened once without
// following links; every check after the open (regular file, location inside
// the artifact root, size and SHA-256) reads that descriptor, and the bytes
// sent come from the same descriptor, so a file swapped in after the checks
// is never sent in place of the one that was checked.
#pragma once

#include "api/http.hpp"
#include "core/uuid.hpp"

namespace quvela::api {

struct AppState;

// The route's whole answer: the file as a streamed body with its headers,
// or an HttpError (404, 409, 410).
asio::awaitable<HttpResponse> download_artifact(const AppState& state, Uuid job_id, Uuid artifact_id);

}  // namespace quvela::api
