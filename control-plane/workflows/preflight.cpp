/*
 * Works out what a run needs, compares it with what a capability snapshot reports, and explains
 * what is missing on that kind of target. requirements_for turns the catalogue's choices and the
 * run parameters into requirements; evaluate_environment puts the blocking pipeline, target and
 * GPU checks ahead of them and derives the launch verdict from the whole list. Later readers use
 * that report: the finders pick a blocking check by its id, and installable_environment_packages
 * turns missing checks into an install plan. Capability keys tie the parts together, so
 * requirement rows, ALTERNATIVES and the snapshot's case-folded engine names must spell them
 * alike.
 */
#include "workflows/preflight.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>

#include "compute/protocol/discovery_findings.hpp"
#include "compute/local/scientific_python.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "workflows/pipelines.hpp"
#include "workflows/registry.hpp"

namespace quvela::workflows {

namespace {

// A requirement written as literals, which make_requirement expands. Its id serves twice: the
// catalogue's choices name it, and the install table is searched by it.
struct RequirementRow {
    const char* id;
    const char* label;
    // Any one of these keys satisfies the requirement. Order matters, as the first one detected is
    // the one described to the user. The list must not be empty when module is null, because
    // make_requirement then reads its first entry.
    std::vector<const char*> any_of;
    const char* module;  // for the cluster instruction; null: the first capability key
    // Instructions for this computer beside the install table's: the
    // operating system's packages that serve as well.
    std::vector<const char*> system_packages{};
};

// What a capability key stands for when a check finds it: the product
// (whose catalogue minimum applies to it) and how it is there.
struct Alternative {
    const char* key;
    // Must equal the engine name in the catalogue apart from case, or catalogue_minimum finds no
    // minimum for it.
    const char* product;
    const char* how;  // "Python module", "executable": followed by the path for an executable
};

// A key without a row here, such as "gmx" or "python", can still make a check ready;
// describe_found then returns early and leaves the found text, version and minimum unset.
const Alternative ALTERNATIVES[] = {
    {"vina", "AutoDock Vina", "Python module"},
    {"vina_executable", "AutoDock Vina", "executable"},
    {"meeko", "Meeko", "Python module"},
    {"obabel", "Open Babel", "executable"},
    {"mdanalysis", "MDAnalysis", "Python module"},
    {"numpy", "NumPy", "Python module"},
    {"matplotlib", "Matplotlib", "Python module"},
    {"openmm", "OpenMM", "Python module"},
    {"rdkit", "RDKit", "Python module"},
    {"ase", "ASE", "Python module"},
    {"mace", "MACE", "Python module"},
    {"torch", "PyTorch", "Python module"},
    {"pdbfixer", "PDBFixer", "Python module"},
};

// The capability keys whose value in the engines map is the version of a
// Python package the probe imported (every other key maps to a path; its
// version, when discovery read it, stands under the key + "_version").
bool is_package_key(std::string_view key) {
    for (std::string_view package : SCIENTIFIC_PACKAGE_KEYS)
        if (package == key) return true;
    return false;
}

// An id that a catalogue choice names must have a row here, since requirement throws LookupError
// for one that is absent.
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
        // Debian's AutoDock Vina is its executable alone; Open Babel
        // prepares the ligands where Meeko is not installed.
        {"vina", "AutoDock Vina", {"vina", "vina_executable"}, nullptr,
         {"sudo apt-get install autodock-vina (Debian's AutoDock Vina executable serves as well)"}},
        {"meeko", "Meeko", {"meeko", "obabel"}, nullptr,
         {"sudo apt-get install openbabel (Debian's Open Babel prepares the ligands in Meeko's place)"}},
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
    // A row without an install entry gets no manager, and a missing check without a manager rules
    // out an automatic install plan.
    if (const ScientificDependencyInstall* install = find_scientific_dependency_install(row.id)) {
        r.installation_manager = std::string(install->manager);
        for (std::string_view package : install->packages) r.installation_packages.emplace_back(package);
        for (std::string_view channel : install->channels) r.installation_channels.emplace_back(channel);
        if (install->manager == "pip") {
            // The variable name stays literal in this text, as nothing here expands it.
            r.local_install.push_back("$QUVELA_SCIENTIFIC_PYTHON -m pip install " +
                                      text::join(r.installation_packages, " "));
        } else {
            // Any manager other than "pip" gets a conda command. Channel C and packages A and B
            // give "conda install -c C A B".
            std::vector<std::string> parts{"conda install"};
            for (const std::string& channel : r.installation_channels) parts.push_back("-c " + channel);
            const std::string packages = text::join(r.installation_packages, " ");
            if (!packages.empty()) parts.push_back(packages);
            r.local_install.push_back(text::join(parts, " "));
        }
    }
    for (const char* package : row.system_packages) r.local_install.emplace_back(package);
    // With no module name the first key serves: the gromacs row gives "module spider gmx", whereas
    // rnafold gives "module spider ViennaRNA".
    r.hpc_install = {"module spider " + std::string(row.module ? row.module : row.any_of.front()),
                     "Ask the facility administrator for a supported module or Apptainer image."};
    return r;
}

// Builds the full list once, on first use, and returns references into it. The list does not
// change afterwards, so the pointers that chosen_requirement hands out stay valid between calls.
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

// Gives null alike for parameters that are no object, for an absent member and for an explicit
// JSON null, so callers have one case to test.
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
            // Only a truly empty text counts as 0. A text of blanks is stripped to nothing,
            // matches neither pattern and throws, as float(" ") does in Python.
            if (value->as_string().empty()) return 0;
            // The decimal forms of Python's float(): digits may be grouped
            // by single underscores; white space may surround the number.
            static const Regex decimal(
                "[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)"
                "(?:[eE][+-]?[0-9](?:_?[0-9])*)?");
            static const Regex special("[+-]?(?:inf|infinity|nan)", {.caseless = true});
            const std::string stripped = text::strip(value->as_string());
            // Checking the form first is needed because strtod would accept more than Python does,
            // such as hexadecimal, and would stop silently at trailing letters.
            if (decimal.matches(stripped) || special.matches(stripped)) {
                std::string digits;
                // strtod does not know grouped digits and would stop at the underscore: "1_000"
                // has to become "1000", or it would be read as 1.
                for (char c : stripped)
                    if (c != '_') digits += c;
                return std::strtod(digits.c_str(), nullptr);
            }
            throw ValueError("could not convert string to float: '" + value->as_string() + "'");
        }
        case Json::Kind::array:
        case Json::Kind::object:
            // An empty list or object is false in Python, so "value or 0" yields 0 for it; one
            // with content raises the type error below.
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
    // The negated comparison also drops the choice for nan, which is not greater than 0; testing
    // for "<= 0" instead would let nan through.
    if (choice.when_positive && !(as_number(parameter(parameters, *choice.when_positive)) > 0)) return nullptr;
    // The first parameter with a non-null value decides. If it is not text, or its text matches no
    // case, the search ends there and the choice's default requirement applies. pipeline_method
    // picks its method by the same precedence rule, so the two should be changed together.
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

