// The one place where the domain records are read, checked and written: one unit, so that the
// record headers are compiled once for all of them.
#include "domain/record_impl.hpp"
#include "domain/records.hpp"

template struct quvela::domain::RecordIo<quvela::domain::Artifact>;
template struct quvela::domain::RecordIo<quvela::domain::CapabilitySnapshot>;
template struct quvela::domain::RecordIo<quvela::domain::CheckpointPolicy>;
template struct quvela::domain::RecordIo<quvela::domain::ComputeProfile>;
template struct quvela::domain::RecordIo<quvela::domain::CostGuardrail>;
template struct quvela::domain::RecordIo<quvela::domain::CredentialRef>;
template struct quvela::domain::RecordIo<quvela::domain::EnvironmentSpec>;
template struct quvela::domain::RecordIo<quvela::domain::InputRef>;
template struct quvela::domain::RecordIo<quvela::domain::Job>;
template struct quvela::domain::RecordIo<quvela::domain::JobAttempt>;
template struct quvela::domain::RecordIo<quvela::domain::JobEvent>;
template struct quvela::domain::RecordIo<quvela::domain::MoleculeDescriptors>;
template struct quvela::domain::RecordIo<quvela::domain::MoleculeDocument>;
template struct quvela::domain::RecordIo<quvela::domain::Project>;
template struct quvela::domain::RecordIo<quvela::domain::ResourceRequest>;
template struct quvela::domain::RecordIo<quvela::domain::RunSpec>;
template struct quvela::domain::RecordIo<quvela::domain::WorkflowDefinition>;
