/*
 * Checks the built-in catalogue against a hand-written table, the registry class against small
 * made-up definitions, and the bundle facts against the preflight. The catalogue tests go through
 * the shared default_registry() or builtin_workflow_definitions(), so a change to a catalogue file
 * has to be matched in the expected values here. The registry tests build their own instances with
 * definition(), which keeps them independent of the catalogue and lets them cover planned entries
 * and refused registrations.
 */
#include "workflows/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "workflows/bundle_builder.hpp"
#include "workflows/preflight.hpp"

namespace quvela::workflows {
namespace {

using domain::ExecutionMode;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The expected values for one workflow. The vectors are compared in order with the schema's own
// lists, so {"receptor", "ligand"} must not be sorted; the sets ignore order.
struct CatalogueRow {
    const char* id;
    const char* name;
    const char* entrypoint;
    std::set<ExecutionMode> modes;
    std::set<std::string> checkpoint_engines;
    std::vector<std::string> inputs;
    std::vector<std::string> required_parameters;
    // Counts all declared parameters, the required ones included: docking has 7, of which 3 are
    // required.
    std::size_t parameter_count;
};

// Shared by the rows that support real runs alone; only the first row lists further modes.
const std::set<ExecutionMode> REAL{ExecutionMode::real};

// The catalogue as users know it, in registration order.
const std::vector<CatalogueRow>& catalogue() {
    static const std::vector<CatalogueRow> rows{
        {"protein.basic_md", "Protein molecular dynamics", "scripts/workflows/basic_md.py",
         {ExecutionMode::real, ExecutionMode::demo, ExecutionMode::dry_run, ExecutionMode::synthetic},
         {"gromacs"}, {"structure"}, {}, 9},
        {"materials.wc_co", "WC-Co property model", "scripts/workflows/wc_co.py", REAL, {}, {}, {}, 4},
        {"chemistry.qmmm", "Finite QM-cluster scan", "scripts/workflows/qm_cluster.py", REAL, {}, {"frames"}, {}, 6},
        {"analysis.trajectory", "Trajectory analysis", "scripts/workflows/trajectory_analysis.py", REAL, {},
         {"topology", "trajectory"}, {}, 8},
        {"drug.protein_ligand", "Protein\u2013ligand docking", "scripts/workflows/protein_ligand.py", REAL, {},
         {"receptor", "ligand"}, {"center", "box_size", "protonation_reviewed"}, 7},
        {"drug.virtual_screening", "Virtual screening", "scripts/workflows/drug_discovery.py", REAL, {},
         {"receptor", "library"}, {"center", "box_size", "protonation_reviewed"}, 7},
        {"protein.structure_prediction", "Structure prediction", "scripts/workflows/structure_predict.py", REAL, {},
         {"fasta"}, {}, 3},
        {"sampling.enhanced", "Enhanced sampling", "scripts/workflows/enhanced_sampling.py", REAL, {},
         {"run_input"}, {"atoms"}, 9},
        {"protein.mutation_scan", "Mutation scan", "scripts/workflows/mutation_scan.py", REAL, {},
         {"base_fasta", "mutations"}, {}, 7},
        {"materials.discovery", "Metal equation of state", "scripts/workflows/materials_discovery.py", REAL, {}, {},
         {}, 6},
        {"protein.membrane", "Membrane simulation", "scripts/workflows/membrane_sim.py", REAL, {}, {"protein"}, {}, 10},
        {"protein.coarse_grained", "Coarse-grained simulation", "scripts/workflows/coarse_grained.py", REAL, {},
         {"system_archive"}, {}, 1},
        {"protein.design", "Protein design", "scripts/workflows/protein_design.py", REAL, {}, {"target"},
         {"contigs", "rfdiffusion_script", "rfdiffusion_model_directory", "protein_mpnn_script"}, 8},
        {"enzyme.discovery", "Enzyme candidate screen", "scripts/workflows/enzyme_discovery.py", REAL, {},
         {"candidate_archive", "ligand"}, {"center", "box_size", "protonation_reviewed"}, 5},
        {"nucleic.aptamer", "Aptamer candidate generation", "scripts/workflows/aptamer_discovery.py", REAL, {}, {},
         {}, 6},
    };
    return rows;
}

// Anything but an array gives an empty list, so a schema without "required" compares equal to a
// row that requires nothing.
std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> out;
    if (list.is_array())
        for (const Json& item : list.as_array()) out.push_back(item.as_string());
    return out;
}

// Compares position by position, so moving a workflow within the registration order fails even if
// its content is unchanged.
TEST(DefaultCatalogue, HoldsTheFifteenWorkflowsInRegistrationOrder) {
    const std::vector<WorkflowDefinition> definitions = builtin_workflow_definitions();
    // Has to be an ASSERT: the loop indexes the table by the position of the definition, and a
    // longer list would read past its end.
    ASSERT_EQ(definitions.size(), catalogue().size());
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        const WorkflowDefinition& d = definitions[i];
        const CatalogueRow& row = catalogue()[i];
        // Adds the workflow id to each failure inside the loop, which would otherwise not tell
        // which row was wrong.
        SCOPED_TRACE(row.id);
        EXPECT_EQ(d.id, row.id);
        EXPECT_EQ(d.name, row.name);
        EXPECT_EQ(d.version, "0.1.0");
        // Each built-in workflow is expected to be beta, which counts as runnable; the next check
        // depends on that.
        EXPECT_EQ(d.readiness, domain::WorkflowReadiness::beta);
        EXPECT_TRUE(d.is_runnable());
        EXPECT_EQ(d.entrypoint, row.entrypoint);
        EXPECT_EQ(d.supported_modes, row.modes);
        EXPECT_EQ(d.checkpoint_engines, row.checkpoint_engines);
        EXPECT_FALSE(d.description.empty());
        EXPECT_FALSE(d.limitations.empty());
        EXPECT_FALSE(d.required_engines.empty());
        // Every input required and declared; nothing else accepted.
        for (const Json* schema : {&d.input_schema, &d.parameter_schema}) {
            EXPECT_EQ(schema->at("type").as_string(), "object");
            EXPECT_EQ(schema->at("additionalProperties"), Json(false));
        }
        // Collects the property names in the order the schema declares them, to compare with the
        // row's order as well as its content.
        std::vector<std::string> declared;
        for (const auto& [name, sub] : d.input_schema.at("properties").as_object()) {
            declared.push_back(name);
            // Each input is a non-empty string and nothing more; a further keyword in any input's
            // schema fails here.
            EXPECT_EQ(sub, parse_json(R"({"type": "string", "minLength": 1})"));
        }
        EXPECT_EQ(declared, row.inputs);
        // Looks for the key before reading it, since a schema may leave "required" out; the empty
        // Json then becomes an empty list. Equality with the same row.inputs as above means that
        // each declared input is also required.
        EXPECT_EQ(names_of(d.input_schema.find("required") ? d.input_schema.at("required") : Json()), row.inputs);
        EXPECT_EQ(names_of(d.parameter_schema.find("required") ? d.parameter_schema.at("required") : Json()),
                  row.required_parameters);
        EXPECT_EQ(d.parameter_schema.at("properties").size(), row.parameter_count);
    }
}

