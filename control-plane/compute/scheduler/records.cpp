// The one unit where the scheduler area's records are read, checked and written.
#include "compute/scheduler/pbs.hpp"
#include "compute/scheduler/queue_scheduler.hpp"
#include "compute/scheduler/slurm.hpp"
#include "domain/record_impl.hpp"

template struct quvela::domain::RecordIo<quvela::compute::scheduler::SlurmProfileConfig>;
template struct quvela::domain::RecordIo<quvela::compute::scheduler::PbsProfileConfig>;
template struct quvela::domain::RecordIo<quvela::compute::scheduler::QueueSchedulerProfileConfig>;