// Keeps the catalogue's order, and asks for Python alone when a workflow has no facts. An
// exception from as_number passes through when a parameter that must be positive cannot be read as
// a number. The size of the result carries meaning: for the mutation scan, pipeline_method and
// gpu_request_refusal take more than one requirement as the sign of MD validation, so another
// unconditional requirement there would mislead both.
std::vector<RuntimeRequirement> requirements_for(const std::string& workflow_id, const Json& parameters) {
    const WorkflowBundleFacts* facts = find_bundle_facts(workflow_id);
    if (!facts) return {requirement("python")};
    std::vector<RuntimeRequirement> out;
    for (const RequirementChoice& choice : facts->runtime_requirements)
        if (const RuntimeRequirement* r = chosen_requirement(choice, parameters)) out.push_back(*r);
    return out;
}

namespace {

// The text returned steers the rest: evaluate_environment chooses its guidance by it, and an
// install plan exists for "user_approved_local" alone. A backend type not named here is treated as
// a cluster run by administrators.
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

// Collects folded names, so a lookup has to fold its key as well. Accelerators are listed by
// device name, not by capability key; a name containing "cuda" or "nvidia" therefore adds the key
// "cuda", which the CUDA GPU row asks for.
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
    // Without a manager there is no installer that could be unavailable, so the manual guidance
    // stands as it is.
    if (!r.installation_manager) return std::nullopt;
    const auto has = [&](std::string_view feature) { return snapshot.features.count(std::string(feature)) > 0; };
    if (*r.installation_manager == "pip") {
        // A usable pip settles the matter before the externally managed mark is read; that mark
        // only selects the more precise of the two reasons for refusing.
        if (has(PIP_INSTALL_FEATURE)) return std::nullopt;
        if (has(PIP_EXTERNALLY_MANAGED_FEATURE))
            return "This scientific Python is managed by the operating system and refuses pip installs. Choose a "
                   "virtual or Conda environment as the compute profile's scientific Python, or install " +
                   r.label + " with the system's package manager, then check again.";
        return "This scientific Python has no pip. Choose an environment with pip as the compute profile's "
               "scientific Python, or install " +
               r.label + " by hand, then check again.";
    }
    // Reached for every manager other than "pip", in line with the conda command that
    // make_requirement writes for them.
    if (has(CONDA_INSTALL_FEATURE)) return std::nullopt;
    return "Conda, Mamba, or Micromamba was not found for this scientific environment. Install one, or choose a "
           "Conda environment as the compute profile's scientific Python, then check again.";
}

