// The three provider job requests of a staged job: pure functions of the
// staged job, its stage and the profile, so that equal inputs give
// byte-identical canonical forms, which the gateways digest to recognise a
// repeated submission.
#pragma once

#include <cstdint>
#include <string>

#include "compute/cloud/stage.hpp"

namespace quvela::compute::cloud {

// The parameters of an AWS Batch SubmitJob call.
Json build_aws_batch_request(const StagedJob& staged, const CloudStage& stage, const AwsBatchProfileConfig& profile);
// The parent, job id and job body of a Google Cloud Batch CreateJob call.
Json build_gcp_batch_request(const StagedJob& staged, const CloudStage& stage, const GcpBatchProfileConfig& profile);
// One Azure Batch job with one task, in a provider-neutral form.
Json build_azure_batch_request(const StagedJob& staged, const CloudStage& stage,
                               const AzureBatchProfileConfig& profile);
// The request of the configuration's provider.
Json build_managed_batch_request(const StagedJob& staged, const CloudStage& stage,
                                 const ManagedProfileConfig& profile);

// The container image of the Google Cloud and Azure requests.
std::string _selected_image(const StagedJob& staged, const std::string& default_image);
// The smallest whole number of MiB not below `memory_gib` GiB.
std::int64_t memory_mib(double memory_gib);
// SHA-256 of the request's canonical JSON (sorted keys, no spaces, non-ASCII
// escaped), lower-case hexadecimal.
std::string request_digest(const Json& request);

}  // namespace quvela::compute::cloud
