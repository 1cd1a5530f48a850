// The AWS Batch request of a staged job: a pure function of the staged job,
// its stage and the profile (equal inputs give byte-identical canonical
// forms, which the gateway digests to recognise a repeated submission).
#pragma once

#include "compute/cloud/requests.hpp"

namespace quvela::compute::cloud::aws {

// The parameters of an AWS Batch SubmitJob call.
Json build_batch_request(const StagedJob& staged, const CloudStage& stage, const AwsBatchProfileConfig& profile);

}  // namespace quvela::compute::cloud::aws
