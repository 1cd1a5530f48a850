// The research assistant: the user's language-model providers (settings in
// their file, keys in the keychain), one conversation turn against the
// chosen provider with a disclosed, capped project context, and the single
// action a model is offered, `propose_run`. A proposal is validated against
// the project, the catalogue and the compiler and kept in memory for 15
// minutes; only the user's approval, carrying its digest, hands its draft to
// a callback that creates the draft job. Nothing a model says starts compute.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/assistant.hpp"
#include "ai/credential_calls.hpp"
#include "ai/credentials.hpp"
#include "ai/providers.hpp"
#include "ai/settings.hpp"
#include "core/time.hpp"

namespace quvela::persistence {
class SQLiteRepository;
}
namespace quvela::workflows {
class WorkflowRegistry;
class WorkflowCompiler;
}  // namespace quvela::workflows

namespace quvela::ai {

// The context text a turn sends and what of it the user is told was sent.
struct BuiltContext {
    std::string text;
    std::vector<ContextDisclosure> disclosures;
};

inline constexpr std::string_view NO_USABLE_RESPONSE = "The model returned no usable response.";
inline constexpr std::string_view PROPOSAL_PREPARED =
    "I prepared a validated draft proposal. Review every field before approval.";

struct AssistantServiceOptions {
    // The clock of proposal expiry.
    Clock clock = system_clock();
};

class AssistantService {
public:
    // `router` nullptr: a ProviderRouter over a new DirectJSONTransport.
    AssistantService(std::shared_ptr<persistence::SQLiteRepository> repository,
                     const workflows::WorkflowRegistry& registry, std::shared_ptr<AISettingsStore> settings,
                     std::shared_ptr<CredentialStore> credentials, std::shared_ptr<ModelProvider> router = nullptr,
                     AssistantServiceOptions options = {});
    ~AssistantService();

    // The keychain calls of provider management run off the event loop,
    // bounded in time (credential_calls.hpp); the settings file is read and
    // written on the caller's thread.
    boost::asio::awaitable<std::vector<AIProviderView>> list_providers() const;
    boost::asio::awaitable<AIProviderView> save_provider(AIProviderSettings settings, std::optional<std::string> key);
    boost::asio::awaitable<bool> delete_provider(Uuid provider_id);

    boost::asio::awaitable<AssistantResponse> respond(Uuid provider_id, AssistantMode mode,
                                                      std::vector<AssistantMessage> messages,
                                                      AssistantContextSelection selection);

    // Checks the pending proposal and its digest, marks it as being approved,
    // and calls `create` with its draft outside the lock; the proposal is
    // gone after a success and pending again after a failure, which passes
    // to the caller unchanged.
    Json approve_proposal(const Uuid& proposal_id, std::string_view digest,
                          const std::function<Json(const AssistantDraftRunTool&)>& create);

    // Synchronous, on the loop: every store call is one short transaction.
    BuiltContext build_context(const AssistantContextSelection& selection) const;

    // The proposals held now (tests).
    std::size_t pending_proposals() const;

private:
    // The draft check: a value error with the reason when the draft cannot
    // become a run. Local files named by inputs are not opened here (the
    // model chose them); the approval checks them.
    void check_draft(const AssistantDraftRunTool& draft, const AssistantContextSelection& selection) const;
    void drop_expired_locked(const Time& now);

    std::shared_ptr<persistence::SQLiteRepository> repository_;
    const workflows::WorkflowRegistry* registry_;
    std::unique_ptr<workflows::WorkflowCompiler> compiler_;
    std::shared_ptr<AISettingsStore> settings_;
    AsyncCredentials credentials_;
    std::shared_ptr<ModelProvider> router_;
    Clock clock_;

    struct Pending {
        AssistantProposal proposal;
        bool approving = false;
        std::uint64_t generation = 0;
    };
    mutable std::recursive_mutex mutex_;
    std::map<Uuid, Pending> proposals_;
    std::uint64_t generation_ = 0;
};

}  // namespace quvela::ai
