/*
 * Checks validation by comparing the complete issue list of a run with the expected one, so a
 * surplus, missing or misplaced issue fails as much as a wrong text. Most workflow rules are
 * covered by a table whose rows become runs through make_run and then issues through issues_of.
 * Separate tests cover what a row cannot express: the order across the stages, the text of the
 * thrown error, failures of the catalogue lookup, and FASTA inputs that need real files on disk.
 * The last test looks at the URI scheme check by itself, since the file rules depend on it.
 */
#include "core/file_uri.hpp"
#include "workflows/compiler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "support/workflows/runs.hpp"

namespace quvela::workflows {
namespace {

using ::testing::ElementsAre;
using testing::Inputs;
using testing::issues_of;
using testing::make_run;

// Nothing under /data has to exist: the rules for the workflows using these inputs look at the
// URI's scheme and open no file.
const Inputs DOCKING_INPUTS{{"receptor", "file:///data/receptor.pdbqt"}, {"ligand", "file:///data/ligand.sdf"}};
const Inputs SCREENING_INPUTS{{"receptor", "file:///data/receptor.pdbqt"}, {"library", "file:///data/lib.smi"}};
const Inputs TRAJECTORY_INPUTS{{"topology", "file:///data/top.pdb"}, {"trajectory", "file:///data/traj.xtc"}};
const Inputs ENZYME_INPUTS{{"candidate_archive", "file:///data/c.zip"}, {"ligand", "file:///data/l.pdbqt"}};
const Inputs MUTATION_INPUTS{{"base_fasta", "file:///data/base.fasta"}, {"mutations", "file:///data/m.csv"}};
// Left open after the last key on purpose; box() supplies the sides and the closing brace.
const char* BOX = R"({"center": [0, 0, 0], "protonation_reviewed": true, "box_size": )";
// Holds a set of design parameters without the closing brace, so that design() can append further
// keys.
const char* DESIGN =
    R"({"contigs": "A1-100", "rfdiffusion_script": "run.py", "rfdiffusion_model_directory": "models",
        "protein_mpnn_script": "mpnn.py")";

std::string box(const char* sides) { return std::string(BOX) + sides + "}"; }
// The extra text has to begin with a comma, as in design(R"(, "sampling_temperature": "0.1")"), or
// the result is not valid JSON.
std::string design(const char* more = "") { return std::string(DESIGN) + more + "}"; }

// One run and the full list of issues it must give, in order; an empty list means the run is
// accepted. The label only serves to identify the row when it fails.
struct RuleCase {
    const char* label;
    std::string workflow;
    std::string parameters;
    Inputs inputs;
    std::int64_t gpus;
    std::vector<std::string> issues;
};

const std::string VOLUME = "parameters.box_size: volume cannot exceed 27,000 cubic angstroms";

// The box rows separate the volume rule from the schema's limit of 40 a side. [40, 40, 40] keeps
// within that limit but makes 64,000, so only the volume rule objects; [20, 41, 20] makes 16,400,
// so only the schema does. [30, 30, 30] sits exactly on 27,000 and passes, while [30, 30, 30.1]
// takes the floating-point path and fails at about 27,090.
std::vector<RuleCase> rule_cases() {
    // [true, 300, 300] shows that a boolean is not taken for the number 1: that would make 90,000
    // and add a volume issue to the three from the schema. In the pattern rows the schema messages
    // quote value and pattern as JSON, so a newline shows as \n and the backslash of the pattern
    // is doubled, which takes four in a C++ literal.
    return {
        {"box of exactly 27,000", "drug.protein_ligand", box("[30, 30, 30]"), DOCKING_INPUTS, 0, {}},
        {"box just above", "drug.protein_ligand", box("[30, 30, 30.1]"), DOCKING_INPUTS, 0, {VOLUME}},
        {"box of full sides", "drug.protein_ligand", box("[40, 40, 40]"), DOCKING_INPUTS, 0, {VOLUME}},
        {"box of two sides", "drug.protein_ligand", box("[30, 30]"), DOCKING_INPUTS, 0,
         {"parameters.box_size: [30,30] has fewer than 3 items"}},
        {"box with a boolean side", "drug.protein_ligand", box("[true, 300, 300]"), DOCKING_INPUTS, 0,
         {"parameters.box_size.0: true is not of type \"number\"",
          "parameters.box_size.1: 300 is greater than the maximum of 40",
          "parameters.box_size.2: 300 is greater than the maximum of 40"}},
        {"box side out of range", "drug.protein_ligand", box("[20, 41, 20]"), DOCKING_INPUTS, 0,
         {"parameters.box_size.1: 41 is greater than the maximum of 40"}},
        {"docking on a GPU", "drug.protein_ligand", box("[10, 10, 10]"), DOCKING_INPUTS, 1,
         {"resources.gpus: AutoDock Vina docking is CPU-only"}},
        {"docking from a pdb id", "drug.protein_ligand", box("[10, 10, 10]"),
         {{"receptor", "pdb:1ABC"}, {"ligand", "file:///l.sdf"}}, 0,
         {"inputs.receptor: docking requires a file URI"}},
        {"docking without its ligand", "drug.protein_ligand", box("[10, 10, 10]"), {{"receptor", "file:///r"}}, 0,
         {"inputs: \"ligand\" is a required property"}},
        {"docking not reviewed", "drug.protein_ligand",
         R"({"center": [0, 0, 0], "protonation_reviewed": false, "box_size": [1, 1, 1]})", DOCKING_INPUTS, 0,
         {"parameters.protonation_reviewed: true was expected"}},
        {"docking without a center", "drug.protein_ligand", R"({"protonation_reviewed": true, "box_size": [1, 1, 1]})",
         DOCKING_INPUTS, 0, {"parameters: \"center\" is a required property"}},
        {"frames in order", "analysis.trajectory", R"({"start_frame": 10, "stop_frame": 11})", TRAJECTORY_INPUTS, 0, {}},
        {"stop equal to start", "analysis.trajectory", R"({"start_frame": 10, "stop_frame": 10})", TRAJECTORY_INPUTS,
         0, {"parameters.stop_frame: must be greater than start_frame"}},
        {"stop before the default start", "analysis.trajectory", R"({"stop_frame": 1})", TRAJECTORY_INPUTS, 0, {}},
        {"stop left out", "analysis.trajectory", R"({"start_frame": 10})", TRAJECTORY_INPUTS, 0, {}},
        {"trajectory on a GPU", "analysis.trajectory", "{}", TRAJECTORY_INPUTS, 2,
         {"resources.gpus: trajectory analysis is CPU-only"}},
        {"trajectory over https", "analysis.trajectory", "{}",
         {{"topology", "https://example.org/top.pdb"}, {"trajectory", "file:///t.xtc"}}, 0,
         {"inputs.topology: trajectory analysis requires a file URI"}},
        {"screening receptor not a file", "drug.virtual_screening", box("[10, 10, 10]"),
         {{"receptor", "s3://bucket/receptor.pdbqt"}, {"library", "file:///lib.smi"}}, 0,
         {"inputs.receptor: virtual screening requires a file URI"}},
        {"screening on a GPU", "drug.virtual_screening", box("[10, 10, 10]"), SCREENING_INPUTS, 1,
         {"resources.gpus: RDKit/Vina virtual screening is CPU-only"}},
        {"screening box too large", "drug.virtual_screening", box("[31, 30, 30]"), SCREENING_INPUTS, 0, {VOLUME}},
        {"mutation scan without MD", "protein.mutation_scan", R"({"validation_ns": 0})", MUTATION_INPUTS, 0, {}},
        {"mutation scan MD without a GPU", "protein.mutation_scan", R"({"validation_ns": 0.5})", MUTATION_INPUTS, 0,
         {"resources.gpus: mutation-scan MD validation requires at least one GPU"}},
        {"mutation scan MD on a GPU", "protein.mutation_scan", R"({"validation_ns": 0.5})", MUTATION_INPUTS, 1, {}},
        {"design without a GPU", "protein.design", design(), {{"target", "file:///t.pdb"}}, 0,
         {"resources.gpus: RFdiffusion requires at least one CUDA GPU"}},
        {"design on a GPU", "protein.design", design(), {{"target", "file:///t.pdb"}}, 1, {}},
        {"membrane without a GPU", "protein.membrane", "{}", {{"protein", "file:///p.pdb"}}, 0,
         {"resources.gpus: membrane production requires at least one GPU"}},
        {"coarse-grained without a GPU", "protein.coarse_grained", "{}", {{"system_archive", "file:///s.zip"}}, 0,
         {"resources.gpus: coarse-grained production requires at least one GPU"}},
        {"enzyme screen on a GPU", "enzyme.discovery", box("[10, 10, 10]"), ENZYME_INPUTS, 1,
         {"resources.gpus: AutoDock Vina candidate screening is CPU-only"}},
        {"enzyme screen box too large", "enzyme.discovery", box("[40, 40, 40]"), ENZYME_INPUTS, 0, {VOLUME}},
        {"QM frames from object storage", "chemistry.qmmm", "{}", {{"frames", "s3://bucket/frames.xyz"}}, 0,
         {"inputs.frames: chemistry.qmmm requires a file URI"}},
        {"sampling input without a scheme", "sampling.enhanced", R"({"atoms": "1,2"})", {{"run_input", "run.tpr"}}, 0,
         {"inputs.run_input: sampling.enhanced requires a file URI"}},
        {"file scheme in capitals", "sampling.enhanced", R"({"atoms": "1,2"})", {{"run_input", "FILE:///run.tpr"}}, 0,
         {}},
        {"molecular dynamics from a pdb id", "protein.basic_md", "{}", {{"structure", "pdb:6EQE"}}, 0, {}},
        {"an input where none is declared", "materials.wc_co", "{}", {{"structure", "file:///x"}}, 0,
         {"inputs: Additional properties are not allowed (\"structure\" was unexpected)"}},
        {"no inputs where none is declared", "nucleic.aptamer", "{}", {}, 0, {}},
        {"empty chain selection", "protein.basic_md", R"({"select_chains": ""})", {{"structure", "x"}}, 0, {}},
        {"empty force field", "protein.basic_md", R"({"forcefield": ""})", {{"structure", "x"}}, 0,
         {"parameters.forcefield: \"\" is shorter than 1 character"}},
        {"atoms 1,2", "sampling.enhanced", R"({"atoms": "1,2"})", {{"run_input", "file:///r.tpr"}}, 0, {}},
        {"atoms 5,6,7,8", "sampling.enhanced", R"({"atoms": "5,6,7,8"})", {{"run_input", "file:///r.tpr"}}, 0, {}},
        {"atoms from zero", "sampling.enhanced", R"({"atoms": "0,1"})", {{"run_input", "file:///r.tpr"}}, 0,
         {"parameters.atoms: \"0,1\" does not match \"^[1-9][0-9]*(,[1-9][0-9]*){1,3}$\""}},
        {"one atom", "sampling.enhanced", R"({"atoms": "1"})", {{"run_input", "file:///r.tpr"}}, 0,
         {"parameters.atoms: \"1\" does not match \"^[1-9][0-9]*(,[1-9][0-9]*){1,3}$\""}},
        {"five atoms", "sampling.enhanced", R"({"atoms": "1,2,3,4,5"})", {{"run_input", "file:///r.tpr"}}, 0,
         {"parameters.atoms: \"1,2,3,4,5\" does not match \"^[1-9][0-9]*(,[1-9][0-9]*){1,3}$\""}},
        {"atoms with a blank", "sampling.enhanced", R"({"atoms": "1, 2"})", {{"run_input", "file:///r.tpr"}}, 0,
         {"parameters.atoms: \"1, 2\" does not match \"^[1-9][0-9]*(,[1-9][0-9]*){1,3}$\""}},
        {"atoms with a final newline", "sampling.enhanced", R"({"atoms": "1,2\n"})", {{"run_input", "file:///r.tpr"}}, 0,
         {"parameters.atoms: \"1,2\\n\" does not match \"^[1-9][0-9]*(,[1-9][0-9]*){1,3}$\""}},
        {"sampling temperature 0.1", "protein.design", design(R"(, "sampling_temperature": "0.1")"),
         {{"target", "file:///t.pdb"}}, 1, {}},
        {"sampling temperature 1.0", "protein.design", design(R"(, "sampling_temperature": "1.0")"),
         {{"target", "file:///t.pdb"}}, 1,
         {"parameters.sampling_temperature: \"1.0\" does not match \"^0\\\\.[0-9]+$\""}},
        {"sampling temperature 0.", "protein.design", design(R"(, "sampling_temperature": "0.")"),
         {{"target", "file:///t.pdb"}}, 1,
         {"parameters.sampling_temperature: \"0.\" does not match \"^0\\\\.[0-9]+$\""}},
        {"sampling temperature .5", "protein.design", design(R"(, "sampling_temperature": ".5")"),
         {{"target", "file:///t.pdb"}}, 1,
         {"parameters.sampling_temperature: \".5\" does not match \"^0\\\\.[0-9]+$\""}},
    };
}

// A mismatch does not stop the loop, so one run of the test shows every failing row, each with its
// label from the trace.
TEST(WorkflowRules, GiveTheirIssuesInOrder) {
    for (const RuleCase& c : rule_cases()) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(issues_of(make_run(c.workflow, c.parameters, c.inputs, c.gpus)), c.issues);
    }
}