const Alternative* alternative(std::string_view key) {
    for (const Alternative& a : ALTERNATIVES)
        if (key == a.key) return &a;
    return nullptr;
}

// The leading dotted numbers of a version text ("2.4.2", "1.2.7.dev0" ->
// 1, 2, 7); empty when it does not begin with a digit.
std::vector<long> version_numbers(std::string_view text) {
    std::vector<long> out;
    std::size_t at = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        long value = 0;
        // Stops taking digits once the value reaches 100000000, so it is at most 99999999 * 10 + 9
        // = 999999999 and fits a 32-bit long. A number that still has digits left is cut there and
        // ends the list, because the next character is not a dot.
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && value < 100000000)
            value = value * 10 + (text[at++] - '0');
        out.push_back(value);
        // Steps over a dot only when a digit follows, so "1.2.7.dev0" ends after 7 and "2." yields
        // just 2.
        if (at + 1 < text.size() && text[at] == '.' && std::isdigit(static_cast<unsigned char>(text[at + 1])))
            ++at;
        else
            break;
    }
    return out;
}

// Compares place by place as numbers and counts a missing place as 0. So 2.9 is below 2.10, which
// a text comparison would reverse, while 2.10 and 2.10.0 are equal.
bool version_below(const std::vector<long>& installed, const std::vector<long>& minimum) {
    for (std::size_t i = 0; i < std::max(installed.size(), minimum.size()); ++i) {
        const long a = i < installed.size() ? installed[i] : 0, b = i < minimum.size() ? minimum[i] : 0;
        if (a != b) return a < b;
    }
    return false;
}

// The version the snapshot holds for a capability key, when it holds one.
std::optional<std::string> snapshot_version(const domain::CapabilitySnapshot& snapshot, const std::string& key) {
    const Json* value = nullptr;
    for (const auto& [name, entry] : snapshot.engines.as_object()) {
        const std::string folded = text::casefold(name);
        // For the package key "numpy" the entry "numpy" itself is the version; for the executable
        // "obabel" the version is looked for under "obabel_version", as "obabel" holds the path.
        if (is_package_key(key) ? folded == key : folded == key + "_version") value = &entry;
    }
    // A text that does not start with a digit counts as no version, so version_below is not given
    // an empty list, which it would read as version 0.
    if (!value || !value->is_string() || version_numbers(value->as_string()).empty()) return std::nullopt;
    return value->as_string();
}

std::optional<std::string> snapshot_path(const domain::CapabilitySnapshot& snapshot, const std::string& key) {
    for (const auto& [name, entry] : snapshot.engines.as_object())
        if (text::casefold(name) == key && entry.is_string()) return entry.as_string();
    return std::nullopt;
}

