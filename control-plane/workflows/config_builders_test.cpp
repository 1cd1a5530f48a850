/*
 * Checks compile_workflow_config against whole configurations written out by hand. cases()
 * supplies rows with a run's settings, its staged inputs and the expected JSON; the first test
 * builds a run from each row, compiles it and compares canonical text, so a missing, extra or
 * differently typed value fails. Two further tests cover a checkpoint policy that differs from the
 * default and a workflow id that has no builder.
 */
#include "workflows/config_builders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/workflows/runs.hpp"

namespace quvela::workflows {
namespace {

// The seeds expected for rows with this id follow from its digits: the first 16 give
// 0x123456789abcdef0 = 1311768467463790320 for molecular dynamics, and the first 8 give 305419896
// for docking.
constexpr const char* ID = "12345678-9abc-def0-1234-56789abcdef0";

// Rows are written as aggregate initialisers, so the order of the fields matters. The two fields
// with defaults stand last, where a row can leave them out.
struct ConfigCase {
    const char* label;
    std::string workflow;
    // JSON text of the user's parameters, "{}" when the row is about defaults.
    std::string parameters;
    // Goes straight to the compiler as the staging result, so the paths are plain strings and no
    // such files need to exist.
    std::map<std::string, std::string> staged;
    // No seed and a seed of 0 are different inputs: for molecular dynamics the first expects a
    // seed derived from the id, the second expects 0.
    std::optional<std::int64_t> seed;
    std::int64_t gpus;
    std::int64_t cpus;
    // The whole configuration; "ID" stands for the run id.
    std::string expected;
    // Rows replace it to reach seeds that ID cannot give, such as one beyond int64 or one that
    // docking has to reduce below 2^31.
    const char* id = ID;
    domain::ExecutionMode mode = domain::ExecutionMode::real;
};

// Gives the shared members without braces or a trailing comma, so that a row can wrap them alone
// or add more. A row that sets its own id or mode must pass the same values here, or the expected
// text will not match its run.
std::string common(const char* mode = "real", const char* id = ID) {
    return std::string(R"("output": "outputs", "execution_mode": ")") + mode + R"(", "run_spec_id": ")" + id + "\"";
}

std::vector<ConfigCase> cases() {
    // The fallbacks of basic_md, shared by the rows that give no parameters. A row that overrides
    // some of them spells out the full list instead. The form of each number counts: 10.0 here
    // would not match a 10.
    const std::string md_defaults =
        R"("engine": "gromacs", "duration_ns": 10.0, "equilibration_ns": 0.1, "temperature": 298.0,
           "forcefield": "amber99sb-ildn", "remove_water": true, "select_chains": "", "skip_analysis": false,
           "skip_report": false)";
    // The policy expected when a row leaves the run's checkpoint settings as make_run built them.
    const std::string no_checkpoints = R"("checkpoint_policy": {"mode": "disabled", "interval_minutes": null,
           "retain_latest": 2})";
    // Serves both as parameters and as expected output. Mixing 1, 2.5, 20 and 20.0 shows that
    // required and passed-through values keep their number form.
    const std::string box = R"("center": [1, 2.5, -3], "box_size": [20, 20, 20.0], "protonation_reviewed": true)";
    // Several rows give a run more than its workflow uses, to pin down what is left out: the
    // trajectory row with 1 GPU still expects "gpu": false, structure prediction drops seed 3 and
    // 2 CPUs, and the metal row drops its seed, GPU and CPUs. The last row sets every precedence
    // rule of pass_through against another: "output" and "library" come from the parameters, while
    // "cpus" 1000, "random_seed" 99 and "run_spec_id" "x" give way to 3, 0 and the real id.
    return {
        {"molecular dynamics, all defaults, seed from the id", "protein.basic_md", "{}",
         {{"structure", "inputs/structure/protein.pdb"}}, std::nullopt, 0, 1,
         "{" + common() + R"(, "input": "inputs/structure/protein.pdb", )" + md_defaults + R"(, "gpu": false, )" +
             no_checkpoints + R"(, "random_seed": 1311768467463790320})"},
        {"molecular dynamics with seed 0 and a pdb id", "protein.basic_md", R"({"engine": "openmm", "duration_ns": 5})",
         {{"structure", "6EQE"}}, 0, 1, 1,
         "{" + common() + R"(, "input": "6EQE", "engine": "openmm", "duration_ns": 5, "equilibration_ns": 0.1,
             "temperature": 298.0, "forcefield": "amber99sb-ildn", "remove_water": true, "select_chains": "",
             "skip_analysis": false, "skip_report": false, "gpu": true, )" +
             no_checkpoints + R"(, "random_seed": 0})"},
        {"molecular dynamics seed beyond int64", "protein.basic_md", "{}", {{"structure", "x"}}, std::nullopt, 0, 1,
         "{" + common("demo", "ffffffff-ffff-4fff-bfff-ffffffffffff") + R"(, "input": "x", )" + md_defaults +
             R"(, "gpu": false, )" + no_checkpoints + R"(, "random_seed": 18446744073709506559})",
         "ffffffff-ffff-4fff-bfff-ffffffffffff", domain::ExecutionMode::demo},
        {"trajectory defaults", "analysis.trajectory", "{}",
         {{"topology", "inputs/topology/top.pdb"}, {"trajectory", "inputs/trajectory/t.xtc"}}, 5, 0, 1,
         "{" + common() + R"(, "topology": "inputs/topology/top.pdb", "trajectory": "inputs/trajectory/t.xtc",
             "metrics": ["rmsd", "rmsf", "rg"], "selection": "protein and backbone",
             "alignment_selection": "protein and backbone", "start_frame": 0, "stop_frame": null, "stride": 1,
             "temperature": 298.0, "label": "Trajectory analysis", "gpu": false})"},
        {"trajectory given values, never a GPU", "analysis.trajectory",
         R"({"metrics": ["rg"], "stop_frame": 50, "temperature": 300})", {{"topology", "t"}, {"trajectory", "x"}},
         std::nullopt, 1, 1,
         "{" + common() + R"(, "topology": "t", "trajectory": "x", "metrics": ["rg"],
             "selection": "protein and backbone", "alignment_selection": "protein and backbone", "start_frame": 0,
             "stop_frame": 50, "stride": 1, "temperature": 300, "label": "Trajectory analysis", "gpu": false})"},
        {"docking, seed from the id", "drug.protein_ligand", "{" + box + "}",
         {{"receptor", "inputs/receptor/r.pdbqt"}, {"ligand", "inputs/ligand/l.sdf"}}, std::nullopt, 0, 4,
         "{" + common() + R"(, "receptor": "inputs/receptor/r.pdbqt", "ligand": "inputs/ligand/l.sdf", )" + box +
             R"(, "exhaustiveness": 8, "num_modes": 9, "energy_range": 3.0, "label": "Protein–ligand docking",
             "cpus": 4, "gpu": false, "random_seed": 305419896})"},
        {"docking with seed 7", "drug.protein_ligand", "{" + box + R"(, "exhaustiveness": 16})",
         {{"receptor", "r"}, {"ligand", "l"}}, 7, 0, 1,
         "{" + common() + R"(, "receptor": "r", "ligand": "l", )" + box +
             R"(, "exhaustiveness": 16, "num_modes": 9, "energy_range": 3.0, "label": "Protein–ligand docking",
             "cpus": 1, "gpu": false, "random_seed": 7})"},
        {"docking seed from an id above 2^31", "drug.protein_ligand", "{" + box + "}", {{"receptor", "r"}, {"ligand", "l"}},
         std::nullopt, 0, 1,
         "{" + common("real", "fedcba98-0000-4000-8000-000000000000") + R"(, "receptor": "r", "ligand": "l", )" + box +
             R"(, "exhaustiveness": 8, "num_modes": 9, "energy_range": 3.0, "label": "Protein–ligand docking",
             "cpus": 1, "gpu": false, "random_seed": 2128394904})",
         "fedcba98-0000-4000-8000-000000000000"},
        {"structure prediction", "protein.structure_prediction", R"({"method": "esmfold_api"})",
         {{"fasta", "inputs/fasta/q.fasta"}}, 3, 1, 2,
         "{" + common() + R"(, "fasta": "inputs/fasta/q.fasta", "method": "esmfold_api", "num_models": 5,
             "timeout_seconds": 300, "gpu": true})"},
        {"QM cluster scan", "chemistry.qmmm", R"({"charge": -1})", {{"frames", "inputs/frames/scan.xyz"}}, 3, 0, 8,
         "{" + common() + R"(, "frames": "inputs/frames/scan.xyz", "gfn": "2", "charge": -1, "uhf": 0,
             "solvent": "water", "xtb_executable": "xtb", "label": "QM cluster scan"})"},
        {"enhanced sampling", "sampling.enhanced", R"({"atoms": "1,2", "sigma": 0.1})", {{"run_input", "in/r.tpr"}},
         9, 1, 8,
         "{" + common() + R"(, "run_input": "in/r.tpr", "cv": "distance", "atoms": "1,2", "height_kj_mol": 1.2,
             "sigma": 0.1, "pace_steps": 500, "bias_factor": 10.0, "temperature": 298.0, "gmx_executable": "gmx",
             "plumed_executable": "plumed", "cpus": 8, "gpus": 1})"},
        {"membrane without a seed", "protein.membrane", R"({"lipid": "POPE"})", {{"protein", "in/p.pdb"}},
         std::nullopt, 2, 4,
         "{" + common() + R"(, "protein": "in/p.pdb", "lipid": "POPE", "duration_ns": 10.0, "equilibration_ns": 1.0,
             "temperature": 310.0, "pressure_bar": 1.0, "surface_tension_bar_nm": 0.0, "ionic_strength_molar": 0.15,
             "minimum_padding_nm": 1.0, "ph": 7.0, "platform": "OpenCL", "cpus": 4, "gpus": 2, "random_seed": 0})"},
        {"mutation scan with a seed", "protein.mutation_scan", R"({"validation_ns": 2})",
         {{"base_fasta", "in/b.fasta"}, {"mutations", "in/m.csv"}}, 42, 1, 2,
         "{" + common() + R"(, "base_fasta": "in/b.fasta", "mutations": "in/m.csv", "prediction_method": "auto",
             "validation_ns": 2, "md_engine": "gromacs", "equilibration_ns": 0.1, "temperature": 298.0,
             "forcefield": "amber99sb-ildn", "timeout_seconds": 300, "cpus": 2, "gpus": 1, "random_seed": 42})"},
        {"aptamer defaults", "nucleic.aptamer", "{}", {}, std::nullopt, 0, 1,
         "{" + common() + R"(, "na_type": "RNA", "rounds": 8, "pool_size": 500, "length": 40, "top_n": 20,
             "rnafold_executable": "RNAfold", "random_seed": 0})"},
        {"protein design passes parameters through", "protein.design",
         R"({"contigs": "A1-50", "num_designs": 3, "sampling_temperature": "0.1"})", {{"target", "in/t.pdb"}}, 11, 1,
         4,
         "{" + common() + R"(, "target": "in/t.pdb", "contigs": "A1-50", "num_designs": 3,
             "sampling_temperature": "0.1", "gpus": 1, "random_seed": 11})"},
        {"metal equation of state", "materials.discovery", R"({"element": "Cu"})", {}, 5, 1, 4,
         "{" + common() + R"(, "element": "Cu"})"},
        {"WC-Co without parameters", "materials.wc_co", "{}", {}, std::nullopt, 0, 1, "{" + common() + "}"},
        {"coarse-grained", "protein.coarse_grained", R"({"gmx_executable": "gmx_mpi"})",
         {{"system_archive", "in/s.zip"}}, 1, 1, 16,
         "{" + common() + R"(, "system_archive": "in/s.zip", "gmx_executable": "gmx_mpi", "cpus": 16, "gpus": 1})"},
        {"enzyme screen with seed 0", "enzyme.discovery", "{" + box + "}",
         {{"candidate_archive", "in/c.zip"}, {"ligand", "in/l.pdbqt"}}, 0, 0, 2,
         "{" + common() + R"(, "candidate_archive": "in/c.zip", "ligand": "in/l.pdbqt", )" + box +
             R"(, "cpus": 2, "random_seed": 0})"},
        {"screening: run keys win over parameters, parameters over output and inputs", "drug.virtual_screening",
         R"({"output": "elsewhere", "library": "other.smi", "cpus": 1000, "random_seed": 99, "run_spec_id": "x",
             "top_n": 5})",
         {{"receptor", "in/r.pdbqt"}, {"library", "in/lib.smi"}}, std::nullopt, 0, 3,
         "{" + common() + R"(, "output": "elsewhere", "receptor": "in/r.pdbqt", "library": "other.smi", "cpus": 3,
             "random_seed": 0, "top_n": 5})"},
    };
}

