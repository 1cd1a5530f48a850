/*
 * Exercises the environment preflight on hand-built profiles and capability snapshots, so no
 * compute target is contacted. Most tests are tables whose rows become a profile, a snapshot and a
 * parameter object; these go through evaluate_environment, and the report is compared field by
 * field or handed on to installable_environment_packages. A report may open with a check saying
 * that this build lacks the workflow's pipeline. The helpers detect and strip that check, so
 * expectations about engines hold whether or not the pipeline is built. Tests share only constants
 * and helpers, and can run in any order.
 */
#include "workflows/preflight.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "compute/local/scientific_python.hpp"
#include "workflows/pipelines.hpp"
#include "workflows/registry.hpp"

namespace quvela::workflows {
namespace {

using domain::ComputeBackendType;
using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// The closing line of the guidance expected on targets an administrator manages, after a "module
// spider" line. Guidance is compared whole and in order, so a change of wording in the requirement
// table must be made here too.
const char* HPC_ASK = "Ask the facility administrator for a supported module or Apptainer image.";

// The id is the same one snapshot() gives, so a profile and a snapshot made by these helpers
// describe one target. Only the backend type varies, and with it the policy and the kind of
// guidance.
domain::ComputeProfile profile(ComputeBackendType type) {
    domain::ComputeProfile p;
    p.id = Uuid::parse_or_throw("7d3f1c2a-8b4e-4f6a-9c0d-1e2f3a4b5c6d");
    p.name = "target";
    p.backend_type = type;
    return p;
}

// Both installers work in the environment unless the case says otherwise.
const std::set<std::string> BOTH_INSTALLERS{std::string(PIP_INSTALL_FEATURE), std::string(CONDA_INSTALL_FEATURE)};

// `engines` is the JSON text of an object from capability key to a path, version or name. With no
// accelerators given, the snapshot reports none, which on a local profile makes a GPU request
// fail.
domain::CapabilitySnapshot snapshot(std::string_view engines, Strings accelerators = {},
                                    std::set<std::string> features = BOTH_INSTALLERS) {
    domain::CapabilitySnapshot s;
    s.features = std::move(features);
    s.profile_id = Uuid::parse_or_throw("7d3f1c2a-8b4e-4f6a-9c0d-1e2f3a4b5c6d");
    // A fixed time lets a test tell the snapshot's time from the clock. The record's checked_at
    // starts as utc_now(), and the table test expects this value instead, so evaluate_environment
    // has to carry it over.
    s.observed_at = Time::parse("2026-03-01T12:00:00+00:00");
    s.engines = parse_json(engines);
    s.accelerators = std::move(accelerators);
    return s;
}

// Whether this build blocks the run for want of its pipeline: the engine
// checks below hold either way, the verdict and the plan only for a built one.
bool blocked_here(const std::string& workflow, const Json& parameters) {
    // Only whether a value comes back is used and its content is dropped, so the workflow id is
    // passed for both of the first two arguments.
    return missing_pipeline(workflow, workflow, parameters).has_value();
}

// The report's checks of engines, without the pipeline check.
std::vector<RuntimeRequirementCheck> engine_checks(const WorkflowEnvironmentPreflight& report) {
    // Checks are copied in report order, so callers can compare them by index with an expected
    // list, and the copies do not depend on the report's lifetime. Only the pipeline check is
    // dropped: a GPU request or target check would stay in the list.
    std::vector<RuntimeRequirementCheck> out;
    for (const RuntimeRequirementCheck& check : report.checks)
        if (check.id != PIPELINE_CHECK) out.push_back(check);
    return out;
}

// Keeps order and duplicates, so comparing the result with a list also tests the order in which
// requirements are returned.
Strings ids(const std::vector<RuntimeRequirement>& requirements) {
    Strings out;
    for (const auto& r : requirements) out.push_back(r.id);
    return out;
}

// Each row pairs a workflow and its parameters with the requirement ids expected, in order. The
// order matters beyond this test, because checks, packages and Conda channels follow it.
TEST(Requirements, OfEveryWorkflow) {
    // The mutation scan rows fix when an MD engine joins the predictor: only for a validation_ns
    // above zero. 0, null, empty text, an empty list and "-1e-3" (-0.001) add none, even where
    // md_engine is given. 0.5 adds gromacs, the default, and " 1_0 " reads as 10 and adds openmm:
    // outer spaces and a single underscore between digits are accepted. A workflow id that is not
    // known falls back to python alone.
    const std::vector<std::pair<std::string, std::pair<std::string, Strings>>> table{
        {"protein.basic_md", {"{}", {"gromacs"}}},
        {"protein.basic_md", {R"({"engine": "openmm"})", {"openmm"}}},
        {"analysis.trajectory", {"{}", {"mdanalysis", "numpy", "matplotlib"}}},
        {"enzyme.discovery", {"{}", {"vina", "meeko", "rdkit"}}},
        {"drug.protein_ligand", {"{}", {"vina", "meeko", "rdkit"}}},
        {"drug.virtual_screening", {"{}", {"vina", "meeko", "rdkit"}}},
        {"protein.structure_prediction", {"{}", {"colabfold"}}},
        {"protein.structure_prediction", {R"({"method": "auto"})", {"colabfold"}}},
        {"protein.structure_prediction", {R"({"method": "colabfold"})", {"colabfold"}}},
        {"protein.structure_prediction", {R"({"method": "esmfold_api"})", {"esmfold_api"}}},
        {"sampling.enhanced", {"{}", {"gromacs", "plumed"}}},
        {"protein.mutation_scan", {R"({"validation_ns": 0})", {"colabfold"}}},
        {"protein.mutation_scan", {R"({"validation_ns": null, "prediction_method": "esmfold_api"})", {"esmfold_api"}}},
        {"protein.mutation_scan", {R"({"validation_ns": 0.5})", {"colabfold", "gromacs"}}},
        {"protein.mutation_scan",
         {R"({"validation_ns": " 1_0 ", "md_engine": "openmm", "method": "colabfold"})", {"colabfold", "openmm"}}},
        {"protein.mutation_scan", {R"({"validation_ns": "", "md_engine": "openmm"})", {"colabfold"}}},
        {"protein.mutation_scan", {R"({"validation_ns": [], "md_engine": "openmm"})", {"colabfold"}}},
        {"protein.mutation_scan", {R"({"validation_ns": "-1e-3", "prediction_method": "auto"})", {"colabfold"}}},
        {"protein.membrane", {"{}", {"openmm", "pdbfixer"}}},
        {"protein.coarse_grained", {"{}", {"gromacs"}}},
        {"protein.design", {"{}", {"python", "pytorch", "cuda"}}},
        {"nucleic.aptamer", {"{}", {"rnafold"}}},
        {"chemistry.qmmm", {"{}", {"xtb"}}},
        {"materials.discovery", {"{}", {"ase", "numpy"}}},
        {"materials.wc_co", {"{}", {"mace", "pytorch", "ase"}}},
        {"custom.unknown", {"{}", {"python"}}},
        {"protein.basic_md", {"null", {"gromacs"}}},
    };
    for (const auto& [workflow, row] : table) {
        // Several rows share a workflow, so the parameters are needed to tell which row failed.
        SCOPED_TRACE(workflow + " " + row.first);
        EXPECT_EQ(ids(requirements_for(workflow, parse_json(row.first))), row.second);
    }
}

TEST(Requirements, AValidationNsThatIsNoNumberIsAnError) {
    // "half" is no number at all. "1__0" differs from the accepted " 1_0 " only in its doubled
    // underscore, so the parser may not simply strip underscores before reading the digits.
    EXPECT_THROW(requirements_for("protein.mutation_scan", parse_json(R"({"validation_ns": "half"})")), ValueError);
    EXPECT_THROW(requirements_for("protein.mutation_scan", parse_json(R"({"validation_ns": "1__0"})")), ValueError);
    // A list or object is the wrong kind of value, not badly written text, hence the other error
    // type. Only non-empty ones throw: the table above has [] counting as no validation.
    EXPECT_THROW(requirements_for("protein.mutation_scan", parse_json(R"({"validation_ns": [1]})")), TypeError);
    EXPECT_THROW(requirements_for("protein.mutation_scan", parse_json(R"({"validation_ns": {"a": 1}})")), TypeError);
}

TEST(Requirements, CarryTheirInstructions) {
    // Looks up one requirement by id. A validation_ns of 1 is passed for each workflow, so that a
    // mutation scan lists its MD engine as well. The requirement is returned by value, because the
    // list it is found in is a temporary that ends with the loop.
    const auto by_id = [](const char* workflow, const char* id) {
        for (const RuntimeRequirement& r : requirements_for(workflow, parse_json(R"({"validation_ns": 1})")))
            if (r.id == id) return r;
        // A wrong id stops the test here, rather than yielding an empty requirement whose fields
        // would then fail one by one with misleading messages.
        throw LookupError(id);
    };
    // The requirement's id is gromacs but the capability key that meets it is gmx, and the module
    // search uses gmx too. Snapshots in the tests below therefore list gmx, not gromacs.
    const RuntimeRequirement gromacs = by_id("sampling.enhanced", "gromacs");
    EXPECT_THAT(gromacs.local_install, ElementsAre("conda install -c conda-forge gromacs"));
    EXPECT_THAT(gromacs.hpc_install, ElementsAre("module spider gmx", HPC_ASK));
    EXPECT_THAT(gromacs.any_of, ElementsAre("gmx"));
    const RuntimeRequirement mdanalysis = by_id("analysis.trajectory", "mdanalysis");
    // The version range is part of the command text, and the interpreter is named through a
    // variable, so the instruction installs into the configured scientific Python rather than
    // whichever one the shell finds first.
    EXPECT_THAT(mdanalysis.local_install, ElementsAre("$QUVELA_SCIENTIFIC_PYTHON -m pip install MDAnalysis>=2.10,<3"));
    EXPECT_EQ(mdanalysis.installation_manager, "pip");
    EXPECT_THAT(by_id("nucleic.aptamer", "rnafold").hpc_install, ElementsAre("module spider ViennaRNA", HPC_ASK));
    // Another id that differs from its key: colabfold is met by colabfold_batch. Python on its own
    // does not meet it.
    const RuntimeRequirement predictor = by_id("protein.mutation_scan", "colabfold");
    EXPECT_THAT(predictor.any_of, ElementsAre("colabfold_batch"));
    EXPECT_THAT(predictor.hpc_install, ElementsAre("module spider ColabFold", HPC_ASK));
    EXPECT_THAT(predictor.local_install, ElementsAre("conda install -c bioconda colabfold"));
    // CUDA has neither a local command nor an installer. That is why a design run on this computer
    // without it gets no install plan, even though its missing PyTorch could be installed with
    // pip.
    const RuntimeRequirement cuda = by_id("protein.design", "cuda");
    EXPECT_TRUE(cuda.local_install.empty());
    EXPECT_EQ(cuda.installation_manager, std::nullopt);
    EXPECT_THAT(cuda.hpc_install, ElementsAre("module spider cuda", HPC_ASK));
    EXPECT_EQ(by_id("materials.wc_co", "pytorch").label, "PyTorch");
}

// One row of the table below: the inputs of evaluate_environment followed by what its report must
// hold. `parameters` and `engines` are JSON text, parsed for each row.
struct PreflightCase {
    const char* label;
    std::string workflow;
    std::string parameters;
    ComputeBackendType backend;
    std::string engines;
    Strings accelerators;
    // Per check: id, status, detected, guidance, manager.
    struct Check {
        // `detected` lists capability keys in lower case, whatever case the snapshot used.
        // `guidance` is empty for a ready check. `manager` is set only for a missing check that
        // can be installed on this computer, so it is empty on clusters and image-based targets
        // even where guidance is given.
        std::string id, status;
        Strings detected, guidance;
        std::optional<std::string> manager;
    };
    // In report order and without the pipeline check, which the test removes before comparing.
    std::vector<Check> checks;
    std::string policy;
    // Expected only for the local backend. The Slurm row reports a python key as well, yet wants
    // none here, since the interpreter matters only where this program may install into it.
    std::optional<std::string> python;
};

// Covers the three kinds of target with software present and absent. The same missing GROMACS
// gives a module search on Slurm and a request for a runtime image on Kubernetes, while this
// computer gets install commands.
TEST(Preflight, ReadyInstallableOrSetupNeededPerTarget) {
    using C = PreflightCase::Check;
    const std::string local = "user_approved_local", hpc = "administrator_managed_hpc", image = "image_managed";
    // Keys match without regard to case: "GMX" is detected as gmx. CUDA has a second source, the
    // accelerator names: "Quadro RTX (nVidia)" and "gpu0 (Cuda 12.2)" each give a detected cuda
    // with no such engine key, again in any case, while "Apple M2" does not. Docking guidance
    // lists the pip command first and Debian's substitute after it.
    const std::vector<PreflightCase> table{
        {"OpenMM missing on this computer", "protein.basic_md", R"({"engine": "openmm"})", ComputeBackendType::local,
         R"({"python": "/opt/sci/bin/python3", "gmx": "2023"})", {},
         {C{"openmm", "missing", {}, {"conda install -c conda-forge openmm"}, "conda"}}, local, "/opt/sci/bin/python3"},
        {"GROMACS missing on a Slurm cluster", "protein.basic_md", "{}", ComputeBackendType::slurm,
         R"({"python": "/usr/bin/python3"})", {}, {C{"gromacs", "missing", {}, {"module spider gmx", HPC_ASK}, {}}},
         hpc, std::nullopt},
        {"GROMACS missing on Kubernetes", "protein.basic_md", "{}", ComputeBackendType::kubernetes, "{}", {},
         {C{"gromacs", "missing", {}, {"Select or build a versioned runtime image containing GROMACS."}, {}}}, image,
         std::nullopt},
        {"GROMACS present on Azure Batch, key in capitals", "protein.coarse_grained", "{}",
         ComputeBackendType::azure_batch, R"({"GMX": "2024.1"})", {}, {C{"gromacs", "ready", {"gmx"}, {}, {}}}, image,
         std::nullopt},
        {"design here without CUDA", "protein.design", "{}", ComputeBackendType::local,
         R"({"python": "/usr/bin/python3"})", {"Apple M2"},
         {C{"python", "ready", {"python"}, {}, {}},
          C{"pytorch", "missing", {}, {"$QUVELA_SCIENTIFIC_PYTHON -m pip install torch"}, "pip"},
          C{"cuda", "missing", {}, {"Install CUDA GPU in the configured scientific environment."}, {}}},
         local, "/usr/bin/python3"},
        {"an NVIDIA accelerator counts as CUDA", "protein.design", "{}", ComputeBackendType::ssh,
         R"({"python": "p", "torch": "torch"})", {"Quadro RTX (nVidia)"},
         {C{"python", "ready", {"python"}, {}, {}}, C{"pytorch", "ready", {"torch"}, {}, {}},
          C{"cuda", "ready", {"cuda"}, {}, {}}},
         hpc, std::nullopt},
        {"a CUDA accelerator counts too", "protein.design", "{}", ComputeBackendType::pbs,
         R"({"python": "p", "torch": "torch"})", {"gpu0 (Cuda 12.2)"},
         {C{"python", "ready", {"python"}, {}, {}}, C{"pytorch", "ready", {"torch"}, {}, {}},
          C{"cuda", "ready", {"cuda"}, {}, {}}},
         hpc, std::nullopt},
        // The automatic method runs ColabFold: Python alone cannot run it.
        {"automatic structure prediction needs ColabFold", "protein.structure_prediction", R"({"method": "auto"})",
         ComputeBackendType::custom, R"({"python": "/usr/bin/python3"})", {},
         {C{"colabfold", "missing", {}, {"module spider ColabFold", HPC_ASK}, {}}}, hpc, std::nullopt},
        {"the ESMFold API needs only Python", "protein.structure_prediction", R"({"method": "esmfold_api"})",
         ComputeBackendType::custom, R"({"python": "/usr/bin/python3"})", {},
         {C{"esmfold_api", "ready", {"python"}, {}, {}}}, hpc, std::nullopt},
        {"structure prediction finds ColabFold", "protein.structure_prediction", "{}", ComputeBackendType::gcp_batch,
         R"({"python": "/usr/bin/python3", "ColabFold_Batch": "1.5"})", {},
         {C{"colabfold", "ready", {"colabfold_batch"}, {}, {}}}, image, std::nullopt},
        {"mutation scan without MD needs only the predictor", "protein.mutation_scan", R"({"validation_ns": 0})",
         ComputeBackendType::lsf, R"({"python": "/usr/bin/python3", "colabfold_batch": "/opt/cf"})", {},
         {C{"colabfold", "ready", {"colabfold_batch"}, {}, {}}}, hpc, std::nullopt},
        {"docking with nothing installed", "drug.protein_ligand", "{}", ComputeBackendType::local, "{}", {},
         {C{"vina", "missing", {},
            {"$QUVELA_SCIENTIFIC_PYTHON -m pip install vina==1.2.7",
             "sudo apt-get install autodock-vina (Debian's AutoDock Vina executable serves as well)"},
            "pip"},
          C{"meeko", "missing", {},
            {"$QUVELA_SCIENTIFIC_PYTHON -m pip install meeko==0.7.1",
             "sudo apt-get install openbabel (Debian's Open Babel prepares the ligands in Meeko's place)"},
            "pip"},
          C{"rdkit", "missing", {}, {"$QUVELA_SCIENTIFIC_PYTHON -m pip install rdkit>=2025.3,<2027"}, "pip"}},
         local, std::nullopt},
        {"everything ready here", "materials.discovery", "{}", ComputeBackendType::local,
         R"({"python": "/home/u/.venv/bin/python", "ase": "ase", "numpy": "numpy"})", {},
         {C{"ase", "ready", {"ase"}, {}, {}}, C{"numpy", "ready", {"numpy"}, {}, {}}}, local,
         "/home/u/.venv/bin/python"},
    };
    for (const PreflightCase& c : table) {
        SCOPED_TRACE(c.label);
        // The GPU count is left at its default of 0, so no GPU request check can appear, and the
        // checks compared below are those of the workflow's own requirements.
        const WorkflowEnvironmentPreflight report = evaluate_environment(
            c.workflow, parse_json(c.parameters), profile(c.backend), snapshot(c.engines, c.accelerators));
        EXPECT_EQ(report.installation_policy, c.policy);
        EXPECT_EQ(report.scientific_python, c.python);
        EXPECT_EQ(report.backend_type, c.backend);
        EXPECT_EQ(report.workflow_id, c.workflow);
        EXPECT_EQ(report.profile_id.str(), "7d3f1c2a-8b4e-4f6a-9c0d-1e2f3a4b5c6d");
        EXPECT_EQ(report.checked_at.isoformat(), "2026-03-01T12:00:00+00:00");
        // The record's schema gives 5 as both the least and the greatest value, so changing the
        // delay means changing the schema along with the default.
        EXPECT_EQ(report.monitor_after_seconds, 5);
        // Starts as the pipeline's verdict alone and is narrowed by each engine check in the loop.
        // The comparison on the next statement has to come before that loop, while the flag still
        // says nothing about engines.
        bool all_ready = !blocked_here(c.workflow, parse_json(c.parameters));
        EXPECT_EQ(pipeline_check(report) != nullptr, !all_ready);
        const std::vector<RuntimeRequirementCheck> checks = engine_checks(report);
        // Fatal on a mismatch, because the loop runs over the expected checks and indexes the
        // actual ones with the same counter. A shorter report would otherwise be read past its
        // end.
        ASSERT_EQ(checks.size(), c.checks.size());
        for (std::size_t i = 0; i < c.checks.size(); ++i) {
            const RuntimeRequirementCheck& got = checks[i];
            const C& want = c.checks[i];
            EXPECT_EQ(got.id, want.id);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.detected, want.detected);
            EXPECT_EQ(got.guidance, want.guidance);
            EXPECT_EQ(got.installation_manager, want.manager);
            // Manager and packages come and go together: a check without an installer must not
            // carry packages, or a caller could take them for something it may install.
            EXPECT_EQ(got.installation_packages.empty(), !want.manager.has_value());
            all_ready = all_ready && want.status == "ready";
        }
        // One missing check is enough to block. In the row with an Apple M2, python is ready but
        // pytorch and cuda are missing, so can_launch is false and the status is install_required.
        // A lacking pipeline gives the same status with every engine ready.
        EXPECT_EQ(report.can_launch, all_ready);
        EXPECT_EQ(report.status, all_ready ? "ready" : "install_required");
        // The report survives its JSON form.
        EXPECT_EQ(domain::read<WorkflowEnvironmentPreflight>(domain::to_json(report)), report);
    }
}

// What the check found and its version beside the catalogue's minimum: a
// version below it warns and names both, never blocks; a docking target with
// only Debian's Vina executable and Open Babel is ready.
TEST(Preflight, ReadyChecksShowWhatWasFoundAndWarnBelowTheCataloguesMinimum) {
    // `check` names the one check of the report that the row is about. `minimum` may be set
    // without a warning, when the installed version meets it or is not known; `warns` requires
    // both `installed` and `minimum`.
    struct Case {
        const char* label;
        std::string workflow, engines;
        std::string check;
        Strings detected;
        std::optional<std::string> found, installed, minimum;
        bool warns;
    };
    // A target with neither the vina module nor meeko, only the executables that can replace them.
    // An executable's path and its version sit under separate keys, so vina_executable pairs with
    // vina_executable_version and obabel with obabel_version. The two literals join into one JSON
    // object.
    const std::string debian_docking =
        R"({"python": "/usr/bin/python3", "rdkit": "2022.09.5", "vina_executable": "/usr/bin/vina",)"
        R"( "vina_executable_version": "1.2.3", "obabel": "/usr/bin/obabel", "obabel_version": "3.1.1"})";
    // Versions compare part by part as numbers: 2.4.2 is below 2.10 because 4 is less than 10,
    // where comparing text would put it above. "unknown" and a bare distribution name are no
    // versions, so nothing is installed_version and no warning follows. When module and executable
    // are both present, both are detected but the module supplies the name and version. The
    // minimum belongs to the workflow's catalogue entry, so the same Vina 1.2.3 warns in one
    // workflow and not in another.
    const std::vector<Case> table{
        {"Debian's Vina executable, below the catalogue's 1.2.7", "drug.protein_ligand", debian_docking, "vina",
         {"vina_executable"}, "AutoDock Vina 1.2.3 (executable /usr/bin/vina)", "1.2.3", "AutoDock Vina>=1.2.7",
         true},
        {"Open Babel in Meeko's place: no Meeko minimum applies", "drug.protein_ligand", debian_docking, "meeko",
         {"obabel"}, "Open Babel 3.1.1 (executable /usr/bin/obabel)", "3.1.1", std::nullopt, false},
        {"the catalogue of the screen gives Vina no minimum", "drug.virtual_screening", debian_docking, "vina",
         {"vina_executable"}, "AutoDock Vina 1.2.3 (executable /usr/bin/vina)", "1.2.3", std::nullopt, false},
        {"the module wins over the executable", "drug.protein_ligand",
         R"({"vina": "1.2.7", "vina_executable": "/usr/bin/vina", "vina_executable_version": "1.2.3"})", "vina",
         {"vina", "vina_executable"}, "AutoDock Vina 1.2.7 (Python module)", "1.2.7", "AutoDock Vina>=1.2.7",
         false},
        {"MDAnalysis 2.4.2 against 2.10 compares by number", "analysis.trajectory",
         R"({"mdanalysis": "2.4.2", "numpy": "1.26.0", "matplotlib": "3.10.1"})", "mdanalysis", {"mdanalysis"},
         "MDAnalysis 2.4.2 (Python module)", "2.4.2", "MDAnalysis>=2.10", true},
        {"a later version passes", "analysis.trajectory",
         R"({"mdanalysis": "2.10.0", "numpy": "1.26.0", "matplotlib": "3.10.1"})", "matplotlib", {"matplotlib"},
         "Matplotlib 3.10.1 (Python module)", "3.10.1", "matplotlib>=3.8", false},
        {"a package without a version warns of nothing", "analysis.trajectory",
         R"({"mdanalysis": "unknown", "numpy": "1.26.0", "matplotlib": "3.8"})", "mdanalysis", {"mdanalysis"},
         "MDAnalysis (Python module)", std::nullopt, "MDAnalysis>=2.10", false},
        {"a remote target names distributions, not versions", "analysis.trajectory",
         R"({"mdanalysis": "MDAnalysis", "numpy": "numpy", "matplotlib": "matplotlib"})", "numpy", {"numpy"},
         "NumPy (Python module)", std::nullopt, "numpy>=1.26", false},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.label);
        // All rows use a local profile, the one about a remote target included: what that row
        // tests is a value that is a name instead of a version, wherever it came from.
        const WorkflowEnvironmentPreflight report = evaluate_environment(
            c.workflow, Json::object(), profile(ComputeBackendType::local), snapshot(c.engines));
        // Points into report.checks, so it is valid only while the report lives and its list is
        // not changed.
        const RuntimeRequirementCheck* check = nullptr;
        for (const RuntimeRequirementCheck& each : report.checks)
            if (each.id == c.check) check = &each;
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(check->status, "ready");
        EXPECT_EQ(check->detected, c.detected);
        EXPECT_TRUE(check->guidance.empty());
        EXPECT_EQ(check->found, c.found);
        EXPECT_EQ(check->installed_version, c.installed);
        EXPECT_EQ(check->minimum_version, c.minimum);
        // A row that warns must give both versions, since they are dereferenced here. The warning
        // is searched for the two texts rather than compared whole, which leaves its wording free.
        if (c.warns) {
            ASSERT_TRUE(check->warning.has_value());
            EXPECT_THAT(*check->warning, ::testing::HasSubstr(*c.installed));
            EXPECT_THAT(*check->warning, ::testing::HasSubstr(*c.minimum));
        } else {
            EXPECT_EQ(check->warning, std::nullopt);
        }
        // The defaulted equality compares every member, so a member left out of schema() would
        // show up here as soon as it holds something other than its default.
        EXPECT_EQ(domain::read<WorkflowEnvironmentPreflight>(domain::to_json(report)), report);
    }
    // Only Debian's docking engines, and the docking run can launch.
    const WorkflowEnvironmentPreflight docking = evaluate_environment(
        "drug.protein_ligand", Json::object(), profile(ComputeBackendType::local), snapshot(debian_docking));
    // Nothing in this run meets the preferred versions: Vina is 1.2.3 where the catalogue asks for
    // 1.2.7, and RDKit 2022.09.5 is older than the 2025.3 of its pip command. The run may still
    // launch, because an old version is never treated as a missing one.
    EXPECT_TRUE(docking.can_launch);
    EXPECT_EQ(docking.status, "ready");
}

