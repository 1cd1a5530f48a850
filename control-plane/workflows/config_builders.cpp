/*
 * Turns a run and its staged inputs into the JSON object that a workflow script reads.
 * compile_workflow_config finds the workflow id in a table, has the matching function fill a
 * Builder, and moves the finished object out. The functions write through the Builder's set, where
 * a later write to a key replaces the earlier one, so the order of their calls decides which value
 * wins. Functions with fixed keys read the parameters they name and leave others out; those built
 * on pass_through copy the parameters wholesale and then write the keys that belong to the run.
 */
#include "workflows/config_builders.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "workflows/compiler.hpp"

namespace quvela::workflows {

namespace {

using domain::RunSpec;

// Leading hexadecimal digits of the run id as an unsigned number.
std::uint64_t id_prefix(const RunSpec& run, std::size_t digits) {
    // Sixteen digits are the most that fit 64 bits; beyond that stoull throws std::out_of_range.
    // For an id that starts with 12345678, 8 digits give 0x12345678 = 305419896.
    return std::stoull(run.id.hex().substr(0, digits), nullptr, 16);
}

// The object under construction, with the run and staged inputs it draws on. Both are held by
// reference and must outlive the Builder, which here lives within one compile_workflow_config
// call.
struct Builder {
    const RunSpec& run;
    const std::map<std::string, std::string>& staged;
    JsonObject config;

    // An existing key keeps its position and takes the new value, so writing through set never
    // leaves a key in the object twice.
    void set(std::string_view key, Json value) {
        for (auto& member : config)
            if (member.first == key) {
                member.second = std::move(value);
                return;
            }
        config.emplace_back(std::string(key), std::move(value));
    }

    void common() {
        set("output", Json("outputs"));
        set("execution_mode", Json(std::string(domain::to_text(run.mode))));
        set("run_spec_id", Json(run.id.str()));
    }

    // The staged name and the configuration key can differ: basic_md stores the staged "structure"
    // under "input". A name that was not staged throws, so no configuration is returned without
    // its input.
    void input(std::string_view logical_name, std::string_view key) {
        const auto it = staged.find(std::string(logical_name));
        if (it == staged.end()) throw ValueError("input was not staged: " + std::string(logical_name));
        set(key, Json(it->second));
    }
    void inputs(std::initializer_list<std::string_view> names) {
        for (std::string_view name : names) input(name, name);
    }

    // A given value is copied with its number form intact: a duration_ns of 5 stays 5, although
    // the fallback is written 10.0.
    void parameter(std::string_view name, Json fallback) {
        const Json* given = run.parameters.find(name);
        set(name, given ? *given : std::move(fallback));
    }
    void required_parameter(std::string_view name) { set(name, run.parameters.at(name)); }
    // Goes through set, so a parameter that shares its name with a key already written replaces
    // that key's value.
    void every_parameter() {
        for (const auto& [name, value] : run.parameters.as_object()) set(name, value);
    }

    // Some configurations carry a yes-or-no "gpu" and others the count as "gpus": a run with 2
    // GPUs gives true in the first form and 2 in the second.
    bool any_gpu() const { return run.resources.gpus >= 1; }
    void gpu() { set("gpu", Json(any_gpu())); }
    void no_gpu() { set("gpu", Json(false)); }
    void gpus() { set("gpus", Json(static_cast<long long>(run.resources.gpus))); }
    void cpus() { set("cpus", Json(static_cast<long long>(run.resources.cpus))); }

