// What the orchestrator is given to work with, as the application assembles
// it: the bundle build and the backends. Light on purpose, so that the HTTP
// layer can name them without the orchestrator's headers.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "domain/enums.hpp"

namespace quvela::compute {
class ComputeBackend;
struct JobBundle;
}  // namespace quvela::compute
namespace quvela::domain {
struct RunSpec;
}

namespace quvela::jobs {

// Compiles a run into its job bundle; blocking, so it is called on the worker pool.
using BundleBuild = std::function<compute::JobBundle(const domain::RunSpec&)>;
// One backend object per backend type this build can drive.
using BackendMap = std::map<domain::ComputeBackendType, std::shared_ptr<compute::ComputeBackend>>;

}  // namespace quvela::jobs
