// The one place where the backend contract's records are read, checked and written: one unit, so
// that the record headers are compiled once for all of them.
#include "compute/protocol/contract_records.hpp"
#include "domain/record_impl.hpp"

template struct quvela::domain::RecordIo<quvela::compute::ArtifactSelection>;
template struct quvela::domain::RecordIo<quvela::compute::BackendEvent>;
template struct quvela::domain::RecordIo<quvela::compute::BackendStatus>;
template struct quvela::domain::RecordIo<quvela::compute::CancelResult>;
template struct quvela::domain::RecordIo<quvela::compute::CleanupResult>;
template struct quvela::domain::RecordIo<quvela::compute::CommandSpec>;
template struct quvela::domain::RecordIo<quvela::compute::Estimate>;
template struct quvela::domain::RecordIo<quvela::compute::JobBundle>;
template struct quvela::domain::RecordIo<quvela::compute::StagedJob>;
template struct quvela::domain::RecordIo<quvela::compute::Submission>;
template struct quvela::domain::RecordIo<quvela::compute::SyncResult>;
template struct quvela::domain::RecordIo<quvela::compute::ValidationIssue>;
template struct quvela::domain::RecordIo<quvela::compute::ValidationReport>;
