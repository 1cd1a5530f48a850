// The one contract through which the control plane drives every compute
// target: the immutable request and result records exchanged with a backend
// (compute/contract_records.hpp), the `ComputeBackend` protocol with its
// eleven asynchronous operations, and `ArtifactTransport`, a verified file
// copy between two locations (compute/backend_protocol.hpp).
#pragma once

#include "compute/protocol/backend_protocol.hpp"
#include "compute/protocol/contract_records.hpp"
