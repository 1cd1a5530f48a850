// Credentials or a token that a store renews through the chain it first
// took them from, so that the job's command may run as long as it needs and
// its uploads still go out: the holder the control plane renews with, kept
// on while a renewal fails for a reason of the worker's own.
#pragma once

#include "compute/cloud/renewing.hpp"
#include "portable/errors.hpp"

namespace quvela::worker {

template <class T>
using Expiring = compute::cloud::Expiring<T>;
using compute::cloud::RENEW_BEFORE_EXPIRY;
template <class T>
using Renewing = compute::cloud::Renewing<T, WorkerError>;

}  // namespace quvela::worker
