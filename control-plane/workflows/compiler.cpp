/*
 * Once the workflow is known to be runnable, gathers the run's problems into one list and throws
 * at the end if the list holds anything. validate fills it in a fixed order: version and mode,
 * repeated input names, schema issues for inputs and then parameters, and last the rules chosen by
 * workflow id. The rule helpers share the list through Context and append to it instead of
 * throwing. They run even after a schema has failed, so a rule has to cope with parameters that
 * are missing or of the wrong type.
 */
#include "workflows/compiler.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>

#include <boost/multiprecision/cpp_int.hpp>

#include "core/file_uri.hpp"
#include "core/guards.hpp"
#include "core/text.hpp"
#include "workflows/fasta.hpp"

namespace quvela::workflows {

namespace {

std::string join_issues(const std::vector<std::string>& issues) { return text::join(issues, "; "); }

}  // namespace

// The base is initialised before the member, so the text is joined while the strings are still in
// the argument; only then are they moved into issues_.
WorkflowValidationError::WorkflowValidationError(std::vector<std::string> issues)
    : ValueError(join_issues(issues)), issues_(std::move(issues)) {}

namespace {

using boost::multiprecision::cpp_int;

// Holds references to the run, the merged inputs and the issue list, so it must not outlive the
// validate call that builds it.
struct Context {
    const domain::RunSpec& run;
    const Json& inputs;      // logical name -> URI, later names replacing earlier
    const Json& parameters;
    std::vector<std::string>& issues;
    LocalFileChecks local_files = LocalFileChecks::inspect;

