/*
 * Turns a backend type into a newly built dialect object, and throws for a type with none. Nothing
 * is cached here: HtcondorDialect remembers how long jobs have been held, so its limit counts only
 * while the caller keeps asking the same object.
 */
#include "compute/scheduler/dialects.hpp"

#include "compute/scheduler/htcondor.hpp"
#include "compute/scheduler/lsf.hpp"
#include "compute/scheduler/pbs.hpp"
#include "compute/scheduler/sge.hpp"
#include "compute/scheduler/slurm.hpp"

namespace quvela::compute::scheduler {

std::unique_ptr<SchedulerDialect> make_dialect(ComputeBackendType type) {
    switch (type) {
        case ComputeBackendType::slurm: return std::make_unique<SlurmDialect>();
        case ComputeBackendType::pbs: return std::make_unique<PbsDialect>();
        case ComputeBackendType::lsf: return std::make_unique<LsfDialect>();
        case ComputeBackendType::sge: return std::make_unique<SgeDialect>();
        case ComputeBackendType::htcondor: return std::make_unique<HtcondorDialect>();
        default: break;
    }
    throw ValueError("no scheduler dialect for backend type " + std::string(domain::to_text(type)));
}

}  // namespace quvela::compute::scheduler
