/*
 * Decides from a fixed table whether this build can compute a run. missing_pipeline has
 * pipeline_method reduce the parameters to a method text, looks it up through built, and otherwise
 * composes a sentence with the change that would help. The method relies on requirements_for in
 * preflight, whose evaluate_environment calls missing_pipeline in turn; requirements_for itself
 * does not come back here, so there is no recursion.
 */
#include "workflows/pipelines.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "workflows/preflight.hpp"

namespace quvela::workflows {

namespace {

constexpr std::string_view MD_VALIDATION = "+md_validation";

bool is_prediction_workflow(std::string_view workflow_id) {
    return workflow_id == "protein.structure_prediction" || workflow_id == "protein.mutation_scan";
}

// Turns "esmfold_api+md_validation" into "the ESMFold API with MD validation". An unknown base is
// shown as the run gave it.
std::string method_label(std::string_view method) {
    std::string base(method.substr(0, method.find('+')));
    std::string label = base == "auto"          ? "the automatic method (ColabFold first)"
                        : base == "colabfold"   ? "ColabFold"
                        : base == "esmfold_api" ? "the ESMFold API"
                                                : base;
    if (method.find(MD_VALIDATION) != std::string_view::npos) label += " with MD validation";
    return label;
}

// An empty method in a row covers the whole workflow; otherwise the texts must be equal, suffix
// included, so the row "esmfold_api" does not cover "esmfold_api+md_validation".
bool built(std::string_view workflow_id, std::string_view method) {
    const std::vector<ComputingPipeline>& table = computing_pipelines();
    return std::any_of(table.begin(), table.end(), [&](const ComputingPipeline& p) {
        return p.workflow_id == workflow_id && (p.method.empty() || p.method == method);
    });
}

}  // namespace

const std::vector<ComputingPipeline>& computing_pipelines() {
    static const std::vector<ComputingPipeline> table{
        {"protein.basic_md", ""},
        {"analysis.trajectory", ""},
        {"chemistry.qmmm", ""},
        {"materials.discovery", ""},
        {"drug.protein_ligand", ""},
        {"drug.virtual_screening", ""},
        {"enzyme.discovery", ""},
        {"protein.structure_prediction", "esmfold_api"},
        {"protein.mutation_scan", "esmfold_api"},
    };
    return table;
}

std::string pipeline_method(const std::string& workflow_id, const Json& parameters) {
    if (!is_prediction_workflow(workflow_id)) return {};
    std::string method = "auto";
    // The first name with a non-null value decides. If that value is not text, the method stays
    // "auto" and the second name is not read.
    for (const char* name : {"prediction_method", "method"}) {
        const Json* value = parameters.is_object() ? parameters.find(name) : nullptr;
        if (!value || value->is_null()) continue;
        if (value->is_string()) method = value->as_string();
        break;
    }
    if (workflow_id == "protein.mutation_scan") {
        // The same reading of validation_ns as the requirements: MD
        // validation adds an engine requirement exactly when it adds this.
        Json only = Json::object();
        if (const Json* value = parameters.is_object() ? parameters.find("validation_ns") : nullptr)
            only = Json::object({{"validation_ns", *value}, {"prediction_method", Json(method)}});
        if (requirements_for(workflow_id, only).size() > 1) method += MD_VALIDATION;
    }
    return method;
}

std::optional<std::string> missing_pipeline(const std::string& workflow_id, const std::string& name,
                                            const Json& parameters) {
    const std::string method = pipeline_method(workflow_id, parameters);
    if (built(workflow_id, method)) return std::nullopt;
    if (method.empty())
        return "The " + name + " pipeline is not in this version of Quvela, so no compute target can run this "
               "workflow yet.";
    std::string sentence = "The " + name + " pipeline for " + method_label(method) +
                           " is not in this version of Quvela, so no compute target can run it yet.";
    const std::size_t plus = method.find('+');
    const std::string base = method.substr(0, plus);
    // Advises dropping MD validation only where the bare method has a row, as "esmfold_api" does;
    // "colabfold+md_validation" goes on to the alternatives.
    if (plus != std::string::npos && built(workflow_id, base)) {
        sentence += " Set the MD validation to 0 ns to run the prediction alone.";
        return sentence;
    }
    std::vector<std::string> others;
    for (const char* candidate : {"auto", "colabfold", "esmfold_api"}) {
        // Candidates keep the run's suffix, so a suggestion preserves the MD validation. For
        // structure prediction with "auto" the sole match is "esmfold_api".
        const std::string other = std::string(candidate) + (plus == std::string::npos ? "" : method.substr(plus));
        if (other != method && built(workflow_id, other)) others.push_back(method_label(other));
    }
    if (!others.empty()) sentence += " Choose " + text::join(others, " or ") + " instead.";
    return sentence;
}

}  // namespace quvela::workflows
