// Run validation: whether a RunSpec may run. Looks the workflow up, checks
// version, mode and input names, validates inputs and parameters against the
// workflow's schemas and applies the rules schemas cannot express, reporting
// every problem found in one pass.
#pragma once

#include <string>
#include <vector>

#include "domain/records.hpp"
#include "core/errors.hpp"
#include "workflows/registry.hpp"

namespace quvela::workflows {

// Every issue of a run, in the order found; the text joins them with "; ".
class WorkflowValidationError : public ValueError {
public:
    explicit WorkflowValidationError(std::vector<std::string> issues);
    const std::vector<std::string>& issues() const noexcept { return issues_; }
    std::string_view kind_name() const noexcept override { return "WorkflowValidationError"; }

private:
    std::vector<std::string> issues_;
};

// Whether rules that read a local file named by an input (the structure
// prediction's FASTA) open it. A run whose inputs someone else chose (a
// model's proposal) is checked without them until its user approves it.
enum class LocalFileChecks { inspect, skip };

class WorkflowCompiler {
public:
    explicit WorkflowCompiler(const WorkflowRegistry& registry = default_registry()) : registry_(&registry) {}

    const WorkflowRegistry& registry() const { return *registry_; }

    // Returns when the run is acceptable. Throws WorkflowNotFoundError or
    // WorkflowNotRunnableError before looking further, else
    // WorkflowValidationError with every issue.
    void validate(const domain::RunSpec& run, LocalFileChecks local_files = LocalFileChecks::inspect) const;

private:
    const WorkflowRegistry* registry_;
};

}  // namespace quvela::workflows
