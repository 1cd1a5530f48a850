// The workflow catalogue: the fixed list of workflows the system can run,
// built once at start-up from the JSON definitions carried in the binary and
// read-only afterwards, so any thread may look workflows up without locking.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/records.hpp"
#include "core/errors.hpp"
#include "workflows/json_schema.hpp"

namespace quvela::workflows {

using domain::WorkflowDefinition;

// No workflow has the requested id; the text is the id in single quotes.
class WorkflowNotFoundError : public LookupError {
public:
    explicit WorkflowNotFoundError(std::string workflow_id);
    const std::string& workflow_id() const noexcept { return workflow_id_; }
    std::string_view kind_name() const noexcept override { return "WorkflowNotFoundError"; }

private:
    std::string workflow_id_;
};

// The workflow exists but is only planned.
QUVELA_ERROR_KIND(WorkflowNotRunnableError, RuntimeError);

class WorkflowRegistry {
public:
    WorkflowRegistry() = default;
    explicit WorkflowRegistry(std::vector<WorkflowDefinition> definitions);

    // Adds an entry and compiles its schemas (an invalid schema throws
    // InvalidSchemaError). A known id throws ValueError ("workflow already
    // registered: " + id) and leaves the registry unchanged. Not `register`,
    // which C++ reserves.
    void register_workflow(WorkflowDefinition definition);

    // Throws WorkflowNotFoundError.
    const WorkflowDefinition& get(std::string_view workflow_id) const;
    // As get, and throws WorkflowNotRunnableError for a planned entry.
    const WorkflowDefinition& require_runnable(std::string_view workflow_id) const;
    // Sorted by case-folded name, code point order; equal names keep the
    // order of registration.
    std::vector<WorkflowDefinition> list(bool include_planned = true) const;

    // The compiled schemas of a registered workflow (throws as get).
    const JsonSchema& input_schema(std::string_view workflow_id) const;
    const JsonSchema& parameter_schema(std::string_view workflow_id) const;

private:
    struct Entry {
        WorkflowDefinition definition;
        std::shared_ptr<const JsonSchema> inputs;
        std::shared_ptr<const JsonSchema> parameters;
    };
    const Entry& entry(std::string_view workflow_id) const;

    std::vector<Entry> entries_;  // registration order
    std::unordered_map<std::string, std::size_t> index_;
};

// What the catalogue says of a workflow besides the definition it serves:
// the entry-script kind of its real runs, the resource paths its bundle
// carries in copy order, what its target must offer, and the engine names
// its results may report.
struct RequirementChoice {
    // Given: the choice applies only when this parameter reads as a number
    // above 0 (absent, null or empty text: 0).
    std::optional<std::string> when_positive;
    // The first of these parameters that is present and not null chooses
    // among `cases` by its text; none (or a value that is not text, or a
    // text without a case): `requirement`. Empty for a fixed requirement.
    std::vector<std::string> parameters;
    std::vector<std::pair<std::string, std::string>> cases;
    std::string requirement;
};

struct WorkflowBundleFacts {
    std::string workflow_id;
    std::string entry_kind;  // "molecular_dynamics", "trajectory_analysis", "docking" or "standard"
    std::vector<std::string> runtime_files;
    std::vector<RequirementChoice> runtime_requirements;
    std::vector<std::string> engine_names;
};

// The facts of every catalogue workflow, in the order in which their runtime
// files make up the resource inventory.
const std::vector<WorkflowBundleFacts>& builtin_bundle_facts();
// Null for a workflow outside the catalogue.
const WorkflowBundleFacts* find_bundle_facts(std::string_view workflow_id);

// The one catalogue the program uses, built on first use.
const WorkflowRegistry& default_registry();

// The definitions carried in the binary, in registration order (each read
// and checked as a record).
std::vector<WorkflowDefinition> builtin_workflow_definitions();

}  // namespace quvela::workflows
