// The one place where BackendEvent is read, checked and written.
#include "compute/contract.hpp"
#include "domain/record_impl.hpp"

template struct quvela::domain::RecordIo<quvela::compute::BackendEvent>;