TEST(WorkflowValidation, VersionModeAndDuplicatesComeFirstThenSchemaIssuesByLocation) {
    // Breaks several stages at once while keeping the workflow's own rules quiet: the three URIs
    // are file URIs and the box makes 50 * 1 * 1 = 50, far below the volume limit. What remains
    // shows the order of the general checks and of the schema errors.
    domain::RunSpec run = make_run("drug.protein_ligand", R"({"zeta": 1, "protonation_reviewed": true,
        "box_size": [50, 1, 1], "alpha": 2, "exhaustiveness": 0})",
                                   {{"receptor", "file:///a"}, {"ligand", "file:///b"}, {"receptor", "file:///c"}});
    // Set after make_run so that the version and mode disagree with the catalogue while the rest
    // of the run stays as built.
    run.workflow_version = "9.9";
    run.mode = domain::ExecutionMode::demo;
    const std::vector<std::string> issues = issues_of(run);
    // The two errors on the parameters object itself have an empty path and sort ahead of those on
    // box_size and exhaustiveness. The unexpected keys are named in document order, zeta before
    // alpha, not alphabetically.
    EXPECT_THAT(issues, ElementsAre("workflow version mismatch: requested 9.9, available 0.1.0",
                                    "execution mode 'demo' is not supported",
                                    "duplicate input logical name: receptor",
                                    "parameters: \"center\" is a required property",
                                    "parameters: Additional properties are not allowed (\"zeta\", \"alpha\" were unexpected)",
                                    "parameters.box_size.0: 50 is greater than the maximum of 40",
                                    "parameters.exhaustiveness: 0 is less than the minimum of 1"));
    // Validates the same run directly, because the text and kind of the exception cannot be seen
    // in the issue list.
    try {
        WorkflowCompiler().validate(run);
        // Reached only if validate returned normally; it records the failure and leaves the test.
        FAIL();
    } catch (const WorkflowValidationError& e) {
        std::string joined;
        // Puts the separator before each issue but the first, giving "a; b" for two issues, which
        // is the form the error text must have.
        for (const std::string& i : issues) joined += (joined.empty() ? "" : "; ") + i;
        // Compares contents, not pointers, because one side is a std::string.
        EXPECT_EQ(e.what(), joined);
        EXPECT_EQ(e.kind_name(), "WorkflowValidationError");
    }
}