// The plan of a run; a run whose pipeline this build lacks gets none, so
// the plan expected of it here is the one its engines would give.
std::optional<InstallPlan> plan_for(const char* workflow, const char* parameters, ComputeBackendType backend,
                                    const char* engines, Strings accelerators = {}) {
    // Builds the report once and asks it for a plan, twice if the pipeline is lacking: first with
    // the pipeline check, then without it.
    const WorkflowEnvironmentPreflight report =
        evaluate_environment(workflow, parse_json(parameters), profile(backend), snapshot(engines, accelerators));
    if (blocked_here(workflow, parse_json(parameters))) {
        // The pipeline check is missing and has no installer, so it alone must rule out a plan.
        // EXPECT is required in this helper: the fatal ASSERT macros return void and would not
        // compile in a function that returns a value.
        EXPECT_EQ(installable_environment_packages(report), std::nullopt) << workflow;
        WorkflowEnvironmentPreflight engines_only = report;
        // Only the list of checks is replaced. Status and can_launch stay as the full report had
        // them, so the plan asked for next still comes from a report marked install_required.
        engines_only.checks = engine_checks(report);
        return installable_environment_packages(engines_only);
    }
    return installable_environment_packages(report);
}

// A plan is all or nothing: it covers each missing check on this computer or does not exist.
// Comparing whole plans also fixes the order of packages and channels.
TEST(InstallPlan, OnlyCompleteAllowListedPlansForThisComputer) {
    EXPECT_EQ(plan_for("drug.protein_ligand", "{}", ComputeBackendType::local, "{}"),
              (InstallPlan{{"vina==1.2.7", "meeko==0.7.1", "rdkit>=2025.3,<2027"}, {}, {}}));
    // Conda channels once each, in first-seen order, beside pip packages.
    EXPECT_EQ(plan_for("sampling.enhanced", "{}", ComputeBackendType::local, "{}"),
              (InstallPlan{{}, {"gromacs", "plumed"}, {"conda-forge"}}));
    // A validation of 2 ns brings in openmm after the predictor. Channels follow the checks:
    // colabfold contributes bioconda first, then openmm adds conda-forge.
    EXPECT_EQ(plan_for("protein.mutation_scan", R"({"validation_ns": 2, "md_engine": "openmm"})",
                       ComputeBackendType::local, "{}"),
              (InstallPlan{{}, {"colabfold", "openmm"}, {"bioconda", "conda-forge"}}));
    // ASE is already there and stays out of the plan. Package names need not match requirement
    // ids: mace installs as mace-torch and pytorch as torch.
    EXPECT_EQ(plan_for("materials.wc_co", "{}", ComputeBackendType::local, R"({"ase": "ase"})"),
              (InstallPlan{{"mace-torch", "torch"}, {}, {}}));
    // CUDA cannot be installed, so nothing is.
    EXPECT_EQ(plan_for("protein.design", "{}", ComputeBackendType::local, R"({"python": "p"})"), std::nullopt);
    // Never on shared or managed targets, never when nothing is missing.
    EXPECT_EQ(plan_for("drug.protein_ligand", "{}", ComputeBackendType::slurm, "{}"), std::nullopt);
    // Software on this target comes from its image, so there is nothing to install from here even
    // though all the engines are missing.
    EXPECT_EQ(plan_for("drug.protein_ligand", "{}", ComputeBackendType::aws_batch, "{}"), std::nullopt);
    // With nothing missing the answer is no plan at all, not a plan with empty lists, so a caller
    // can rely on a returned plan having work in it.
    EXPECT_EQ(plan_for("chemistry.qmmm", "{}", ComputeBackendType::local, R"({"xtb": "/usr/bin/xtb"})"),
              std::nullopt);
}