    std::int64_t gpus() const { return run.resources.gpus; }
    const Json* parameter(std::string_view name) const { return parameters.find(name); }
};

// Walks the run's own list, not the merged document, so a repeated name with two unsuitable URIs
// is reported twice.
void require_file_inputs(Context& c, const std::string& explanation) {
    for (const auto& input : c.run.inputs)
        if (!is_file_uri(input.uri)) c.issues.push_back("inputs." + input.logical_name + ": " + explanation);
}

void cpu_only(Context& c, const std::string& issue) {
    if (c.gpus() >= 1) c.issues.push_back(issue);
}

void needs_gpu(Context& c, const std::string& issue) {
    if (c.gpus() < 1) c.issues.push_back(issue);
}

// The box's volume as Python computes a product: exact while every factor is
// an integer, in floating point from the first float on.
void box_volume(Context& c) {
    const Json* box = c.parameter("box_size");
    // A missing or misshapen box is left to the schema: [30, 30] gets its too-few-items issue
    // there and no volume issue here.
    if (!box || !box->is_array() || box->size() != 3) return;
    for (const Json& side : box->as_array())
        if (!side.is_number()) return;
    std::optional<cpp_int> exact = cpp_int(1);
    double inexact = 0;
    for (const Json& side : box->as_array()) {
        // An integer outside the 64-bit range is read from its text, so the product stays exact
        // and cannot overflow.
        if (exact && side.is_integer()) {
            *exact *= side.is_int64() ? cpp_int(side.as_int64()) : cpp_int(side.integer_text());
            continue;
        }
        // The first non-integer side carries the product over to floating point, and the emptied
        // optional keeps later integers there too. For [30, 30, 30.1], 900 is carried over and the
        // result is about 27,090.
        if (exact) {
            inexact = exact->convert_to<double>();
            exact.reset();
        }
        inexact *= side.as_double();
    }
    // The limit itself is allowed: 30 * 30 * 30 gives exactly 27,000 and passes.
    const bool too_large = exact ? *exact > 27000 : inexact > 27000;
    if (too_large) c.issues.push_back("parameters.box_size: volume cannot exceed 27,000 cubic angstroms");
}

void frame_order(Context& c) {
    const Json* stop = c.parameter("stop_frame");
    if (!stop || stop->is_null() || !stop->is_number()) return;
    const Json* start_given = c.parameter("start_frame");
    // A missing start counts as frame 0, so a stop of 1 passes and a stop of 0 does not. An
    // explicit start that is not a number ends the check.
    const Json start = start_given ? *start_given : Json(0);
    if (!start.is_number()) return;
    if (compare_numbers(*stop, start) <= 0)
        c.issues.push_back("parameters.stop_frame: must be greater than start_frame");
}

std::optional<std::string> fasta_issue(const std::string& uri) {
    std::filesystem::path path;
    try {
        path = file_uri_to_path(uri);
    } catch (const ValueError& e) {
        return std::string(e.what());
    }
    std::error_code ec;
    // Must come before the regular-file test, which follows links and would accept a link to a
    // good file. With an error code both calls return false instead of throwing, so an unreadable
    // path ends as "not available".
    if (std::filesystem::is_symlink(path, ec)) return "symbolic-link input is forbidden";
    if (!std::filesystem::is_regular_file(path, ec)) return "selected FASTA file is not available";
    try {
        return single_protein_fasta_issue(inspect_fasta(path));
    } catch (const UnicodeDecodeError&) {
        return "FASTA must be UTF-8 text";
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the run; without this handler the
        // std::exception one below would turn it into an issue.
        throw;
    } catch (const std::exception& e) {
        // Reading problems are issues of the run, never other failures.
        return std::string(e.what());
    }
}

void single_protein_fasta(Context& c) {
    const Json* fasta = c.inputs.find("fasta");
    // Another scheme has already been reported by require_file_inputs, so stopping here keeps it
    // to one issue.
    if (!fasta || !is_file_uri(fasta->as_string())) return;
    if (c.local_files == LocalFileChecks::skip) return;
    if (auto issue = fasta_issue(fasta->as_string())) c.issues.push_back("inputs.fasta: " + *issue);
}

void mutation_scan_gpu(Context& c) {
    const Json* given = c.parameter("validation_ns");
    const Json validation = given ? *given : Json(0);
    // Only a positive length needs a GPU: 0 or a missing value passes without one, 0.5 does not. A
    // value that is not a number is left to the schema.
    if (validation.is_number() && compare_numbers(validation, Json(0)) > 0 && c.gpus() < 1)
        c.issues.push_back("resources.gpus: mutation-scan MD validation requires at least one GPU");
}

// An id without a branch gets no rules beyond its schemas, which is how protein.basic_md can take
// an input such as pdb:6EQE.
void workflow_rules(Context& c) {
    const std::string& id = c.run.workflow_id;
    const std::string generic = id + " requires a file URI";
    if (id == "analysis.trajectory") {
        require_file_inputs(c, "trajectory analysis requires a file URI");
        cpu_only(c, "resources.gpus: trajectory analysis is CPU-only");
        frame_order(c);
    } else if (id == "drug.protein_ligand") {
        require_file_inputs(c, "docking requires a file URI");
        cpu_only(c, "resources.gpus: AutoDock Vina docking is CPU-only");
        box_volume(c);
    } else if (id == "drug.virtual_screening") {
        require_file_inputs(c, "virtual screening requires a file URI");
        cpu_only(c, "resources.gpus: RDKit/Vina virtual screening is CPU-only");
        box_volume(c);
    } else if (id == "chemistry.qmmm" || id == "sampling.enhanced") {
        require_file_inputs(c, generic);
    } else if (id == "protein.structure_prediction") {
        require_file_inputs(c, generic);
        single_protein_fasta(c);
    } else if (id == "protein.design") {
        require_file_inputs(c, generic);
        needs_gpu(c, "resources.gpus: RFdiffusion requires at least one CUDA GPU");
    } else if (id == "protein.membrane") {
        require_file_inputs(c, generic);
        needs_gpu(c, "resources.gpus: membrane production requires at least one GPU");
    } else if (id == "protein.mutation_scan") {
        require_file_inputs(c, generic);
        mutation_scan_gpu(c);
    } else if (id == "protein.coarse_grained") {
        require_file_inputs(c, generic);
        needs_gpu(c, "resources.gpus: coarse-grained production requires at least one GPU");
    } else if (id == "enzyme.discovery") {
        require_file_inputs(c, generic);
        cpu_only(c, "resources.gpus: AutoDock Vina candidate screening is CPU-only");
        box_volume(c);
    }
}

void schema_issues(const JsonSchema& schema, const Json& instance, const char* location,
                   std::vector<std::string>& issues) {
    std::vector<SchemaError> errors = schema.validate(instance);
    // Orders errors by location; the stable sort keeps errors at the same location in the order
    // the schema gave them.
    std::stable_sort(errors.begin(), errors.end(),
                     [](const SchemaError& a, const SchemaError& b) { return path_less(a.path, b.path); });
    for (const SchemaError& e : errors) {
        std::string where = location;
        // An error on the document itself has an empty path and is reported under the bare
        // location; one on the first box side becomes parameters.box_size.0.
        if (!e.path.empty()) where += "." + path_text(e.path);
        issues.push_back(where + ": " + e.message);
    }
}

}  // namespace

void WorkflowCompiler::validate(const domain::RunSpec& run, LocalFileChecks local_files) const {
    const WorkflowDefinition& definition = registry_->require_runnable(run.workflow_id);
    std::vector<std::string> issues;
    if (run.workflow_version != definition.version)
        issues.push_back("workflow version mismatch: requested " + run.workflow_version + ", available " +
                         definition.version);
    if (!definition.supported_modes.count(run.mode))
        issues.push_back("execution mode '" + std::string(domain::to_text(run.mode)) + "' is not supported");

    JsonObject document;
    std::vector<std::string> seen;
    for (const auto& input : run.inputs) {
        if (std::find(seen.begin(), seen.end(), input.logical_name) != seen.end())
            issues.push_back("duplicate input logical name: " + input.logical_name);
        else
            seen.push_back(input.logical_name);
        // Added for a repeated name as well, so that the later URI is the one validated.
        document.emplace_back(input.logical_name, Json(input.uri));
    }
    const Json inputs(std::move(document));
    schema_issues(registry_->input_schema(run.workflow_id), inputs, "inputs", issues);
    schema_issues(registry_->parameter_schema(run.workflow_id), run.parameters, "parameters", issues);

    Context context{run, inputs, run.parameters, issues, local_files};
    workflow_rules(context);
    // The list is moved out only after the last rule has written to it through the context.
    if (!issues.empty()) throw WorkflowValidationError(std::move(issues));
}

}  // namespace quvela::workflows
