// The one place where JobLease is read, checked and written.
#include "domain/record_impl.hpp"
#include "store_records.hpp"

template struct quvela::domain::RecordIo<quvela::persistence::JobLease>;
