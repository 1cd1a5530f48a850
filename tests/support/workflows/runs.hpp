// Runs and validation outcomes for the workflow area's tests, and the
// molecular-dynamics run that the local-execution tests and benchmarks launch.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/records.hpp"
#include "portable/json.hpp"
#include "workflows/compiler.hpp"

namespace quvela::workflows::testing {

using Inputs = std::vector<std::pair<std::string, std::string>>;

inline domain::RunSpec make_run(std::string workflow_id, std::string_view parameters = "{}", Inputs inputs = {},
                                std::int64_t gpus = 0) {
    domain::RunSpec run;
    run.project_id = Uuid::parse_or_throw("2f1c8a0e-5d6b-4c1a-9e3f-7a8b9c0d1e2f");
    run.workflow_id = std::move(workflow_id);
    run.workflow_version = "0.1.0";
    for (auto& [name, uri] : inputs) {
        domain::InputRef ref;
        ref.logical_name = name;
        ref.uri = uri;
        run.inputs.push_back(std::move(ref));
    }
    run.parameters = parse_json(parameters);
    run.resources.gpus = gpus;
    return run;
}

// protein.basic_md on one structure (by default the demo's PDB entry), for a
// project of its own.
inline domain::RunSpec basic_md_run(domain::ExecutionMode mode = domain::ExecutionMode::demo,
                                    std::string structure_uri = "pdb:6EQE") {
    domain::RunSpec spec;
    spec.project_id = Uuid::random_v4();
    spec.workflow_id = "protein.basic_md";
    spec.workflow_version = "0.1.0";
    spec.mode = mode;
    domain::InputRef structure;
    structure.logical_name = "structure";
    structure.uri = std::move(structure_uri);
    spec.inputs.push_back(structure);
    return domain::build(spec);
}

// The issues of a run: empty when it validates.
inline std::vector<std::string> issues_of(const domain::RunSpec& run,
                                          const WorkflowCompiler& compiler = WorkflowCompiler()) {
    try {
        compiler.validate(run);
        return {};
    } catch (const WorkflowValidationError& e) {
        return e.issues();
    }
}

}  // namespace quvela::workflows::testing