// Being on this computer is not enough for an offer to install: the snapshot's features must show
// that the right installer works. Without it the guidance opens with the reason, keeps the manual
// commands, and withdraws manager and packages.
TEST(Preflight, InstallsOfferedOnlyWhereTheirInstallerWorks) {
    // The software's label is built into this sentence and the next, since each offers installing
    // that item another way. The Conda sentence names no software, because its remedy is the same
    // for each package.
    const std::string pip_refused =
        "This scientific Python is managed by the operating system and refuses pip installs. Choose a virtual or "
        "Conda environment as the compute profile's scientific Python, or install AutoDock Vina with the system's "
        "package manager, then check again.";
    const std::string no_pip =
        "This scientific Python has no pip. Choose an environment with pip as the compute profile's scientific "
        "Python, or install AutoDock Vina by hand, then check again.";
    const std::string no_conda =
        "Conda, Mamba, or Micromamba was not found for this scientific environment. Install one, or choose a Conda "
        "environment as the compute profile's scientific Python, then check again.";
    const std::string vina = "$QUVELA_SCIENTIFIC_PYTHON -m pip install vina==1.2.7";
    const std::string debian_vina = "sudo apt-get install autodock-vina (Debian's AutoDock Vina executable serves as well)";
    const std::string colabfold = "conda install -c bioconda colabfold";
    // `features` replaces the default of both installers, so each row states exactly what works in
    // its environment.
    struct Case {
        const char* label;
        const char* workflow;
        std::set<std::string> features;
        Strings guidance;  // of the first check
        std::optional<std::string> manager;
    };
    // Pip has three states: working, refused by an interpreter the operating system manages, and
    // absent when neither feature is reported. A working Conda does not stand in for pip: the
    // first two rows have it and still lose the offer for Vina. In the same way, pip alone does
    // not help ColabFold, which installs through Conda.
    const std::vector<Case> table{
        {"pip into the operating system's Python", "drug.protein_ligand",
         {std::string(PIP_EXTERNALLY_MANAGED_FEATURE), std::string(CONDA_INSTALL_FEATURE)}, {pip_refused, vina, debian_vina},
         std::nullopt},
        {"an interpreter without pip", "drug.protein_ligand", {std::string(CONDA_INSTALL_FEATURE)},
         {no_pip, vina, debian_vina},
         std::nullopt},
        {"pip where it works", "drug.protein_ligand", {std::string(PIP_INSTALL_FEATURE)}, {vina, debian_vina},
         "pip"},
        {"Conda without a conda installer", "protein.structure_prediction", {std::string(PIP_INSTALL_FEATURE)},
         {no_conda, colabfold}, std::nullopt},
        {"Conda where an installer serves the environment", "protein.structure_prediction",
         {std::string(CONDA_INSTALL_FEATURE)}, {colabfold}, "conda"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.label);
        const WorkflowEnvironmentPreflight report = evaluate_environment(
            c.workflow, Json::object(), profile(ComputeBackendType::local),
            snapshot(R"({"python": "/usr/bin/python3"})", {}, c.features));
        // The pipeline check comes first in a report, and structure prediction with no method
        // given has one in some builds. Removing it makes index 0 the first engine, which is what
        // `guidance` describes.
        const std::vector<RuntimeRequirementCheck> checks = engine_checks(report);
        // Fatal, because the lines below read the first element.
        ASSERT_FALSE(checks.empty());
        EXPECT_EQ(checks[0].guidance, c.guidance);
        EXPECT_EQ(checks[0].installation_manager, c.manager);
        EXPECT_EQ(checks[0].installation_packages.empty(), !c.manager);
        // A plan exists only when every missing check can be installed here.
        EXPECT_EQ(installable_environment_packages(report).has_value(),
                  c.manager.has_value() && !blocked_here(c.workflow, Json::object()));
    }
}

