// What a capability discovery may find wrong with a target as its profile
// names it. These findings mean that no run can run there: every job is
// staged into the profile's bucket or container and submitted to its queue,
// definition or pool. Discovery tells them as warnings, because the target
// answered; the environment check and the profile's live check must not call
// the target ready while one stands. Every other warning is advice.
#pragma once

#include <string_view>

namespace quvela::compute {

inline constexpr std::string_view AWS_QUEUE_MISSING = "AWS Batch job queue was not found in the configured region.";
// A disabled queue takes no new job; an invalid one runs none.
inline constexpr std::string_view AWS_QUEUE_UNUSABLE = "AWS Batch job queue is not ENABLED and VALID.";
inline constexpr std::string_view AWS_DEFINITION_MISSING = "AWS Batch job definition was not found or is not active.";
inline constexpr std::string_view GCS_BUCKET_MISSING = "Cloud Storage bucket was not found.";
// A pool that is not active is being deleted: its tasks never start.
inline constexpr std::string_view AZURE_POOL_INACTIVE = "Azure Batch pool is not active.";
inline constexpr std::string_view AZURE_CONTAINER_MISSING =
    "Azure Blob container was not found in the configured storage account.";

inline constexpr std::string_view RUN_STOPPING_FINDINGS[] = {
    AWS_QUEUE_MISSING,  AWS_QUEUE_UNUSABLE,  AWS_DEFINITION_MISSING,
    GCS_BUCKET_MISSING, AZURE_POOL_INACTIVE, AZURE_CONTAINER_MISSING,
};

// Whether a discovery warning means that no run can run on the target.
constexpr bool stops_every_run(std::string_view warning) {
    for (std::string_view finding : RUN_STOPPING_FINDINGS)
        if (finding == warning) return true;
    return false;
}

}  // namespace quvela::compute
