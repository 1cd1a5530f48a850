// The one place where the FASTA inspection and preflight records are read, checked and written:
// one unit, so that the record headers are compiled once for all of them.
#include "domain/record_impl.hpp"
#include "workflows/fasta.hpp"
#include "workflows/preflight.hpp"

template struct quvela::domain::RecordIo<quvela::workflows::WorkflowEnvironmentInstallResult>;
template struct quvela::domain::RecordIo<quvela::workflows::WorkflowEnvironmentPreflight>;
template struct quvela::domain::RecordIo<quvela::workflows::FastaInspection>;
template struct quvela::domain::RecordIo<quvela::workflows::RuntimeRequirement>;
template struct quvela::domain::RecordIo<quvela::workflows::RuntimeRequirementCheck>;