TEST(WorkflowValidation, TheLaterDuplicateInputIsTheOneValidated) {
    // Both URIs are text, but only the later one reaches the schema.
    const auto issues = issues_of(make_run("protein.basic_md", "{}", {{"structure", ""}, {"structure", "pdb:1ABC"}}));
    // protein.basic_md has no file URI rule, so pdb:1ABC adds nothing and the repeated name is the
    // only issue.
    EXPECT_THAT(issues, ElementsAre("duplicate input logical name: structure"));
}

TEST(WorkflowValidation, CatalogueErrorsEndValidationBeforeAnyIssue) {
    domain::RunSpec unknown = make_run("protein.unknown", "{\"x\": 1}");
    // A wrong version would normally be an issue. The lookup has to throw first, so the expected
    // type is the catalogue's error and not WorkflowValidationError.
    unknown.workflow_version = "2";
    EXPECT_THROW(WorkflowCompiler().validate(unknown), WorkflowNotFoundError);

    // A definition that exists but is only planned, to tell "known but not runnable" apart from
    // "unknown".
    domain::WorkflowDefinition planned;
    planned.id = "future.thing";
    planned.version = "0.1.0";
    planned.name = "Future";
    planned.description = "Later.";
    planned.readiness = domain::WorkflowReadiness::planned;
    // Kept in a named variable because the compiler stores only a pointer to its registry, which
    // must therefore live through the validate call.
    const WorkflowRegistry registry({planned});
    domain::RunSpec run = make_run("future.thing", "{\"x\": 1}");
    // Wrong here too, so the test would notice if version checking came before the readiness
    // check.
    run.workflow_version = "2";
    try {
        WorkflowCompiler(registry).validate(run);
        FAIL();
    } catch (const WorkflowNotRunnableError& e) {
        EXPECT_STREQ(e.what(), "workflow 'future.thing' is planned and cannot be submitted");
    }
}

