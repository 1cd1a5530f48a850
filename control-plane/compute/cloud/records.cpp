// The reading and writing of the managed-batch records, compiled together.
#include "compute/cloud/stage.hpp"
#include "domain/record_impl.hpp"

// These explicit instantiations emit the members of RecordIo for the three provider profiles, the
// stage, the discovery and the snapshot in this one unit, so other units can link to them.
template struct quvela::domain::RecordIo<quvela::compute::cloud::AwsBatchProfileConfig>;
template struct quvela::domain::RecordIo<quvela::compute::cloud::GcpBatchProfileConfig>;
template struct quvela::domain::RecordIo<quvela::compute::cloud::AzureBatchProfileConfig>;
template struct quvela::domain::RecordIo<quvela::compute::cloud::CloudStage>;
template struct quvela::domain::RecordIo<quvela::compute::cloud::ManagedBatchDiscovery>;
template struct quvela::domain::RecordIo<quvela::compute::cloud::ManagedBatchSnapshot>;
