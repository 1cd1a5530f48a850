// The one place where the request and reply records are read and written.
#include "api/requests.hpp"

#include "domain/record_impl.hpp"

// These definitions answer the extern template declarations at the end of the header, and they
// need record_impl.hpp, which the header does not include. A record declared there but not listed
// here leaves its users with nothing to link against, so keep both lists alike.
template struct quvela::domain::RecordIo<quvela::api::ProjectCreate>;
template struct quvela::domain::RecordIo<quvela::api::MoleculeAnalyzeRequest>;
template struct quvela::domain::RecordIo<quvela::api::MoleculeCreate>;
template struct quvela::domain::RecordIo<quvela::api::JobCreate>;
template struct quvela::domain::RecordIo<quvela::api::FastaInspectRequest>;
template struct quvela::domain::RecordIo<quvela::api::JobSubmit>;
template struct quvela::domain::RecordIo<quvela::api::WorkflowPreflightRequest>;
template struct quvela::domain::RecordIo<quvela::api::JobRetry>;
template struct quvela::domain::RecordIo<quvela::api::CustomSubmissionReviewCreate>;
template struct quvela::domain::RecordIo<quvela::api::FastaInspectionView>;
template struct quvela::domain::RecordIo<quvela::api::CreatedJob>;
