/*
 * Explicitly instantiates RecordIo for RuntimeRequirement, so its members are emitted here.
 */
#include "domain/record_impl.hpp"
#include "workflows/preflight.hpp"

template struct quvela::domain::RecordIo<quvela::workflows::RuntimeRequirement>;
