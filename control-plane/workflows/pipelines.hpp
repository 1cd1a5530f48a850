// The scientific pipelines this build carries. A catalogue workflow whose
// script has no pipeline for the chosen method only checks its engines and
// exits without a result, so no target, however well equipped, can run it:
// the environment check and submission block such a run instead of calling
// it ready. A workflow or method becomes runnable by a row of the table in
// pipelines.cpp, together with the script that computes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portable/json.hpp"

namespace quvela::workflows {

struct ComputingPipeline {
    std::string_view workflow_id;
    // The method the row covers, as pipeline_method names it; empty: every
    // run of the workflow.
    std::string_view method;
};

// Every computing pipeline of this build, per workflow and method.
const std::vector<ComputingPipeline>& computing_pipelines();

// The method of a run as the table names it: the structure predictor of
// structure prediction and the mutation scan ("auto", "colabfold",
// "esmfold_api"), the latter followed by "+md_validation" when it asks for MD
// validation; empty for every other workflow. Throws as requirements_for for
// a validation_ns that is no number.
std::string pipeline_method(const std::string& workflow_id, const Json& parameters);

// The check that stands for a pipeline this build lacks.
inline constexpr std::string_view PIPELINE_CHECK = "pipeline";

// The sentence that blocks a run whose pipeline this build lacks, or none
// when the build computes it. `name`: the workflow's catalogue name.
std::optional<std::string> missing_pipeline(const std::string& workflow_id, const std::string& name,
                                            const Json& parameters);

}  // namespace quvela::workflows
