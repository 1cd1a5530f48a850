// The one place where SubmissionReviewReservation is read, checked and written.
#include "domain/record_impl.hpp"
#include "store_records.hpp"

template struct quvela::domain::RecordIo<quvela::persistence::SubmissionReviewReservation>;