// Guards against a catalogue entry that cannot be run at all, for example when its schema and its
// rule contradict each other. A workflow added to the catalogue is picked up by the loop and needs
// an entry in the map only if empty parameters and no GPU are not enough for it.
TEST(WorkflowValidation, EveryCatalogueWorkflowAcceptsAPlainRun) {
    // Maps a workflow id to its parameters and GPU count. protein.membrane and
    // protein.coarse_grained are listed with empty parameters just for the GPU their rules demand;
    // the boxes of 10 * 10 * 10 = 1,000 stay well under the volume limit.
    const std::map<std::string, std::pair<std::string, std::int64_t>> parameters{
        {"drug.protein_ligand", {box("[10, 10, 10]"), 0}}, {"drug.virtual_screening", {box("[10, 10, 10]"), 0}},
        {"enzyme.discovery", {box("[10, 10, 10]"), 0}},    {"sampling.enhanced", {R"({"atoms": "1,2"})", 0}},
        {"protein.design", {design(), 1}},                  {"protein.membrane", {"{}", 1}},
        {"protein.coarse_grained", {"{}", 1}},
    };
    for (const auto& definition : default_registry().list()) {
        if (definition.id == "protein.structure_prediction") continue;  // reads its file; below
        SCOPED_TRACE(definition.id);
        Inputs inputs;
        // Gives a value to each input the schema declares, optional or not. A file URI suits the
        // workflows that insist on one, and the files need not exist because no rule run here
        // opens them.
        for (const auto& [name, schema] : definition.input_schema.at("properties").as_object())
            inputs.emplace_back(name, "file:///data/" + name);
        const auto it = parameters.find(definition.id);
        // The two branches differ in type, so the result is a temporary pair; binding it to a
        // const reference keeps it alive until the end of the loop body.
        const auto& [params, gpus] = it == parameters.end() ? std::pair<std::string, std::int64_t>{"{}", 0} : it->second;
        EXPECT_EQ(issues_of(make_run(definition.id, params, inputs, gpus)), std::vector<std::string>{});
    }
}

