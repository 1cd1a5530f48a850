// The check of a structure-prediction FASTA file before launch, which the
// workflow routes answer.
#pragma once

#include <string>

#include "api/http.hpp"
#include "api/requests.hpp"

namespace quvela::api {

// The FASTA check's answer for a `file://` URI; HttpError 422 with the
// reason when the file cannot be inspected. Runs the inspection on a
// worker thread.
asio::awaitable<FastaInspectionView> inspect_fasta_uri(std::string uri);

}  // namespace quvela::api