// The catalogue's minimum for a product among a workflow's engines
// ("MDAnalysis>=2.10" for MDAnalysis), compared without regard to case.
std::optional<std::string> catalogue_minimum(const std::string& workflow_id, std::string_view product) {
    const WorkflowDefinition* definition = nullptr;
    // A workflow unknown to the registry simply has no minimum; the lookup reports it by throwing,
    // which must not end the whole environment check.
    try {
        definition = &default_registry().get(workflow_id);
    } catch (const WorkflowNotFoundError&) {
        return std::nullopt;
    }
    for (const std::string& engine : definition->required_engines) {
        const std::size_t at = engine.find(">=");
        if (at == std::string::npos) continue;
        // Returns the entry whole, such as "MDAnalysis>=2.10", because the warning quotes it;
        // describe_found cuts out the number again. An entry whose minimum does not start with a
        // digit is passed over.
        if (text::casefold(text::strip(engine.substr(0, at))) == text::casefold(std::string(product)) &&
            !version_numbers(text::strip(engine.substr(at + 2))).empty())
            return engine;
    }
    return std::nullopt;
}

// Says what a ready check found, with its version, and warns when that is
// below the catalogue's minimum.
void describe_found(RuntimeRequirementCheck& check, const std::string& workflow_id,
                    const domain::CapabilitySnapshot& snapshot) {
    // Must be called with at least one detected key. When a Python module and an executable are
    // both present, only the one listed first in the requirement is described, and its version is
    // the one compared.
    const std::string& key = check.detected.front();
    const Alternative* found = alternative(key);
    if (!found) return;
    const std::optional<std::string> version = snapshot_version(snapshot, key);
    std::string how = found->how;
    if (!is_package_key(key))
        if (std::optional<std::string> path = snapshot_path(snapshot, key)) how += " " + *path;
    // A numpy module at version 2.4.2 reads "NumPy 2.4.2 (Python module)"; without a known version
    // it reads "NumPy (Python module)". An executable has its path after the word "executable".
    check.found = std::string(found->product) + (version ? " " + *version : "") + " (" + how + ")";
    check.installed_version = version;
    check.minimum_version = catalogue_minimum(workflow_id, found->product);
    if (!version || !check.minimum_version) return;
    const std::string minimum = text::strip(check.minimum_version->substr(check.minimum_version->find(">=") + 2));
    // An old version only adds a warning: the status stays "ready", so the run can still launch.
    if (version_below(version_numbers(*version), version_numbers(minimum)))
        check.warning = std::string(found->product) + " " + *version + " is installed, below the catalogue's " +
                        *check.minimum_version + ". The run uses " + *version +
                        ", whose results may differ from those of the version the workflow was built for.";
}

}  // namespace

std::string gpu_request_refusal(std::int64_t gpus) {
    return "This run requests " + std::to_string(gpus) + (gpus == 1 ? " GPU" : " GPUs") +
           ", but this computer reports no GPU. Set GPUs to 0 to run on its CPU cores, or choose a compute target "
           "with a GPU.";
}

// Chooses advice the user can follow. The general sentence suggests setting GPUs to 0, so runs for
// which that is no way out are answered before it is reached.
std::string gpu_request_refusal(const std::string& workflow_id, const Json& parameters, std::int64_t gpus) {
    // These runs cannot be told to ask for no GPU: their form and the run
    // validation refuse that.
    if (workflow_id == "protein.design" || workflow_id == "protein.membrane" ||
        workflow_id == "protein.coarse_grained")
        return "This workflow needs a GPU, but this computer reports no GPU. Choose a compute target with a GPU.";
    // More than one requirement means MD validation was asked for, the same sign that
    // pipeline_method uses.
    if (workflow_id == "protein.mutation_scan" && requirements_for(workflow_id, parameters).size() > 1)
        return "This run's MD validation needs a GPU, but this computer reports no GPU. Choose a compute target "
               "with a GPU, or set the MD validation to 0 ns.";
    return gpu_request_refusal(gpus);
}

// Returns a pointer into the report's own list, valid only while the report lives and its checks
// are not changed, and null when there is no such missing check. The two finders below follow the
// same pattern with other ids.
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

const RuntimeRequirementCheck* target_check(const WorkflowEnvironmentPreflight& report) {
    for (const RuntimeRequirementCheck& check : report.checks)
        if (check.id == TARGET_CHECK && check.status == "missing") return &check;
    return nullptr;
}

