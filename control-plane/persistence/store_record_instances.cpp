// The one place where the store's own records are read, checked and written: one unit, so that
// the record headers are compiled once for all of them.
#include "domain/record_impl.hpp"
#include "persistence/store_records.hpp"

template struct quvela::domain::RecordIo<quvela::persistence::JobLease>;
template struct quvela::domain::RecordIo<quvela::persistence::SubmissionReviewReservation>;