// The GPU check depends on three things together: a local backend, a count above zero and an empty
// accelerator list. Each row that is not blocked changes one of them.
TEST(Preflight, AGpuRequestThisComputerCannotMeetBlocksTheRun) {
    // Python and GROMACS are both present, so the workflow's own requirements are met and only the
    // GPU request can block these rows.
    const char* engines = R"({"python": "/usr/bin/python3", "gmx": "/usr/bin/gmx"})";
    struct Case {
        const char* label;
        ComputeBackendType backend;
        std::int64_t gpus;
        Strings accelerators;
        bool blocked;
    };
    const std::vector<Case> table{
        {"one GPU on this computer without any", ComputeBackendType::local, 1, {}, true},
        {"two GPUs on this computer without any", ComputeBackendType::local, 2, {}, true},
        {"no GPU asked", ComputeBackendType::local, 0, {}, false},
        {"a CUDA platform here", ComputeBackendType::local, 1, {"cuda"}, false},
        // Remote discovery may not report accelerators at all.
        {"a cluster that lists none", ComputeBackendType::slurm, 1, {}, false},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.label);
        const WorkflowEnvironmentPreflight report = evaluate_environment(
            "protein.basic_md", Json::object(), profile(c.backend), snapshot(engines, c.accelerators), c.gpus);
        EXPECT_EQ(report.can_launch, !c.blocked);
        const RuntimeRequirementCheck* gpu = gpu_request_check(report);
        // Fatal in both directions: a check that is wanted but absent would leave a null pointer
        // for the lines after the `continue`.
        ASSERT_EQ(gpu != nullptr, c.blocked);
        if (!gpu) continue;
        // Compares addresses, not contents. The lookup returns a pointer into the report's own
        // list, so this proves both that the check is first and that no copy was handed out.
        EXPECT_EQ(&report.checks.front(), gpu);
        EXPECT_EQ(gpu->label, "GPU");
        // This workflow can run without a GPU, so the general sentence applies, with the row's
        // count in it. Workflows that need one get other wording, tested further down.
        EXPECT_THAT(gpu->guidance, ElementsAre(gpu_request_refusal(c.gpus)));
        EXPECT_EQ(gpu->installation_manager, std::nullopt);
        // The one missing check has no installer, so no plan can exist: hardware is not something
        // to install.
        EXPECT_EQ(installable_environment_packages(report), std::nullopt);
        EXPECT_EQ(domain::read<WorkflowEnvironmentPreflight>(domain::to_json(report)), report);
    }
    // The two texts differ only in "1 GPU" and "2 GPUs", which fixes the plural.
    EXPECT_EQ(gpu_request_refusal(1),
              "This run requests 1 GPU, but this computer reports no GPU. Set GPUs to 0 to run on its CPU cores, or "
              "choose a compute target with a GPU.");
    EXPECT_EQ(gpu_request_refusal(2),
              "This run requests 2 GPUs, but this computer reports no GPU. Set GPUs to 0 to run on its CPU cores, or "
              "choose a compute target with a GPU.");
}