TEST(StructurePrediction, ReadsTheFastaAndReportsEveryProblemAsAnIssue) {
    quvela::testing::TempDir dir;
    const auto write = [&](const char* name, std::string_view content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return "file://" + (dir / name).string();
    };
    const std::string good = write("good.fasta", ">sp|P1|x\nMKTAYIAKQR\n");
    // The link leads to the valid file, so its being a link is the only ground for refusal;
    // following it would let the run pass.
    std::filesystem::create_symlink(dir / "good.fasta", dir / "link.fasta");
    // Exists but is not a regular file, so it must get the same issue as a missing one.
    std::filesystem::create_directory(dir / "folder.fasta");
    const std::string two = "FASTA contains 2 records; Structure Prediction accepts exactly one protein record per "
                            "run. Choose a one-record protein FASTA or split the collection into separate runs.";
    // The cases fail at successive steps of the FASTA check. A host such as "elsewhere" is refused
    // while the URI is turned into a path, before the disk is touched; the link, missing and
    // folder cases stop at the file tests; the others fail on content. The byte \xe9 opens a
    // three-byte UTF-8 sequence that the newline cannot continue. The "acgt acgt" case shows that
    // lower case and a blank do not hide a nucleotide sequence.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {good, {}},
        {"file://" + (dir / "link.fasta").string(), {"inputs.fasta: symbolic-link input is forbidden"}},
        {"file://" + (dir / "missing.fasta").string(), {"inputs.fasta: selected FASTA file is not available"}},
        {"file://" + (dir / "folder.fasta").string(), {"inputs.fasta: selected FASTA file is not available"}},
        {"file://elsewhere" + (dir / "good.fasta").string(),
         {"inputs.fasta: value must be an unqualified local file URI"}},
        {write("latin1.fasta", ">x\nMK\xe9\n"), {"inputs.fasta: FASTA must be UTF-8 text"}},
        {write("two.fasta", ">a\nMKT\n>b\nMKT\n"), {"inputs.fasta: " + two}},
        {write("early.fasta", "MKT\n>a\n"),
         {"inputs.fasta: FASTA sequence data appears before the first record header"}},
        {write("empty.fasta", ""), {"inputs.fasta: FASTA does not contain a sequence record"}},
        {write("dna.fasta", ">x\nacgt acgt\n"),
         {"inputs.fasta: FASTA sequence uses only nucleotide symbols (A/C/G/T/U/N); Protein Structure Prediction "
          "requires an amino-acid sequence"}},
        // Not a file URI: one issue, and the file steps are skipped.
        {"pdb:1ABC", {"inputs.fasta: protein.structure_prediction requires a file URI"}},
    };
    // Each case uses empty parameters, so an issue can come only from the fasta input.
    for (const auto& [uri, expected] : cases) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(issues_of(make_run("protein.structure_prediction", "{}", {{"fasta", uri}})), expected);
    }
    // Schema issues and the FASTA issue together, in order.
    EXPECT_THAT(issues_of(make_run("protein.structure_prediction", R"({"num_models": 9})",
                                   {{"fasta", "file://" + (dir / "missing.fasta").string()}})),
                ElementsAre("parameters.num_models: 9 is greater than the maximum of 5",
                            "inputs.fasta: selected FASTA file is not available"));
}

TEST(FileUris, SchemeByRfc3986SyntaxInAnyCase) {
    // Only the scheme counts here: a relative path or nothing at all after the colon is accepted,
    // and turning the URI into a path is a separate step that may still refuse it.
    for (const char* uri : {"file:///x", "FILE:///x", "File:relative", "file:"}) EXPECT_TRUE(is_file_uri(uri)) << uri;
    // Near misses: no colon, an empty scheme, a leading blank, a scheme starting with a digit, and
    // names one letter longer or shorter than file. In file+x the plus sign belongs to the scheme,
    // so it is a different one and not file with a suffix.
    for (const char* uri : {"", "/abs/path", "relative/file.pdb", "pdb:6EQE", "files:///x", "fil:///x", "1file:///x",
                            "file", ":file", " file:///x", "file+x:///y"})
        EXPECT_FALSE(is_file_uri(uri)) << uri;
}

}  // namespace
}  // namespace quvela::workflows