// Pins the exact wording of selected entries, which the table test only checks for being
// non-empty.
TEST(DefaultCatalogue, EnginesDescriptionAndLimitationsAsShown) {
    const WorkflowRegistry& registry = default_registry();
    // The alternative is one element holding both names, not two elements.
    EXPECT_THAT(registry.get("protein.basic_md").required_engines, ElementsAre("gromacs|openmm"));
    EXPECT_THAT(registry.get("drug.protein_ligand").required_engines,
                ElementsAre("AutoDock Vina>=1.2.7", "Meeko>=0.7.1", "RDKit", "numpy>=1.26", "matplotlib>=3.8"));
    EXPECT_EQ(registry.get("materials.discovery").description,
              "Fit a zero-temperature Birch-Murnaghan EOS for an ASE/EMT elemental metal.");
    EXPECT_THAT(registry.get("chemistry.qmmm").limitations,
                ElementsAre("This is a finite QM-cluster electronic-energy scan, not full QM/MM.",
                            "It does not calculate a converged activation free energy.",
                            "Ordered XYZ frames must already encode a scientifically defensible reaction path."));
    EXPECT_THAT(registry.get("nucleic.aptamer").required_engines, ElementsAre("ViennaRNA RNAfold"));
}

TEST(DefaultCatalogue, ListsByCaseFoldedName) {
    std::vector<std::string> names;
    for (const WorkflowDefinition& d : default_registry().list()) names.push_back(d.name);
    // The en dash explains the place of "Protein–ligand docking": it is U+2013, above the space
    // U+0020 that follows "Protein" in the two names before it.
    EXPECT_THAT(names, ElementsAre("Aptamer candidate generation", "Coarse-grained simulation", "Enhanced sampling",
                                   "Enzyme candidate screen", "Finite QM-cluster scan", "Membrane simulation",
                                   "Metal equation of state", "Mutation scan", "Protein design",
                                   "Protein molecular dynamics", "Protein\u2013ligand docking", "Structure prediction",
                                   "Trajectory analysis", "Virtual screening", "WC-Co property model"));
    // No built-in entry is planned, so leaving planned ones out still gives all fifteen.
    EXPECT_EQ(default_registry().list(false).size(), 15u);
    // Comparing addresses shows that repeated calls return one object, not equal copies.
    EXPECT_EQ(&default_registry(), &default_registry());
}