// What the capability check warns of reaches the environment check in its
// own words: a finding that stops every run on the target blocks the run
// with every engine present and offers nothing to install; advice stays
// beside a ready verdict.
TEST(Preflight, ATargetFindingThatStopsEveryRunBlocksItAndAdviceStaysBesideReady) {
    // Both engines are present, so in each row below the verdict depends on the discovery warnings
    // alone.
    const char* engines = R"({"python": "/usr/bin/python3", "gmx": "/usr/bin/gmx"})";
    // These four sentences are advice. They are named because each serves twice, as the warning
    // put in and as the one expected back, which shows that the text passes through unchanged.
    const std::string platform =
        "AWS Batch job definition does not list the platform capability FARGATE; jobs run with the definition's own.";
    const std::string machine = "No fixed GCP machine type is configured; Batch will select capacity.";
    const std::string nodes =
        "Node listing is not permitted; GPU availability is based on the configured extended resource.";
    const std::string unsigned_wrapper = "Wrapper package identity is reviewed but not independently signed.";
    // Splits the input: a warning ends up in `stopping`, in `advice` or, on this computer, in
    // neither. Both lists keep the order of the input.
    struct Case {
        const char* label;
        ComputeBackendType backend;
        Strings warnings;
        Strings stopping;  // the target check's guidance; none: no such check
        Strings advice;    // the report's warnings
    };
    // The bucket row mixes both kinds, and they part: the missing bucket stops the run while the
    // machine type note stays a warning. Two stopping findings share one check, as with the
    // unknown queue and definition. The local row drops both warnings: the second claims no engine
    // was discovered, yet gmx is in the snapshot, and the engine checks decide.
    const std::vector<Case> table{
        {"a missing Blob container", ComputeBackendType::azure_batch,
         {"Azure Blob container was not found in the configured storage account."},
         {"Azure Blob container was not found in the configured storage account."}, {}},
        {"a pool being deleted", ComputeBackendType::azure_batch, {"Azure Batch pool is not active."},
         {"Azure Batch pool is not active."}, {}},
        {"a missing Cloud Storage bucket beside advice", ComputeBackendType::gcp_batch,
         {"Cloud Storage bucket was not found.", machine}, {"Cloud Storage bucket was not found."}, {machine}},
        {"an unknown queue and definition", ComputeBackendType::aws_batch,
         {"AWS Batch job queue was not found in the configured region.",
          "AWS Batch job definition was not found or is not active."},
         {"AWS Batch job queue was not found in the configured region.",
          "AWS Batch job definition was not found or is not active."},
         {}},
        {"a disabled queue", ComputeBackendType::aws_batch, {"AWS Batch job queue is not ENABLED and VALID."},
         {"AWS Batch job queue is not ENABLED and VALID."}, {}},
        {"a definition of another platform", ComputeBackendType::aws_batch, {platform}, {}, {platform}},
        {"a cluster without node listing", ComputeBackendType::kubernetes, {nodes}, {}, {nodes}},
        {"an unsigned site wrapper", ComputeBackendType::custom, {unsigned_wrapper}, {}, {unsigned_wrapper}},
        // Here the checks themselves judge the software these name.
        {"this computer's runtime warnings", ComputeBackendType::local,
         {"Scientific runtime is missing RDKit.", "No runnable GROMACS or OpenMM engine was discovered."}, {}, {}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.label);
        // Copied into a variable that can be changed, because the helper takes no warnings.
        domain::CapabilitySnapshot found = snapshot(engines);
        found.warnings = c.warnings;
        const WorkflowEnvironmentPreflight report =
            evaluate_environment("protein.basic_md", Json::object(), profile(c.backend), found);
        EXPECT_EQ(report.can_launch, c.stopping.empty());
        EXPECT_EQ(report.status, c.stopping.empty() ? "ready" : "install_required");
        EXPECT_EQ(report.warnings, c.advice);
        const RuntimeRequirementCheck* target = target_check(report);
        ASSERT_EQ(target != nullptr, !c.stopping.empty());
        EXPECT_EQ(domain::read<WorkflowEnvironmentPreflight>(domain::to_json(report)), report);
        // Rows with only advice end here; the rest describes the target check, which they do not
        // have.
        if (!target) continue;
        EXPECT_EQ(&report.checks.front(), target);
        EXPECT_EQ(target->label, "Compute target");
        // The finding's own sentences are the guidance, with nothing added, so the person reads
        // what discovery reported.
        EXPECT_EQ(target->guidance, c.stopping);
        EXPECT_EQ(target->installation_manager, std::nullopt);
        // The software itself is there: only the target stops the run.
        for (const RuntimeRequirementCheck& check : report.checks)
            if (&check != target) EXPECT_EQ(check.status, "ready") << check.id;
    }
}

