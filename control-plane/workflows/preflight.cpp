#include "workflows/preflight.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "scientific_python.hpp"
#include "regex.hpp"
#include "text.hpp"
#include "workflows/pipelines.hpp"
#include "workflows/registry.hpp"

namespace quvela::workflows {

namespace {

struct RequirementRow {
    const char* id;
    const char* label;
    std::vector<const char*> any_of;
    const char* module;  // for the cluster instruction; null: the first capability key
};

const std::vector<RequirementRow>& requirement_table() {
    static const std::vector<RequirementRow> rows{
        {"python", "Python 3", {"python"}, nullptr},
        {"gromacs", "GROMACS", {"gmx"}, nullptr},
        {"openmm", "OpenMM", {"openmm"}, nullptr},
        {"plumed", "PLUMED", {"plumed"}, nullptr},
        {"rnafold", "ViennaRNA RNAfold", {"rnafold"}, "ViennaRNA"},
        {"xtb", "xTB", {"xtb"}, nullptr},
        {"mdanalysis", "MDAnalysis", {"mdanalysis"}, nullptr},
        {"numpy", "NumPy", {"numpy"}, nullptr},
        {"matplotlib", "Matplotlib", {"matplotlib"}, nullptr},
        {"vina", "AutoDock Vina", {"vina"}, nullptr},
        {"meeko", "Meeko", {"meeko"}, nullptr},
        {"rdkit", "RDKit", {"rdkit"}, nullptr},
        {"ase", "ASE", {"ase"}, nullptr},
        {"mace", "MACE", {"mace"}, nullptr},
        {"pytorch", "PyTorch", {"torch"}, nullptr},
        {"pdbfixer", "PDBFixer", {"pdbfixer"}, nullptr},
        {"colabfold", "ColabFold", {"colabfold_batch"}, "ColabFold"},
        {"structure_predictor", "ColabFold or Python for the ESMFold API", {"colabfold_batch", "python"}, "ColabFold"},
        {"esmfold_api", "Python for the ESMFold API", {"python"}, nullptr},
        {"rfdiffusion", "RFdiffusion", {"rfdiffusion"}, "RFdiffusion"},
        {"proteinmpnn", "ProteinMPNN", {"proteinmpnn"}, "ProteinMPNN"},
        {"cuda", "CUDA GPU", {"cuda"}, nullptr},
    };
    return rows;
}

RuntimeRequirement make_requirement(const RequirementRow& row) {
    RuntimeRequirement r;
    r.id = row.id;
    r.label = row.label;
    for (const char* key : row.any_of) r.any_of.emplace_back(key);
    if (const ScientificDependencyInstall* install = find_scientific_dependency_install(row.id)) {
        r.installation_manager = std::string(install->manager);
        for (std::string_view package : install->packages) r.installation_packages.emplace_back(package);
        for (std::string_view channel : install->channels) r.installation_channels.emplace_back(channel);
        if (install->manager == "pip") {
            r.local_install.push_back("$QUVELA_SCIENTIFIC_PYTHON -m pip install " +
                                      text::join(r.installation_packages, " "));
        } else {
            std::vector<std::string> parts{"conda install"};
            for (const std::string& channel : r.installation_channels) parts.push_back("-c " + channel);
            const std::string packages = text::join(r.installation_packages, " ");
            if (!packages.empty()) parts.push_back(packages);
            r.local_install.push_back(text::join(parts, " "));
        }
    }
    r.hpc_install = {"module spider " + std::string(row.module ? row.module : row.any_of.front()),
                     "Ask the facility administrator for a supported module or Apptainer image."};
    return r;
}

const RuntimeRequirement& requirement(std::string_view id) {
    static const std::vector<RuntimeRequirement> all = [] {
        std::vector<RuntimeRequirement> out;
        for (const RequirementRow& row : requirement_table()) out.push_back(domain::build(make_requirement(row)));
        return out;
    }();
    for (const RuntimeRequirement& r : all)
        if (r.id == id) return r;
    throw LookupError("no runtime requirement " + std::string(id));
}

const Json* parameter(const Json& parameters, std::string_view name) {
    const Json* value = parameters.is_object() ? parameters.find(name) : nullptr;
    return value && !value->is_null() ? value : nullptr;
}

// float(value or 0), as the run parameters arrive at the preflight route.
double as_number(const Json* value) {
    if (!value) return 0;
    switch (value->kind()) {
        case Json::Kind::boolean: return value->as_bool() ? 1 : 0;
        case Json::Kind::integer:
        case Json::Kind::big_integer:
        case Json::Kind::number: return value->as_double();
        case Json::Kind::string: {
            if (value->as_string().empty()) return 0;
            // The decimal forms of Python's float(): digits may be grouped
            // by single underscores; white space may surround the number.
            static const Regex decimal(
                "[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)"
                "(?:[eE][+-]?[0-9](?:_?[0-9])*)?");
            static const Regex special("[+-]?(?:inf|infinity|nan)", {.caseless = true});
            const std::string stripped = text::strip(value->as_string());
            if (decimal.matches(stripped) || special.matches(stripped)) {
                std::string digits;
                for (char c : stripped)
                    if (c != '_') digits += c;
                return std::strtod(digits.c_str(), nullptr);
            }
            throw ValueError("could not convert string to float: '" + value->as_string() + "'");
        }
        case Json::Kind::array:
        case Json::Kind::object:
            if (value->size() == 0) return 0;
            throw TypeError(std::string("float() argument must be a string or a real number, not '") +
                            (value->is_array() ? "list" : "dict") + "'");
        case Json::Kind::null: return 0;
    }
    return 0;
}

// The requirement a catalogue choice names for these parameters; none when
// it applies only to a positive parameter that is not.
const RuntimeRequirement* chosen_requirement(const RequirementChoice& choice, const Json& parameters) {
    if (choice.when_positive && !(as_number(parameter(parameters, *choice.when_positive)) > 0)) return nullptr;
    for (const std::string& name : choice.parameters) {
        const Json* value = parameter(parameters, name);
        if (!value) continue;
        if (value->is_string())
            for (const auto& [text, id] : choice.cases)
                if (value->as_string() == text) return &requirement(id);
        break;
    }
    return &requirement(choice.requirement);
}

}  // namespace

std::vector<RuntimeRequirement> requirements_for(const std::string& workflow_id, const Json& parameters) {
    const WorkflowBundleFacts* facts = find_bundle_facts(workflow_id);
    if (!facts) return {requirement("python")};
    std::vector<RuntimeRequirement> out;
    for (const RequirementChoice& choice : facts->runtime_requirements)
        if (const RuntimeRequirement* r = chosen_requirement(choice, parameters)) out.push_back(*r);
    return out;
}

namespace {

std::string installation_policy(domain::ComputeBackendType type) {
    using T = domain::ComputeBackendType;
    switch (type) {
        case T::local: return "user_approved_local";
        case T::kubernetes:
        case T::aws_batch:
        case T::gcp_batch:
        case T::azure_batch: return "image_managed";
        default: return "administrator_managed_hpc";
    }
}

std::set<std::string> available_capabilities(const domain::CapabilitySnapshot& snapshot) {
    std::set<std::string> keys;
    for (const auto& [name, value] : snapshot.engines.as_object()) keys.insert(text::casefold(name));
    for (const std::string& accelerator : snapshot.accelerators) {
        const std::string folded = text::casefold(accelerator);
        if (folded.find("cuda") != std::string::npos || folded.find("nvidia") != std::string::npos) {
            keys.insert("cuda");
            break;
        }
    }
    return keys;
}

// Why the requirement's installer cannot work in this computer's scientific
// environment, or none when it can.
std::optional<std::string> installer_unavailable(const RuntimeRequirement& r,
                                                 const domain::CapabilitySnapshot& snapshot) {
    if (!r.installation_manager) return std::nullopt;
    const auto has = [&](std::string_view feature) { return snapshot.features.count(std::string(feature)) > 0; };
    if (*r.installation_manager == "pip") {
        if (has(PIP_INSTALL_FEATURE)) return std::nullopt;
        if (has(PIP_EXTERNALLY_MANAGED_FEATURE))
            return "This scientific Python is managed by the operating system and refuses pip installs. Choose a "
                   "virtual or Conda environment as the compute profile's scientific Python, or install " +
                   r.label + " with the system's package manager, then check again.";
        return "This scientific Python has no pip. Choose an environment with pip as the compute profile's "
               "scientific Python, or install " +
               r.label + " by hand, then check again.";
    }
    if (has(CONDA_INSTALL_FEATURE)) return std::nullopt;
    return "Conda, Mamba, or Micromamba was not found for this scientific environment. Install one, or choose a "
           "Conda environment as the compute profile's scientific Python, then check again.";
}

}  // namespace

std::string gpu_request_refusal(std::int64_t gpus) {
    return "This run requests " + std::to_string(gpus) + (gpus == 1 ? " GPU" : " GPUs") +
           ", but this computer reports no GPU. Set GPUs to 0 to run on its CPU cores, or choose a compute target "
           "with a GPU.";
}

std::string gpu_request_refusal(const std::string& workflow_id, const Json& parameters, std::int64_t gpus) {
    // These runs cannot be told to ask for no GPU: their form and the run
    // validation refuse that.
    if (workflow_id == "protein.design" || workflow_id == "protein.membrane" ||
        workflow_id == "protein.coarse_grained")
        return "This workflow needs a GPU, but this computer reports no GPU. Choose a compute target with a GPU.";
    if (workflow_id == "protein.mutation_scan" && requirements_for(workflow_id, parameters).size() > 1)
        return "This run's MD validation needs a GPU, but this computer reports no GPU. Choose a compute target "
               "with a GPU, or set the MD validation to 0 ns.";
    return gpu_request_refusal(gpus);
}

const RuntimeRequirementCheck* pipeline_check(const WorkflowEnvironmentPreflight& report) {
    for (const RuntimeRequirementCheck& check : report.checks)
        if (check.id == PIPELINE_CHECK && check.status == "missing") return &check;
    return nullptr;
}

const RuntimeRequirementCheck* gpu_request_check(const WorkflowEnvironmentPreflight& report) {
    for (const RuntimeRequirementCheck& check : report.checks)
        if (check.id == GPU_REQUEST_CHECK && check.status == "missing") return &check;
    return nullptr;
}

WorkflowEnvironmentPreflight evaluate_environment(const std::string& workflow_id, const Json& parameters,
                                                  const domain::ComputeProfile& profile,
                                                  const domain::CapabilitySnapshot& snapshot, std::int64_t gpus) {
    WorkflowEnvironmentPreflight report;
    report.workflow_id = workflow_id;
    report.profile_id = profile.id;
    report.backend_type = profile.backend_type;
    report.installation_policy = installation_policy(profile.backend_type);
    const std::set<std::string> available = available_capabilities(snapshot);
    const bool local = report.installation_policy == "user_approved_local";

    // A run this build has no pipeline for cannot start anywhere: the check
    // comes first and offers no install, so no plan is made for it.
    const WorkflowDefinition* definition = nullptr;
    try {
        definition = &default_registry().get(workflow_id);
    } catch (const WorkflowNotFoundError&) {
    }
    if (std::optional<std::string> blocked =
            missing_pipeline(workflow_id, definition ? definition->name : workflow_id, parameters)) {
        RuntimeRequirementCheck check;
        check.id = std::string(PIPELINE_CHECK);
        check.label = "Workflow pipeline";
        check.status = "missing";
        check.alternatives = {"pipeline"};
        check.guidance = {std::move(*blocked)};
        report.checks.push_back(std::move(check));
    }

    // Only this computer's discovery reports every accelerator it has; on
    // other targets an empty list means nothing is known.
    if (local && gpus > 0 && snapshot.accelerators.empty()) {
        RuntimeRequirementCheck check;
        check.id = std::string(GPU_REQUEST_CHECK);
        check.label = "GPU";
        check.status = "missing";
        check.alternatives = {"gpu"};
        check.guidance = {gpu_request_refusal(workflow_id, parameters, gpus)};
        report.checks.push_back(std::move(check));
    }

    for (const RuntimeRequirement& r : requirements_for(workflow_id, parameters)) {
        RuntimeRequirementCheck check;
        check.id = r.id;
        check.label = r.label;
        check.alternatives = r.any_of;
        for (const std::string& key : r.any_of)
            if (available.count(text::casefold(key))) check.detected.push_back(key);
        if (!check.detected.empty()) {
            check.status = "ready";
        } else {
            check.status = "missing";
            if (local) {
                check.guidance = r.local_install;
                if (check.guidance.empty())
                    check.guidance.push_back("Install " + r.label + " in the configured scientific environment.");
                if (std::optional<std::string> blocked = installer_unavailable(r, snapshot)) {
                    // Offered only where the installer can work: the user
                    // gets the reason and the manual step instead.
                    check.guidance.insert(check.guidance.begin(), *blocked);
                } else {
                    check.installation_manager = r.installation_manager;
                    check.installation_packages = r.installation_packages;
                    check.installation_channels = r.installation_channels;
                }
            } else if (report.installation_policy == "administrator_managed_hpc") {
                check.guidance = r.hpc_install;
            } else {
                check.guidance.push_back("Select or build a versioned runtime image containing " + r.label + ".");
            }
        }
        report.checks.push_back(std::move(check));
    }
    report.can_launch = std::all_of(report.checks.begin(), report.checks.end(),
                                    [](const RuntimeRequirementCheck& c) { return c.status == "ready"; });
    report.status = report.can_launch ? "ready" : "install_required";
    report.checked_at = snapshot.observed_at;
    if (report.installation_policy == "user_approved_local") {
        if (const Json* python = snapshot.engines.find("python"); python && python->is_string())
            report.scientific_python = python->as_string();
    }
    report.monitor_after_seconds = 5;
    return domain::build(std::move(report));
}

std::optional<InstallPlan> installable_environment_packages(const WorkflowEnvironmentPreflight& report) {
    if (report.installation_policy != "user_approved_local") return std::nullopt;
    std::vector<const RuntimeRequirementCheck*> missing;
    for (const RuntimeRequirementCheck& c : report.checks)
        if (c.status == "missing") missing.push_back(&c);
    if (missing.empty()) return std::nullopt;
    for (const RuntimeRequirementCheck* c : missing)
        if (!c->installation_manager || c->installation_packages.empty()) return std::nullopt;
    InstallPlan plan;
    const auto add = [](std::vector<std::string>& list, const std::string& item) {
        if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
    };
    for (const RuntimeRequirementCheck* c : missing) {
        for (const std::string& package : c->installation_packages)
            add(*c->installation_manager == "pip" ? plan.pip_packages : plan.conda_packages, package);
        for (const std::string& channel : c->installation_channels) add(plan.conda_channels, channel);
    }
    return plan;
}

}  // namespace quvela::workflows