// Judges from the snapshot alone and probes nothing itself. The checks come in a fixed order:
// pipeline, target, GPU request, then the requirements as the catalogue lists them. A parameter
// that cannot be read as a number makes it throw instead of returning a report, since
// missing_pipeline and requirements_for both pass that error on.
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
    // An unknown workflow is tolerated: the pointer stays null, and the id takes the place of the
    // catalogue name in the sentence.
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

    // The capability check's own sentences: a target that stops every run
    // is named so, and advice is kept beside the verdict.
    RuntimeRequirementCheck target;
    for (const std::string& warning : snapshot.warnings) {
        // A sentence that stops every run goes into the target check, where it blocks the launch.
        // Other warnings are kept as advice for remote targets and left out for this computer.
        if (compute::stops_every_run(warning))
            target.guidance.push_back(warning);
        else if (!local)
            report.warnings.push_back(warning);
    }
    // All stopping sentences share one check. It is added only if there is at least one, because a
    // check with the status "missing" is enough to block the run.
    if (!target.guidance.empty()) {
        target.id = std::string(TARGET_CHECK);
        target.label = "Compute target";
        target.status = "missing";
        target.alternatives = {std::string(TARGET_CHECK)};
        report.checks.push_back(std::move(target));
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
        // Gathers every key that is present, in the requirement's order; one is enough for
        // "ready". AutoDock Vina, for instance, is satisfied by "vina" or by "vina_executable".
        for (const std::string& key : r.any_of)
            if (available.count(text::casefold(key))) check.detected.push_back(key);
        if (!check.detected.empty()) {
            check.status = "ready";
            describe_found(check, workflow_id, snapshot);
        } else {
            check.status = "missing";
            if (local) {
                check.guidance = r.local_install;
                // Without an install entry or a system package there would be no step to show, so
                // a general one is given.
                if (check.guidance.empty())
                    check.guidance.push_back("Install " + r.label + " in the configured scientific environment.");
                // Leaving the installer fields unset has a second effect:
                // installable_environment_packages then returns no plan for the whole report, so
                // no install is offered that this environment would refuse.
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
    // A single missing check blocks the launch. The pipeline, target and GPU request checks enter
    // the list only as missing, so the presence of one is enough. With an empty list all_of is
    // true and the run may launch.
    report.can_launch = std::all_of(report.checks.begin(), report.checks.end(),
                                    [](const RuntimeRequirementCheck& c) { return c.status == "ready"; });
    // "install_required" covers each kind of blocked run, also one that no install can help; the
    // finders above tell those causes apart.
    report.status = report.can_launch ? "ready" : "install_required";
    // The time of the snapshot, not of this evaluation, so a report made from an older snapshot
    // shows its age.
    report.checked_at = snapshot.observed_at;
    if (report.installation_policy == "user_approved_local") {
        // Looks for the exact name "python", without the case folding used elsewhere, and leaves
        // the field unset if the entry is not text.
        if (const Json* python = snapshot.engines.find("python"); python && python->is_string())
            report.scientific_python = python->as_string();
    }
    report.monitor_after_seconds = 5;
    return domain::build(std::move(report));
}

// Gives a plan only for this computer, and only if something is missing; otherwise there is none.
std::optional<InstallPlan> installable_environment_packages(const WorkflowEnvironmentPreflight& report) {
    if (report.installation_policy != "user_approved_local") return std::nullopt;
    std::vector<const RuntimeRequirementCheck*> missing;
    for (const RuntimeRequirementCheck& c : report.checks)
        if (c.status == "missing") missing.push_back(&c);
    if (missing.empty()) return std::nullopt;
    // All or nothing: one missing check without a manager or packages, such as the pipeline check,
    // cancels the plan, because installing the rest would still leave the run blocked.
    for (const RuntimeRequirementCheck* c : missing)
        if (!c->installation_manager || c->installation_packages.empty()) return std::nullopt;
    InstallPlan plan;
    // Adds an item once and keeps the order of first appearance, so a package shared by two
    // requirements is listed a single time. For channels the order matters, as conda gives earlier
    // ones priority.
    const auto add = [](std::vector<std::string>& list, const std::string& item) {
        if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
    };
    for (const RuntimeRequirementCheck* c : missing) {
        // As in make_requirement, any manager other than "pip" counts as conda.
        for (const std::string& package : c->installation_packages)
            add(*c->installation_manager == "pip" ? plan.pip_packages : plan.conda_packages, package);
        for (const std::string& channel : c->installation_channels) add(plan.conda_channels, channel);
    }
    return plan;
}

}  // namespace quvela::workflows