// A workflow or method whose script carries no pipeline in this build exits
// without a result wherever it runs: with every engine present it is still
// blocked, by the one sentence, and nothing is offered to install.
TEST(Preflight, APipelineNotInThisBuildIsBlockedWhateverTheTargetOffers) {
    // Holds a capability for each engine the workflows below ask for, apart from CUDA, which comes
    // from the accelerator name passed with the snapshot. A blocked row can therefore only be
    // blocked by its pipeline. The literal spans lines, which JSON allows between members.
    const char* everything =
        R"({"python": "/usr/bin/python3", "gmx": "/usr/bin/gmx", "openmm": "8.1", "plumed": "/usr/bin/plumed",
            "rnafold": "/usr/bin/RNAfold", "xtb": "/usr/bin/xtb", "mdanalysis": "2.10", "numpy": "1.26",
            "matplotlib": "3.8", "vina": "1.2.7", "meeko": "0.7.1", "rdkit": "2025.3", "ase": "3.23",
            "mace": "0.3", "torch": "2.5", "pdbfixer": "1.9", "colabfold_batch": "/opt/cf/colabfold_batch",
            "rfdiffusion": "/opt/rf", "proteinmpnn": "/opt/mpnn"})";
    // The two endings mark a difference in what the user can do. The first closes the matter, as
    // no setting of that workflow helps. The second is about the chosen method and is followed by
    // a setting that does work.
    const std::string whole = " is not in this version of Quvela, so no compute target can run this workflow yet.";
    const std::string method = " is not in this version of Quvela, so no compute target can run it yet.";
    struct Case {
        const char* workflow;
        const char* parameters;
        std::optional<std::string> blocked;  // the sentence; none: the build computes it
    };
    // The mutation scan accepts its predictor as prediction_method or as method. Its rows also
    // show which obstacle is named: with ColabFold or the automatic method it is the predictor,
    // while with the ESMFold API a validation of 2.5 ns becomes the obstacle and 0 removes it. A
    // row here changes from a sentence to none when its pipeline is added to the build.
    const std::vector<Case> table{
        {"protein.basic_md", R"({"engine": "gromacs"})", std::nullopt},
        {"protein.basic_md", R"({"engine": "openmm"})", std::nullopt},
        {"analysis.trajectory", "{}", std::nullopt},
        {"chemistry.qmmm", "{}", std::nullopt},
        {"materials.discovery", "{}", std::nullopt},
        {"drug.protein_ligand", "{}", std::nullopt},
        {"drug.virtual_screening", "{}", std::nullopt},
        {"enzyme.discovery", "{}", std::nullopt},
        {"protein.structure_prediction", R"({"method": "esmfold_api"})", std::nullopt},
        {"protein.mutation_scan", R"({"prediction_method": "esmfold_api", "validation_ns": 0})", std::nullopt},
        {"materials.wc_co", "{}", "The WC-Co property model pipeline" + whole},
        {"sampling.enhanced", "{}", "The Enhanced sampling pipeline" + whole},
        {"protein.membrane", "{}", "The Membrane simulation pipeline" + whole},
        {"protein.coarse_grained", "{}", "The Coarse-grained simulation pipeline" + whole},
        {"protein.design", "{}", "The Protein design pipeline" + whole},
        {"nucleic.aptamer", "{}", "The Aptamer candidate generation pipeline" + whole},
        {"protein.structure_prediction", "{}",
         "The Structure prediction pipeline for the automatic method (ColabFold first)" + method +
             " Choose the ESMFold API instead."},
        {"protein.structure_prediction", R"({"method": "colabfold"})",
         "The Structure prediction pipeline for ColabFold" + method + " Choose the ESMFold API instead."},
        {"protein.mutation_scan", R"({"prediction_method": "auto"})",
         "The Mutation scan pipeline for the automatic method (ColabFold first)" + method +
             " Choose the ESMFold API instead."},
        {"protein.mutation_scan", R"({"method": "colabfold", "validation_ns": 0})",
         "The Mutation scan pipeline for ColabFold" + method + " Choose the ESMFold API instead."},
        {"protein.mutation_scan", R"({"prediction_method": "esmfold_api", "validation_ns": 2.5})",
         "The Mutation scan pipeline for the ESMFold API with MD validation" + method +
             " Set the MD validation to 0 ns to run the prediction alone."},
    };
    for (const Case& c : table) {
        // One backend for each installation policy, since the pipeline verdict must not depend on
        // where the run goes or who installs software there.
        for (ComputeBackendType backend :
             {ComputeBackendType::local, ComputeBackendType::slurm, ComputeBackendType::kubernetes}) {
            SCOPED_TRACE(std::string(c.workflow) + " " + c.parameters + " on " +
                         std::string(domain::to_text(backend)));
            const WorkflowEnvironmentPreflight report = evaluate_environment(
                c.workflow, parse_json(c.parameters), profile(backend), snapshot(everything, {"CUDA 12.4"}));
            // Proves the premise of the test: the engines are all ready, so a false can_launch
            // below cannot come from them.
            for (const RuntimeRequirementCheck& check : engine_checks(report)) EXPECT_EQ(check.status, "ready");
            EXPECT_EQ(report.can_launch, !c.blocked);
            EXPECT_EQ(report.status, c.blocked ? "install_required" : "ready");
            const RuntimeRequirementCheck* pipeline = pipeline_check(report);
            ASSERT_EQ(pipeline != nullptr, c.blocked.has_value());
            if (!pipeline) continue;
            // The pipeline check goes before the engine checks, so the obstacle that no
            // installation can remove is read first.
            EXPECT_EQ(&report.checks.front(), pipeline);
            EXPECT_EQ(pipeline->label, "Workflow pipeline");
            EXPECT_THAT(pipeline->guidance, ElementsAre(*c.blocked));
            EXPECT_EQ(pipeline->installation_manager, std::nullopt);
            EXPECT_TRUE(pipeline->installation_packages.empty());
            EXPECT_EQ(installable_environment_packages(report), std::nullopt);
            EXPECT_EQ(domain::read<WorkflowEnvironmentPreflight>(domain::to_json(report)), report);
        }
    }
    // Every catalogue workflow is in the table above at least once.
    for (const WorkflowDefinition& definition : default_registry().list()) {
        // Ties the table to the registry: a workflow added to the catalogue without a row here
        // fails, naming its id. The reverse is not tested, so a row whose workflow is not in the
        // catalogue would pass this loop.
        const bool listed = std::any_of(table.begin(), table.end(),
                                        [&](const Case& c) { return c.workflow == definition.id; });
        EXPECT_TRUE(listed) << definition.id;
    }
}