// Builds a small record for the registry tests. The schemas keep their default values, which
// register_workflow() must be able to compile; a planned entry gets no entrypoint.
WorkflowDefinition definition(std::string id, std::string name, domain::WorkflowReadiness readiness) {
    WorkflowDefinition d;
    d.id = std::move(id);
    d.version = "0.1.0";
    d.name = std::move(name);
    d.description = "A test workflow.";
    d.readiness = readiness;
    if (readiness != domain::WorkflowReadiness::planned) d.entrypoint = "scripts/workflows/x.py";
    return d;
}

TEST(WorkflowRegistry, PlannedEntriesAreListedButNotRunnable) {
    using domain::WorkflowReadiness;
    // The names are chosen for the sort: "Alpha" and "alpha" fold to the same key, "Zeta" comes
    // after them although it is registered first, and the last starts with a letter outside ASCII.
    // The readiness values cover the planned case and three runnable ones.
    const WorkflowRegistry registry({definition("a.first", "Zeta", WorkflowReadiness::beta),
                                     definition("b.planned", "Alpha", WorkflowReadiness::planned),
                                     definition("c.third", "alpha", WorkflowReadiness::production),
                                     definition("d.fourth", "\u00c4rger", WorkflowReadiness::experimental)});
    std::vector<std::string> all, runnable;
    for (const auto& d : registry.list()) all.push_back(d.id);
    for (const auto& d : registry.list(false)) runnable.push_back(d.id);
    // Equal folded names keep their registration order; "Ä" folds after ASCII.
    EXPECT_THAT(all, ElementsAre("b.planned", "c.third", "a.first", "d.fourth"));
    // The same order with only b.planned taken out, so filtering does not disturb the sort.
    EXPECT_THAT(runnable, ElementsAre("c.third", "a.first", "d.fourth"));

    // get() ignores readiness, so a planned entry can still be looked up; only require_runnable()
    // refuses it.
    EXPECT_EQ(registry.get("b.planned").name, "Alpha");
    // Uses try and catch instead of EXPECT_THROW because the message and the kind name are checked
    // too.
    try {
        registry.require_runnable("b.planned");
        // Reached only if nothing was thrown; without it the test would pass when the call wrongly
        // succeeds.
        FAIL();
    } catch (const WorkflowNotRunnableError& e) {
        EXPECT_STREQ(e.what(), "workflow 'b.planned' is planned and cannot be submitted");
        EXPECT_EQ(e.kind_name(), "WorkflowNotRunnableError");
    }
    EXPECT_EQ(registry.require_runnable("c.third").id, "c.third");
}

