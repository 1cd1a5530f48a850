// The schedulers the scheduler backend speaks, and the dialect of each.
#pragma once

#include <array>
#include <memory>

#include "compute/scheduler/scheduler_backend.hpp"

namespace quvela::compute::scheduler {

inline constexpr std::array<ComputeBackendType, 5> SCHEDULER_TYPES = {
    ComputeBackendType::slurm, ComputeBackendType::pbs, ComputeBackendType::lsf, ComputeBackendType::sge,
    ComputeBackendType::htcondor};

// A new dialect of the scheduler `type` (one of SCHEDULER_TYPES); ValueError
// for a backend type that is no batch scheduler.
std::unique_ptr<SchedulerDialect> make_dialect(ComputeBackendType type);

}  // namespace quvela::compute::scheduler
