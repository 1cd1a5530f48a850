// The research assistant's own records: the turn's mode, the context the
// user lets the model see and what of it was sent, the one tool a model may
// call (`propose_run`, which only describes a draft run), the validated
// proposal it becomes, and the reply of a turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/providers.hpp"
#include "ai/settings.hpp"
#include "domain/records.hpp"
#include "core/errors.hpp"

namespace quvela::ai {

// A failure of the assistant (its context or its provider).
QUVELA_ERROR_KIND(AssistantError, RuntimeError);
// A provider or key that cannot be used.
QUVELA_ERROR_KIND(AssistantConfigurationError, AssistantError);
// A model proposal that is invalid, unknown, expired, busy or does not match.
QUVELA_ERROR_KIND(AssistantProposalError, AssistantError);

enum class AssistantMode { ask, plan, operate };
constexpr EnumTable<AssistantMode, 3> enum_table(AssistantMode) {
    return {"AssistantMode", {"ask", "plan", "operate"}};
}

// What of the user's work the model may see in one turn.
struct AssistantContextSelection {
    std::optional<Uuid> project_id;
    bool include_project_description = true;
    bool include_workflow_catalog = true;
    bool include_run_summaries = false;
    bool include_artifact_metadata = false;
    bool include_input_locations = false;
    std::vector<Uuid> selected_job_ids;

    bool operator==(const AssistantContextSelection&) const = default;
    static constexpr auto schema() {
        using R = AssistantContextSelection;
        return record<R>("AssistantContextSelection", field("project_id", &R::project_id),
                         field("include_project_description", &R::include_project_description),
                         field("include_workflow_catalog", &R::include_workflow_catalog),
                         field("include_run_summaries", &R::include_run_summaries),
                         field("include_artifact_metadata", &R::include_artifact_metadata),
                         field("include_input_locations", &R::include_input_locations),
                         field("selected_job_ids", &R::selected_job_ids, {.max_length = 20}));
    }
};

// One part of the context as the user is told it was sent.
struct ContextDisclosure {
    std::string kind;
    std::string label;
    std::int64_t bytes_sent = 0;

    bool operator==(const ContextDisclosure&) const = default;
    static constexpr auto schema() {
        using R = ContextDisclosure;
        return record<R>(
            "ContextDisclosure",
            field("kind", &R::kind,
                  {.required = true,
                   .pattern = "^(workflow_catalog|project_metadata|run_summaries|artifact_metadata|input_locations)$"}),
            field("label", &R::label, {.required = true, .min_length = 1, .max_length = 200}),
            field("bytes_sent", &R::bytes_sent, {.required = true, .min = 0}));
    }
};

inline constexpr std::size_t MAX_CONTEXT_BYTES = 150000;
inline constexpr std::string_view CONTEXT_TOO_LARGE =
    "Selected AI context exceeds 150 KB. Select fewer runs or artifacts.";
inline constexpr std::string_view PROJECT_GONE = "Selected project no longer exists.";

// An input reference as a model proposes it; converts into an InputRef,
// whose own rules then apply too.
struct AssistantInput {
    std::string logical_name;
    std::string uri;
    std::optional<std::string> sha256;
    std::optional<std::int64_t> size_bytes;
    std::optional<std::string> media_type;

    bool operator==(const AssistantInput&) const = default;
    static constexpr auto schema() {
        using R = AssistantInput;
        return record<R>(
            "AssistantInput",
            field("logical_name", &R::logical_name, {.required = true, .pattern = "^[a-z][a-z0-9_.-]{0,127}$"}),
            field("uri", &R::uri, {.required = true, .min_length = 1, .max_length = 4096}),
            field("sha256", &R::sha256, {.pattern = "^[0-9A-Fa-f]{64}$"}),
            field("size_bytes", &R::size_bytes, {.min = 0}),
            field("media_type", &R::media_type, {.max_length = 255}));
    }
};

namespace assistant_checks {
// One JSON object, else "parameters_json must contain valid JSON" or
// "... a JSON object".
void parameters_json(std::string& value);
}  // namespace assistant_checks

// The arguments of one `propose_run` call: all a model can ask for.
struct AssistantDraftRunTool {
    std::string title;
    std::string rationale;
    Uuid project_id;
    std::string workflow_id;
    domain::ExecutionMode mode = domain::ExecutionMode::real;
    std::vector<AssistantInput> inputs;
    std::string parameters_json = "{}";
    domain::ResourceRequest resources;
    domain::EnvironmentSpec environment;
    std::optional<std::int64_t> random_seed;