TEST(WorkflowConfig, EveryWorkflowAsItsScriptReadsIt) {
    for (const ConfigCase& c : cases()) {
        // Names the row in a failure message, since the rows share one test body and the loop goes
        // on after a mismatch.
        SCOPED_TRACE(c.label);
        domain::RunSpec run = testing::make_run(c.workflow, c.parameters, {}, c.gpus);
        // The id is replaced after make_run because derived seeds and "run_spec_id" depend on it;
        // with another id the expected numbers would not hold.
        run.id = Uuid::parse_or_throw(c.id);
        // Assigned even when the row has no seed, so that the run then surely carries none and the
        // fallback is what gets tested.
        run.random_seed = c.seed;
        run.resources.cpus = c.cpus;
        run.mode = c.mode;
        // The expected text is parsed and written by the same writer as the result, so spacing and
        // line breaks in the rows do not matter. Nor does member order: the screening row lists
        // "top_n" last, although the builder adds it before "cpus".
        const Json config = compile_workflow_config(run, c.staged);
        // Canonical text also tells 10.0 from 10.
        EXPECT_EQ(write_json(config), write_json(parse_json(c.expected)));
    }
}

// Complements the rows above, which cover the disabled policy. Two fields are changed and
// retain_latest is left at 2, so the expected text shows changed and untouched fields carried
// together.
TEST(WorkflowConfig, CarriesTheCheckpointPolicyOfMolecularDynamics) {
    domain::RunSpec run = testing::make_run("protein.basic_md");
    run.checkpoint_policy.mode = domain::CheckpointMode::periodic;
    run.checkpoint_policy.interval_minutes = 30;
    const Json config = compile_workflow_config(run, {{"structure", "x"}});
    // Compared with literal text rather than parsed JSON, so this also fixes the compact form and
    // the sorted keys of the canonical writer.
    EXPECT_EQ(write_json(config.at("checkpoint_policy")),
              R"({"interval_minutes":30,"mode":"periodic","retain_latest":2})");
}

// Staged inputs are empty on purpose: the id lookup fails before any input is read, so the error
// is about the workflow and not about staging.
TEST(WorkflowConfig, AWorkflowWithoutABuilderIsAValidationError) {
    domain::RunSpec run = testing::make_run("custom.thing");
    try {
        compile_workflow_config(run, {});
        // Reached only if nothing was thrown. An exception of another type passes the handler
        // below and also fails the test.
        FAIL();
    } catch (const WorkflowValidationError& e) {
        // Requires exactly one issue and its full wording, including the workflow id, so a change
        // to the message has to be made here too.
        EXPECT_THAT(e.issues(), ::testing::ElementsAre("no configuration compiler is implemented for workflow 'custom.thing'"));
    }
}

}  // namespace
}  // namespace quvela::workflows