// A run that cannot do without a GPU is never told to ask for none, which
// its form and the run validation would refuse.
TEST(Preflight, AGpuRefusalNeverAsksARunThatNeedsAGpuForNone) {
    // Shared by the workflows that cannot run without a GPU whatever their parameters. It leaves
    // out the count and the advice to set GPUs to 0.
    const std::string elsewhere =
        "This workflow needs a GPU, but this computer reports no GPU. Choose a compute target with a GPU.";
    // For the mutation scan the need depends on the parameters: with 1 ns of MD validation the
    // sentence offers setting it to 0, and with 0 ns the scan gets the general refusal, just like
    // basic MD.
    const std::vector<std::tuple<const char*, const char*, std::string>> table{
        {"protein.design", "{}", elsewhere},
        {"protein.membrane", "{}", elsewhere},
        {"protein.coarse_grained", "{}", elsewhere},
        {"protein.mutation_scan", R"({"validation_ns": 1})",
         "This run's MD validation needs a GPU, but this computer reports no GPU. Choose a compute target with a "
         "GPU, or set the MD validation to 0 ns."},
        {"protein.mutation_scan", R"({"validation_ns": 0})", gpu_request_refusal(1)},
        {"protein.basic_md", "{}", gpu_request_refusal(1)},
    };
    for (const auto& [workflow, parameters, sentence] : table) {
        SCOPED_TRACE(std::string(workflow) + " " + parameters);
        // The sentence is tested twice, from the function itself and as the guidance of a report,
        // so the report cannot fall back on the overload that knows only the count.
        EXPECT_EQ(gpu_request_refusal(workflow, parse_json(parameters), 1), sentence);
        const WorkflowEnvironmentPreflight report =
            evaluate_environment(workflow, parse_json(parameters), profile(ComputeBackendType::local),
                                 snapshot(R"({"python": "/usr/bin/python3"})"), 1);
        // Found by lookup and not by position, because some of these workflows may also carry a
        // pipeline check in front. The GPU check has to be reported beside it, not replaced by it.
        const RuntimeRequirementCheck* gpu = gpu_request_check(report);
        ASSERT_NE(gpu, nullptr);
        EXPECT_THAT(gpu->guidance, ElementsAre(sentence));
    }
}

