// The classes of a provider's refusal that the workspaces and gateways act
// on. Each provider's errors unit maps its own status numbers and error
// codes to one of them; everything above that unit asks the class, so that
// a provider's words are read in one place.
#pragma once

namespace quvela::compute::cloud {

enum class ProviderFailure {
    // Anything the callers do not tell apart: it propagates.
    other,
    // The object, job, task or log asked for is not there.
    not_found,
    // A conditional write found the name taken, or the object changed.
    exists,
    // The multipart upload named is no longer there (aborted or expired).
    upload_gone,
    // A ranged read starts at or past the end of what is there.
    beyond_end,
};

}  // namespace quvela::compute::cloud