    // The parsed parameters (an object, by the field's check).
    Json parameters() const;
    std::vector<domain::InputRef> input_refs() const;

    bool operator==(const AssistantDraftRunTool&) const = default;
    static constexpr auto schema() {
        using R = AssistantDraftRunTool;
        return record<R>("AssistantDraftRunTool",
                         field("title", &R::title, {.required = true, .min_length = 1, .max_length = 160}),
                         field("rationale", &R::rationale, {.required = true, .min_length = 1, .max_length = 4000}),
                         field("project_id", &R::project_id, {.required = true}),
                         field("workflow_id", &R::workflow_id,
                               {.required = true, .pattern = "^[a-z][a-z0-9_.-]{2,127}$"}),
                         field("mode", &R::mode), field("inputs", &R::inputs, {.max_length = 50}),
                         field("parameters_json", &R::parameters_json,
                               {.min_length = 2, .max_length = 32000, .check = assistant_checks::parameters_json}),
                         field("resources", &R::resources), field("environment", &R::environment),
                         field("random_seed", &R::random_seed, {.min = 0}));
    }
};

// Lower-case hexadecimal SHA-256 of the draft's canonical JSON (sorted keys,
// no blanks, UTF-8).
std::string proposal_digest(const AssistantDraftRunTool& draft);

inline constexpr std::int64_t PROPOSAL_LIFETIME_SECONDS = 15 * 60;

struct AssistantProposal {
    std::string schema_version{"1.0"};
    Uuid id = Uuid::random_v4();
    std::string action{"create_draft_run"};
    std::string proposal_sha256;
    AssistantDraftRunTool draft;
    std::string provider_call_id;
    Time expires_at = utc_now().plus_seconds(PROPOSAL_LIFETIME_SECONDS);

    bool operator==(const AssistantProposal&) const = default;
    static constexpr auto schema() {
        using R = AssistantProposal;
        return record<R>("AssistantProposal", field("schema_version", &R::schema_version, {.pattern = "^1\\.0$"}),
                         field("id", &R::id), field("action", &R::action, {.pattern = "^create_draft_run$"}),
                         field("proposal_sha256", &R::proposal_sha256, {.required = true, .pattern = "^[a-f0-9]{64}$"}),
                         field("draft", &R::draft, {.required = true}),
                         field("provider_call_id", &R::provider_call_id,
                               {.required = true, .min_length = 1, .max_length = 512}),
                         field("expires_at", &R::expires_at));
    }
};

struct AssistantResponse {
    std::string text;
    std::vector<AssistantProposal> proposals;
    std::vector<ContextDisclosure> disclosures;
    AIProviderType provider = AIProviderType::openai;
    std::string provider_name;
    std::string model;

    bool operator==(const AssistantResponse&) const = default;
    static constexpr auto schema() {
        using R = AssistantResponse;
        return record<R>("AssistantResponse", field("text", &R::text, {.max_length = 64000}),
                         field("proposals", &R::proposals, {.max_length = 1}), field("disclosures", &R::disclosures),
                         field("provider", &R::provider, {.required = true}),
                         field("provider_name", &R::provider_name, {.required = true, .min_length = 1, .max_length = 160}),
                         field("model", &R::model, {.required = true, .min_length = 1, .max_length = 200}));
    }
};

// The `propose_run` tool schema as the clients pass it on.
const Json& propose_run_tool();
// The system instructions of every turn.
std::string_view system_instructions();

}  // namespace quvela::ai

extern template struct quvela::domain::RecordIo<quvela::ai::AssistantContextSelection>;
extern template struct quvela::domain::RecordIo<quvela::ai::ContextDisclosure>;
extern template struct quvela::domain::RecordIo<quvela::ai::AssistantInput>;
extern template struct quvela::domain::RecordIo<quvela::ai::AssistantDraftRunTool>;
extern template struct quvela::domain::RecordIo<quvela::ai::AssistantProposal>;
extern template struct quvela::domain::RecordIo<quvela::ai::AssistantResponse>;