    // The test is for presence, not value, so a seed of 0 set on the run counts as given. The same
    // holds in seed_or, where it keeps the derived seed from replacing an explicit 0.
    void seed_or_zero() {
        set("random_seed", run.random_seed ? Json(static_cast<long long>(*run.random_seed)) : Json(0));
    }
    void seed_or(Json derived) {
        set("random_seed", run.random_seed ? Json(static_cast<long long>(*run.random_seed)) : std::move(derived));
    }
};

void basic_md(Builder& b) {
    b.common();
    b.input("structure", "input");
    b.parameter("engine", Json("gromacs"));
    b.parameter("duration_ns", Json(10.0));
    b.parameter("equilibration_ns", Json(0.1));
    b.parameter("temperature", Json(298.0));
    b.parameter("forcefield", Json("amber99sb-ildn"));
    b.parameter("remove_water", Json(true));
    b.parameter("select_chains", Json(""));
    b.parameter("skip_analysis", Json(false));
    b.parameter("skip_report", Json(false));
    b.gpu();
    b.set("checkpoint_policy", domain::to_json(b.run.checkpoint_policy));
    // Sixteen digits fill all 64 bits, hence the unsigned type: an id starting ffffffff-ffff-4fff
    // gives 18446744073709506559, too large for a signed 64-bit number. Since the seed comes from
    // the id, compiling the same run again gives the same seed.
    b.seed_or(Json(static_cast<unsigned long long>(id_prefix(b.run, 16))));
}

void trajectory(Builder& b) {
    b.common();
    b.inputs({"topology", "trajectory"});
    b.parameter("metrics", Json::array({Json("rmsd"), Json("rmsf"), Json("rg")}));
    b.parameter("selection", Json("protein and backbone"));
    b.parameter("alignment_selection", Json("protein and backbone"));
    b.parameter("start_frame", Json(0));
    b.parameter("stop_frame", Json());
    b.parameter("stride", Json(1));
    b.parameter("temperature", Json(298.0));
    b.parameter("label", Json("Trajectory analysis"));
    // The run's GPU count is ignored here: a run with 1 GPU still gets false. Its seed is not
    // written either.
    b.no_gpu();
}

void docking(Builder& b) {
    b.common();
    b.inputs({"receptor", "ligand"});
    b.required_parameter("center");
    b.required_parameter("box_size");
    b.required_parameter("protonation_reviewed");
    b.parameter("exhaustiveness", Json(8));
    b.parameter("num_modes", Json(9));
    b.parameter("energy_range", Json(3.0));
    b.parameter("label", Json("Protein\u2013ligand docking"));
    b.cpus();
    b.no_gpu();
    // The remainder keeps the derived seed below 2^31. For an id starting fedcba98, 4275878552
    // becomes 2128394904; one starting 12345678 is already below the limit and stays 305419896. A
    // seed set on the run is not reduced.
    b.seed_or(Json(static_cast<long long>(id_prefix(b.run, 8) % 2147483648ULL)));
}

void structure_prediction(Builder& b) {
    b.common();
    b.inputs({"fasta"});
    b.parameter("method", Json("auto"));
    b.parameter("num_models", Json(5));
    b.parameter("timeout_seconds", Json(300));
    b.gpu();
}

void qm_cluster(Builder& b) {
    b.common();
    b.inputs({"frames"});
    b.parameter("gfn", Json("2"));
    b.parameter("charge", Json(0));
    b.parameter("uhf", Json(0));
    b.parameter("solvent", Json("water"));
    b.parameter("xtb_executable", Json("xtb"));
    b.parameter("label", Json("QM cluster scan"));
}

void enhanced_sampling(Builder& b) {
    b.common();
    b.inputs({"run_input"});
    b.parameter("cv", Json("distance"));
    b.required_parameter("atoms");
    b.parameter("height_kj_mol", Json(1.2));
    b.parameter("sigma", Json(0.05));
    b.parameter("pace_steps", Json(500));
    b.parameter("bias_factor", Json(10.0));
    b.parameter("temperature", Json(298.0));
    b.parameter("gmx_executable", Json("gmx"));
    b.parameter("plumed_executable", Json("plumed"));
    b.cpus();
    b.gpus();
}

void membrane(Builder& b) {
    b.common();
    b.inputs({"protein"});
    b.parameter("lipid", Json("POPC"));
    b.parameter("duration_ns", Json(10.0));
    b.parameter("equilibration_ns", Json(1.0));
    b.parameter("temperature", Json(310.0));
    b.parameter("pressure_bar", Json(1.0));
    b.parameter("surface_tension_bar_nm", Json(0.0));
    b.parameter("ionic_strength_molar", Json(0.15));
    b.parameter("minimum_padding_nm", Json(1.0));
    b.parameter("ph", Json(7.0));
    b.parameter("platform", Json("OpenCL"));
    b.cpus();
    b.gpus();
    b.seed_or_zero();
}

void mutation_scan(Builder& b) {
    b.common();
    b.inputs({"base_fasta", "mutations"});
    b.parameter("prediction_method", Json("auto"));
    b.parameter("validation_ns", Json(0.0));
    b.parameter("md_engine", Json("gromacs"));
    b.parameter("equilibration_ns", Json(0.1));
    b.parameter("temperature", Json(298.0));
    b.parameter("forcefield", Json("amber99sb-ildn"));
    b.parameter("timeout_seconds", Json(300));
    b.cpus();
    b.gpus();
    b.seed_or_zero();
}

void aptamer(Builder& b) {
    b.common();
    b.parameter("na_type", Json("RNA"));
    b.parameter("rounds", Json(8));
    b.parameter("pool_size", Json(500));
    b.parameter("length", Json(40));
    b.parameter("top_n", Json(20));
    b.parameter("rnafold_executable", Json("RNAfold"));
    b.seed_or_zero();
}

// Pass-through: a parameter may replace output or an input key, while the
// keys that describe the run itself replace any parameter of the same name.
void pass_through(Builder& b, std::initializer_list<std::string_view> input_keys,
                  const std::function<void(Builder&)>& run_keys) {
    // Inputs and output come before the parameters so that these can replace them: a "library"
    // parameter of "other.smi" wins over the staged "in/lib.smi". A "cpus" parameter of 1000 loses
    // to the run's 3 where run_keys writes that key.
    b.inputs(input_keys);
    b.set("output", Json("outputs"));
    b.every_parameter();
    run_keys(b);
    b.set("execution_mode", Json(std::string(domain::to_text(b.run.mode))));
    b.set("run_spec_id", Json(b.run.id.str()));
}

void protein_design(Builder& b) {
    pass_through(b, {"target"}, [](Builder& x) { x.gpus(); });
    // Comes after pass_through so that the run's seed replaces a "random_seed" parameter: with 99
    // as the parameter and no seed on the run, the result is 0.
    b.seed_or_zero();
}
void metal_eos(Builder& b) {
    // No resource or seed keys are written, so parameters with names such as "cpus" or
    // "random_seed" come through as the user gave them.
    pass_through(b, {}, [](Builder&) {});
}
void wc_co(Builder& b) {
    pass_through(b, {}, [](Builder&) {});
}
void coarse_grained(Builder& b) {
    pass_through(b, {"system_archive"}, [](Builder& x) {
        x.cpus();
        x.gpus();
    });
}
void enzyme_screen(Builder& b) {
    pass_through(b, {"candidate_archive", "ligand"}, [](Builder& x) { x.cpus(); });
    b.seed_or_zero();
}
void virtual_screening(Builder& b) {
    pass_through(b, {"receptor", "library"}, [](Builder& x) { x.cpus(); });
    b.seed_or_zero();
}

using BuildFn = void (*)(Builder&);
// Ids are compared whole, with no prefix matching. A workflow without an entry here ends in the
// WorkflowValidationError below.
constexpr std::pair<std::string_view, BuildFn> BUILDERS[] = {
    {"protein.basic_md", basic_md},
    {"analysis.trajectory", trajectory},
    {"drug.protein_ligand", docking},
    {"protein.structure_prediction", structure_prediction},
    {"chemistry.qmmm", qm_cluster},
    {"sampling.enhanced", enhanced_sampling},
    {"protein.membrane", membrane},
    {"protein.mutation_scan", mutation_scan},
    {"nucleic.aptamer", aptamer},
    {"protein.design", protein_design},
    {"materials.discovery", metal_eos},
    {"materials.wc_co", wc_co},
    {"protein.coarse_grained", coarse_grained},
    {"enzyme.discovery", enzyme_screen},
    {"drug.virtual_screening", virtual_screening},
};

}  // namespace

Json compile_workflow_config(const domain::RunSpec& run, const std::map<std::string, std::string>& staged_inputs) {
    for (const auto& [id, build] : BUILDERS) {
        if (id != run.workflow_id) continue;
        Builder builder{run, staged_inputs, {}};
        build(builder);
        return Json(std::move(builder.config));
    }
    throw WorkflowValidationError(
        {"no configuration compiler is implemented for workflow '" + run.workflow_id + "'"});
}

}  // namespace quvela::workflows
