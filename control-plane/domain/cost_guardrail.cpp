// The one place where CostGuardrail is read, checked and written.
#include "domain/record_impl.hpp"
#include "domain/records.hpp"

template struct quvela::domain::RecordIo<quvela::domain::CostGuardrail>;
