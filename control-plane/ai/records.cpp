// The one place where the assistant's records are read, checked and written.
#include "domain/record_impl.hpp"
#include "ai/settings.hpp"

template struct quvela::domain::RecordIo<quvela::ai::AIProviderSettings>;
