// The one place where the assistant's records are read, checked and written.
#include "domain/record_impl.hpp"
#include "ai/settings.hpp"

template struct quvela::domain::RecordIo<quvela::ai::AIProviderSettings>;
template struct quvela::domain::RecordIo<quvela::ai::AIProviderView>;
#include "ai/providers.hpp"

// These four answer the extern template lines at the end of ai/providers.hpp. A record declared
// there without its line here fails at link time wherever it is read or written.
template struct quvela::domain::RecordIo<quvela::ai::AssistantMessage>;
template struct quvela::domain::RecordIo<quvela::ai::ProviderRequest>;
template struct quvela::domain::RecordIo<quvela::ai::ProviderToolCall>;
template struct quvela::domain::RecordIo<quvela::ai::ProviderResponse>;
#include "ai/assistant.hpp"

// AssistantDraftRunTool is the one the service reads from a tool call's arguments and writes again
// for the proposal digest.
template struct quvela::domain::RecordIo<quvela::ai::AssistantContextSelection>;
template struct quvela::domain::RecordIo<quvela::ai::ContextDisclosure>;
template struct quvela::domain::RecordIo<quvela::ai::AssistantInput>;
template struct quvela::domain::RecordIo<quvela::ai::AssistantDraftRunTool>;
template struct quvela::domain::RecordIo<quvela::ai::AssistantProposal>;
template struct quvela::domain::RecordIo<quvela::ai::AssistantResponse>;