// The policy follows from the backend type alone: this computer, machines an administrator looks
// after, and targets that run container images. A new backend type needs a row here.
TEST(Preflight, PolicyOfEveryBackendType) {
    const std::vector<std::pair<ComputeBackendType, std::string>> table{
        {ComputeBackendType::local, "user_approved_local"},
        {ComputeBackendType::ssh, "administrator_managed_hpc"},
        {ComputeBackendType::slurm, "administrator_managed_hpc"},
        {ComputeBackendType::pbs, "administrator_managed_hpc"},
        {ComputeBackendType::lsf, "administrator_managed_hpc"},
        {ComputeBackendType::sge, "administrator_managed_hpc"},
        {ComputeBackendType::htcondor, "administrator_managed_hpc"},
        {ComputeBackendType::custom, "administrator_managed_hpc"},
        {ComputeBackendType::kubernetes, "image_managed"},
        {ComputeBackendType::aws_batch, "image_managed"},
        {ComputeBackendType::gcp_batch, "image_managed"},
        {ComputeBackendType::azure_batch, "image_managed"},
    };
    // The workflow id is made up and the snapshot has no engines, so the policy must be filled in
    // even when nothing is known of the workflow and nothing is ready.
    for (const auto& [type, policy] : table)
        EXPECT_EQ(evaluate_environment("x.y", Json(), profile(type), snapshot("{}")).installation_policy, policy);
}

}  // namespace
}  // namespace quvela::workflows