// Covers both id errors: registering a known id, and looking up an unknown one.
TEST(WorkflowRegistry, UnknownIdsAndSecondRegistrations) {
    WorkflowRegistry registry;
    registry.register_workflow(definition("a.first", "First", domain::WorkflowReadiness::beta));
    try {
        registry.register_workflow(definition("a.first", "Second", domain::WorkflowReadiness::beta));
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "workflow already registered: a.first");
    }
    // The name tells the two definitions apart: "First" shows that the refused registration did
    // not replace the stored one.
    EXPECT_EQ(registry.get("a.first").name, "First");
    EXPECT_EQ(registry.list().size(), 1u);
    try {
        registry.get("no.such");
        FAIL();
    } catch (const WorkflowNotFoundError& e) {
        // The text is the quoted id alone, while workflow_id() gives it without quotes.
        EXPECT_STREQ(e.what(), "'no.such'");
        EXPECT_EQ(e.workflow_id(), "no.such");
        EXPECT_EQ(exception_kind_name(e), "WorkflowNotFoundError");
        // Callers that handle LookupError in general must catch this error as well.
        EXPECT_NE(dynamic_cast<const LookupError*>(&e), nullptr);
    }
    // The lookup comes before the readiness check, so an unknown id is reported as not found, not
    // as not runnable.
    EXPECT_THROW(registry.require_runnable("no.such"), WorkflowNotFoundError);
}

// A schema with a keyword the compiler does not support is refused at registration, before any
// input is checked against it.
TEST(WorkflowRegistry, RefusesASchemaItCannotHonour) {
    WorkflowDefinition d = definition("a.first", "First", domain::WorkflowReadiness::beta);
    d.parameter_schema = parse_json(R"({"type": "object", "properties": {"x": {"format": "uri"}}})");
    WorkflowRegistry registry;
    EXPECT_THROW(registry.register_workflow(d), InvalidSchemaError);
    // Nothing was stored, because the schemas are compiled before the entry is added.
    EXPECT_TRUE(registry.list().empty());
}

// The catalogue's bundle facts hold together: every workflow has them, its
// bundle carries its own entry script and the provenance module, and every
// requirement a choice can name is one the preflight knows.
TEST(BundleFacts, EveryWorkflowCarriesItsScriptAndNamesKnownRequirements) {
    const auto definitions = default_registry().list();
    // Together with the non-null lookups in the loop, equal counts rule out facts for a workflow
    // that the registry does not hold.
    EXPECT_EQ(builtin_bundle_facts().size(), definitions.size());
    EXPECT_EQ(find_bundle_facts("custom.thing"), nullptr);
    for (const WorkflowDefinition& definition : definitions) {
        SCOPED_TRACE(definition.id);
        const WorkflowBundleFacts* facts = find_bundle_facts(definition.id);
        // Has to be an ASSERT, since the lines below dereference the pointer.
        ASSERT_NE(facts, nullptr);
        EXPECT_THAT(facts->runtime_files, ::testing::Contains(std::string(PROVENANCE_RESOURCE)));
        // A missing entrypoint turns into an empty text, which runtime_files cannot contain
        // because the reader refuses empty texts; the check then fails instead of passing
        // unnoticed.
        EXPECT_THAT(facts->runtime_files, ::testing::Contains(definition.entrypoint.value_or("")));
        EXPECT_FALSE(facts->engine_names.empty());
        for (const RequirementChoice& choice : facts->runtime_requirements) {
            // Pairs of submitted parameters and the requirement id they should lead to.
            std::vector<std::pair<Json, std::string>> tries;
            Json base = Json::object();
            // A value of 1 is above 0 and so makes a conditional choice apply; without it the
            // requirement would not be expected at all.
            if (choice.when_positive) base = base.with(*choice.when_positive, 1);
            // With no choosing parameter set to a case text, the fallback requirement is expected.
            tries.emplace_back(base, choice.requirement);
            // One try per case, made by setting the first choosing parameter to the case's text: a
            // case (x, r1) on parameter p gives {p: "x"} and expects r1. A fixed requirement has
            // no cases, so front() is not called on its empty list.
            for (const auto& [text, id] : choice.cases) tries.emplace_back(base.with(choice.parameters.front(), text), id);
            for (const auto& [parameters, id] : tries) {
                std::vector<std::string> ids;
                // Collects the ids of all requirements for the workflow. Other choices may add
                // their own, hence Contains and not an exact list; the parameters are printed on
                // failure to show which try it was.
                for (const RuntimeRequirement& r : requirements_for(definition.id, parameters)) ids.push_back(r.id);
                EXPECT_THAT(ids, ::testing::Contains(id)) << write_json(parameters, JsonFormat::compact_utf8());
            }
        }
    }
}

}  // namespace
}  // namespace quvela::workflows
